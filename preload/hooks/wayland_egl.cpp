// The EGL displays hooks_egl.cpp found on Wayland (native_display.h tells them for plain
// eglGetDisplay), and their frames.
#include "wayland_egl.h"

#include "controller.h"
#include "log_line.h"
#include "real_dlsym.h"
#include "real_functions.h"

#include <dlfcn.h>

#include <atomic>

#include <EGL/eglext.h>

namespace {

// At most 16 Wayland EGL displays are tracked at once.
constexpr int kDisplays = 16;
// Static storage starts every slot at null, which is EGL_NO_DISPLAY and marks the slot free.
std::atomic<EGLDisplay> displays[kDisplays];
std::atomic<bool> fullSaid{false};

using QuerySurface = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint, EGLint *);
// A null result is stored too, so a failed search is repeated at the next frame until
// eglQuerySurface turns up.
std::atomic<QuerySurface> querySurface{nullptr};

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
    // The global symbol is tried first. eglGetProcAddress is the fallback for a libEGL that is not
    // in the global scope.
    found = lookup ? reinterpret_cast<QuerySurface>(lookup(RTLD_DEFAULT, "eglQuerySurface")) : nullptr;
    auto getProc = reinterpret_cast<void *(*)(const char *)>(realFunction(Real::eglGetProcAddress));
    if (!found && getProc) found = reinterpret_cast<QuerySurface>(getProc("eglQuerySurface"));
    querySurface.store(found, std::memory_order_relaxed);
    return found;
}

}  // namespace

void rememberWaylandEglDisplay(EGLDisplay made) {
    // A display already in the table is not added twice.
    if (made == EGL_NO_DISPLAY || isWayland(made)) return;
    for (auto &d : displays) {
        EGLDisplay empty = EGL_NO_DISPLAY;
        // The compare-exchange claims only a free slot, so two threads never take the same one.
        if (d.compare_exchange_strong(empty, made)) return;
    }
    // When the table is full, the display is not noted. Its swaps then get false from
    // waylandEglFrame.
    reportOnce(fullSaid, "more than %d EGL displays on Wayland at once; frames of the others are not recorded\n",
               kDisplays);
}

void forgetWaylandEglDisplay(EGLDisplay display) {
    for (auto &d : displays) {
        EGLDisplay expected = display;
        // EGL_NO_DISPLAY is never searched for, since that would match every free slot.
        if (display != EGL_NO_DISPLAY) d.compare_exchange_strong(expected, EGL_NO_DISPLAY);
    }
}

// Returns true for any tracked Wayland display, even when no frame is passed. Returns false only
// for displays not in the table.
bool waylandEglFrame(EGLDisplay display, EGLSurface surface, Real swap) {
    if (display == EGL_NO_DISPLAY || !isWayland(display)) return false;
    if (insideCore()) return true;
    // Only the surface current for drawing on this thread is read back, as on X11.
    auto current = reinterpret_cast<EGLSurface (*)(EGLint)>(realFunction(Real::eglGetCurrentSurface));
    if (!current || current(EGL_DRAW) != surface) return true;
    QuerySurface query = findQuerySurface();
    EGLint width = 0, height = 0;
    // Both queries must succeed and give a positive size. Otherwise the swap is let through
    // without a frame.
    if (query && query(display, surface, EGL_WIDTH, &width) && query(display, surface, EGL_HEIGHT, &height) &&
        width > 0 && height > 0)
        drawGlMark(passWaylandFrame(surface, uint32_t(width), uint32_t(height), realName(swap)), swap, uint32_t(width),
                   uint32_t(height));
    return true;
}
