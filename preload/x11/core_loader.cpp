// Loading the core, from beside this library (library_beside.h says how).
//
// The core takes XKeysymToKeycode, XGetGeometry and friends from the process instead of naming
// libX11 as a dependency. A program that opened libX11 only privately (libGL pulls it in, and SDL2
// opens libGL with RTLD_LOCAL) hides it from the global scope, and the core would not load. Then
// the program's own copy is made global with RTLD_NOLOAD | RTLD_GLOBAL: nothing new is loaded,
// only the system's Xlib the program already uses becomes visible.
#include "core_loader.h"

#include "library_beside.h"
#include "log_line.h"
#include "real_dlsym.h"

#include <dlfcn.h>

namespace {

CoreEntries entries;
std::atomic<bool> reported{false};

const char coreName[] = "libvorna.so";

void makeXlibVisible(DlsymFunction lookup) {
    if (lookup(RTLD_DEFAULT, "XGetGeometry")) return;
    if (void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL)) dlclose(xlib);
}

}  // namespace

const CoreEntries *loadCore() {
    DlsymFunction lookup = realDlsym();
    if (!lookup) {
        reportOnce(reported, "%s(): couldn't find the C library's dlsym; Vorna is off for this program\n",
                   "glXSwapBuffers");
        return nullptr;
    }
    static char path[kLibraryPathSize];
    makeXlibVisible(lookup);
    const char *why = nullptr;
    void *core = openBeside(coreName, path, &why);
    if (!core && !why) {
        reportOnce(reported, "%s(): couldn't find where libvorna-preload.so lies; Vorna is off for this program\n",
                   "glXSwapBuffers");
        return nullptr;
    }
    if (!core) {
        reportOnce(reported, "%s(): couldn't load %s (%s); Vorna is off for this program\n", "glXSwapBuffers", path,
                   why);
        return nullptr;
    }
    entries.event = reinterpret_cast<void (*)(Display *, XEvent *)>(lookup(core, "vornaCoreEvent"));
    entries.capture = reinterpret_cast<void (*)(Display *, Drawable)>(lookup(core, "vornaCoreCapture"));
    entries.settings = static_cast<Settings *>(lookup(core, "vornaGlobal"));
    entries.log = reinterpret_cast<void (*)(uint64_t, const char *, ...)>(lookup(core, "logMessage"));
    // A handle's lookup searches the core's dependencies too: libmivo.so.0 answers these.
    entries.clientCreate = reinterpret_cast<MivoClient *(*)(const CaptureParams *)>(lookup(core, "mivoClientCreate"));
    entries.clientCapture =
        reinterpret_cast<int (*)(MivoClient *, uint32_t, uint32_t)>(lookup(core, "mivoClientCapture"));
    entries.clientRecording = reinterpret_cast<int (*)()>(lookup(core, "mivoClientRecording"));
    if (!entries.event || !entries.capture || !entries.settings) {
        reportOnce(reported, "%s(): %s lacks vornaCoreEvent, vornaCoreCapture or vornaGlobal; reinstall Vorna\n",
                   "glXSwapBuffers", path);
        return nullptr;
    }
    return &entries;
}
