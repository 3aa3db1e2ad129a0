// EGL displays and window surfaces, and the X connection and window behind each.
//
// An EGLSurface is an opaque handle: only our create hooks learn which X window it shows, and
// only the display hooks which Xlib connection an EGLDisplay speaks through. Pbuffer and pixmap
// surfaces never enter the table, so their swaps never reach the core.
//
// Fixed tables under one lock of their own (locks.h).
#include "egl_surfaces.h"

#include "locks.h"

#include <atomic>

namespace {

struct DisplayEntry {
    EGLDisplay egl;  // EGL_NO_DISPLAY marks a free entry
    Display *x;
};

struct SurfaceEntry {
    EGLDisplay egl;
    EGLSurface surface;  // EGL_NO_SURFACE marks a free entry
    Window window;
};

DisplayEntry displays[eglDisplayCapacity];
SurfaceEntry surfaces[eglSurfaceCapacity];
std::atomic<bool> used{false};

DisplayEntry *findDisplay(EGLDisplay egl) {
    for (DisplayEntry &entry : displays)
        if (entry.egl == egl) return &entry;
    return nullptr;
}

SurfaceEntry *findSurface(EGLDisplay egl, EGLSurface surface) {
    for (SurfaceEntry &entry : surfaces)
        if (entry.surface == surface && entry.egl == egl) return &entry;
    return nullptr;
}

}  // namespace

bool rememberEglDisplay(EGLDisplay egl, Display *x) {
    Locked locked(eglTableLock);
    used.store(true, std::memory_order_release);
    // eglGetDisplay hands out the same EGLDisplay for the same connection every time.
    DisplayEntry *entry = findDisplay(egl);
    if (!entry) entry = findDisplay(EGL_NO_DISPLAY);
    if (!entry) return false;
    *entry = DisplayEntry{egl, x};
    return true;
}

bool isX11EglDisplay(EGLDisplay egl) {
    if (!used.load(std::memory_order_acquire) || egl == EGL_NO_DISPLAY) return false;
    Locked locked(eglTableLock);
    return findDisplay(egl) != nullptr;
}

bool rememberEglSurface(EGLDisplay egl, EGLSurface surface, Window window) {
    Locked locked(eglTableLock);
    SurfaceEntry *entry = findSurface(egl, surface);
    if (!entry) entry = findSurface(EGL_NO_DISPLAY, EGL_NO_SURFACE);
    if (!entry) return false;
    *entry = SurfaceEntry{egl, surface, window};
    return true;
}

void forgetEglSurface(EGLDisplay egl, EGLSurface surface) {
    if (!used.load(std::memory_order_acquire)) return;
    Locked locked(eglTableLock);
    if (SurfaceEntry *entry = findSurface(egl, surface)) *entry = SurfaceEntry{EGL_NO_DISPLAY, EGL_NO_SURFACE, None};
}

void forgetEglSurfaces(EGLDisplay egl) {
    if (!used.load(std::memory_order_acquire)) return;
    Locked locked(eglTableLock);
    for (SurfaceEntry &entry : surfaces)
        if (entry.egl == egl) entry = SurfaceEntry{EGL_NO_DISPLAY, EGL_NO_SURFACE, None};
}

bool eglWindowOf(EGLDisplay egl, EGLSurface surface, Display **x, Window *window) {
    if (!used.load(std::memory_order_acquire) || surface == EGL_NO_SURFACE) return false;
    Locked locked(eglTableLock);
    const SurfaceEntry *entry = findSurface(egl, surface);
    const DisplayEntry *display = entry ? findDisplay(egl) : nullptr;
    if (!display || !display->x) return false;
    *x = display->x;
    *window = entry->window;
    return true;
}
