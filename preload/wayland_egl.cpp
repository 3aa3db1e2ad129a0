// eglGetDisplay names no platform. Mesa guesses from the pointer; we must not guess, since an
// Xlib Display handed to Xlib's calls as if it were something else, or the other way round,
// ends the program. A wl_display is a wl_proxy, whose first word is the address of its
// interface, wl_display_interface in the libwayland-client the program loaded: a program that
// has not loaded that library cannot have a wl_display, and any native display, whatever it is,
// is at least a pointer's size long.
#include "wayland_egl.h"

#include "core_calls.h"
#include "preload_log.h"
#include "real_dlsym.h"
#include "real_functions.h"
#include "wayland_recording.h"

#include <dlfcn.h>

#include <atomic>

#include <EGL/eglext.h>

namespace {

constexpr int kDisplays = 16;
std::atomic<EGLDisplay> displays[kDisplays];
std::atomic<bool> fullSaid{false};

using QuerySurface = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint, EGLint *);
std::atomic<QuerySurface> querySurface{nullptr};

bool isWlDisplay(void *native) {
    if (!native) return false;
    void *library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return false;
    DlsymFunction lookup = realDlsym();
    void *interface = lookup ? lookup(library, "wl_display_interface") : nullptr;
    dlclose(library);
    return interface && *static_cast<void **>(native) == interface;
}

bool isWayland(EGLDisplay display) {
    for (auto &d : displays)
        if (d.load(std::memory_order_relaxed) == display) return true;
    return false;
}

// eglQuerySurface is no hook of ours; a program that opened libEGL privately has it only
// through eglGetProcAddress.
QuerySurface findQuerySurface() {
    QuerySurface found = querySurface.load(std::memory_order_relaxed);
    if (found) return found;
    DlsymFunction lookup = realDlsym();
    found = lookup ? reinterpret_cast<QuerySurface>(lookup(RTLD_DEFAULT, "eglQuerySurface")) : nullptr;
    auto getProc = reinterpret_cast<void *(*)(const char *)>(realFunction(Real::eglGetProcAddress));
    if (!found && getProc) found = reinterpret_cast<QuerySurface>(getProc("eglQuerySurface"));
    querySurface.store(found, std::memory_order_relaxed);
    return found;
}

}  // namespace

bool noteWaylandEglDisplay(EGLDisplay made, EGLenum platform, void *native) {
    if (platform ? platform != EGL_PLATFORM_WAYLAND_KHR : !isWlDisplay(native)) return false;
    if (made == EGL_NO_DISPLAY || isWayland(made)) return true;
    for (auto &d : displays) {
        EGLDisplay empty = EGL_NO_DISPLAY;
        if (d.compare_exchange_strong(empty, made)) return true;
    }
    reportOnce(fullSaid, "more than %d EGL displays on Wayland at once; frames of the others are not recorded\n",
               kDisplays);
    return true;
}

void forgetWaylandEglDisplay(EGLDisplay display) {
    for (auto &d : displays) {
        EGLDisplay expected = display;
        if (display != EGL_NO_DISPLAY) d.compare_exchange_strong(expected, EGL_NO_DISPLAY);
    }
}

bool waylandEglFrame(EGLDisplay display, EGLSurface surface, const char *caller) {
    if (display == EGL_NO_DISPLAY || !isWayland(display)) return false;
    if (insideCore()) return true;
    // Only the surface current for drawing on this thread is read back, as on X11.
    auto current = reinterpret_cast<EGLSurface (*)(EGLint)>(realFunction(Real::eglGetCurrentSurface));
    if (!current || current(EGL_DRAW) != surface) return true;
    QuerySurface query = findQuerySurface();
    EGLint width = 0, height = 0;
    if (query && query(display, surface, EGL_WIDTH, &width) && query(display, surface, EGL_HEIGHT, &height) &&
        width > 0 && height > 0)
        passWaylandFrame(surface, uint32_t(width), uint32_t(height), caller);
    return true;
}
