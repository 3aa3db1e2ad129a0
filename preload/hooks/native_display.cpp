// EGL's own rule, as Mesa follows it: EGL_PLATFORM in the environment names the platform; without
// it, the native display tells. A wl_display starts with a pointer to libwayland-client's
// wl_display_interface, and a gbm_device with one to gbm_create_device; an Xlib Display starts
// with neither. So only the first pointer-sized word is read, and only once mincore() says its
// page is mapped: nothing else of memory the program may not own is touched on a guess. The two
// symbols are looked for in the libraries the program has loaded already (RTLD_NOLOAD), which
// are the ones EGL compares with, however privately they were opened (SDL opens them so).
//
// An Xlib connection is taken only on a machine with a DISPLAY: the same program on a desktop
// without X is a Wayland or GBM one whatever the pointer holds.
#include "native_display.h"

#include "real_dlsym.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void *symbolOfLoaded(const char *library, const char *name) {
    DlsymFunction lookUp = realDlsym();
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void *symbol = lookUp ? lookUp(handle, name) : nullptr;
    dlclose(handle);
    return symbol;
}

bool mapped(const void *address) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    unsigned char resident;
    void *start = reinterpret_cast<void *>(uintptr_t(address) & ~uintptr_t(page - 1));
    return mincore(start, size_t(page), &resident) == 0;
}

bool startsWith(void *native, void *pointer) {
    if (!pointer) return false;
    void *first;
    memcpy(&first, native, sizeof first);
    return first == pointer;
}

}  // namespace

NativeDisplay nativeDisplayKind(void *native) {
    const char *platform = getenv("EGL_PLATFORM");
    const char *display = getenv("DISPLAY");
    const bool x11 = display && display[0];
    if (platform && platform[0])
        return strcmp(platform, "x11") == 0 && x11 ? NativeDisplay::Xlib
               : strcmp(platform, "wayland") == 0  ? NativeDisplay::Wayland
                                                   : NativeDisplay::Other;
    if (native && uintptr_t(native) % alignof(void *) == 0 && mapped(native)) {
        if (startsWith(native, symbolOfLoaded("libwayland-client.so.0", "wl_display_interface")))
            return NativeDisplay::Wayland;
        if (startsWith(native, symbolOfLoaded("libgbm.so.1", "gbm_create_device"))) return NativeDisplay::Other;
    }
    return x11 ? NativeDisplay::Xlib : NativeDisplay::Other;
}
