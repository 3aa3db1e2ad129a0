// EGL's buffer swaps, the calls that tell which X connection and window an EGL display and
// surface stand for, and eglGetProcAddress, which hands out our hooks.
//
// EGL names no platform in eglGetDisplay: Mesa tells from the pointer, and EGL_PLATFORM in the
// environment overrides it; native_display.cpp follows the same rule. Only an Xlib connection is
// used as one: a Wayland program (SDL2 on Wayland has Xlib loaded, and DISPLAY is set wherever
// XWayland runs) must never have its wl_display handed to Xlib. Wayland displays and their
// frames go to the Wayland recording instead (wayland_egl.h).
//
// EGL_DEFAULT_DISPLAY hands us no connection: Mesa opens one of its own through XCB, which Xlib
// cannot use. The core needs a Display for XGetGeometry and the hotkey's key code, on the same
// X server, so the layer opens its own connection through the program's Xlib, once, and uses it
// only under the core lock. A program without Xlib loaded is not recorded then, and is told so.
#include "controller.h"
#include "egl_surfaces.h"
#include "hook_export.h"
#include "log_line.h"
#include "native_display.h"
#include "own_connection.h"
#include "real_functions.h"
#include "swap_order.h"
#include "wayland_egl.h"

#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::atomic<bool> procAddressMissingSaid{false};
std::atomic<bool> swapMissingSaid{false};
std::atomic<bool> displayTableFullSaid{false};
std::atomic<bool> surfaceTableFullSaid{false};
std::atomic<bool> ownConnectionSaid{false};
std::atomic<bool> xcbSaid{false};

template <typename Function>
Function realOrSay(Real which, const char *consequence) {
    return reinterpret_cast<Function>(realFunctionOrSay(which, consequence));
}

// `native` is the program's Xlib connection, or null for EGL_DEFAULT_DISPLAY.
EGLDisplay noted(Real which, EGLDisplay made, Display *native) {
    if (made == EGL_NO_DISPLAY || insideCore()) return made;
    Display *x = native;
    if (!x) {
        x = ownConnection(false);
        if (!x)
            reportOnce(ownConnectionSaid,
                       "%s(): the program's default EGL display gives no Xlib connection and Vorna couldn't open "
                       "one of its own (is Xlib loaded, DISPLAY right?); its frames are not recorded\n",
                       realName(which));
    }
    if (!rememberEglDisplay(made, x))
        reportOnce(displayTableFullSaid,
                   "%s(): more than %d EGL displays at once; frames of the others are not recorded\n", realName(which),
                   eglDisplayCapacity);
    return made;
}

EGLDisplay platformDisplay(Real which, EGLDisplay made, EGLenum platform, void *native) {
    if (platform == EGL_PLATFORM_X11_KHR) return noted(which, made, static_cast<Display *>(native));
    if (platform == EGL_PLATFORM_WAYLAND_KHR && made != EGL_NO_DISPLAY && !insideCore())
        rememberWaylandEglDisplay(made);
    if (platform == EGL_PLATFORM_XCB_EXT && made != EGL_NO_DISPLAY)
        reportOnce(xcbSaid, "%s(): an EGL display on XCB is not recorded; only Xlib's are\n", realName(which));
    return made;
}

EGLSurface windowSurface(Real which, EGLDisplay display, EGLSurface made, Window window) {
    if (made != EGL_NO_SURFACE && !rememberEglSurface(display, made, window))
        reportOnce(surfaceTableFullSaid,
                   "%s(): more than %d EGL window surfaces at once; frames of the others are not recorded\n",
                   realName(which), eglSurfaceCapacity);
    return made;
}

// The platform calls take a pointer to the native window; for X11 that is a Window.
Window pointedWindow(EGLDisplay display, void *native) {
    return native && isX11EglDisplay(display) ? *static_cast<Window *>(native) : None;
}

using SwapFunction = EGLBoolean (*)(EGLDisplay, EGLSurface, const EGLint *, EGLint);

// Only the surface current for drawing on this thread is read back, as for GLX. The core is
// loaded at the first frame of an X window: a program drawing elsewhere never needs it.
void frameOf(Real swap, EGLDisplay display, EGLSurface surface) {
    if (waylandEglFrame(display, surface, swap)) return;
    if (insideCore()) return;
    auto current = reinterpret_cast<EGLSurface (*)(EGLint)>(realFunction(Real::eglGetCurrentSurface));
    if (current && current(EGL_DRAW) != surface) return;
    Display *x = nullptr;
    Window window = None;
    if (eglWindowOf(display, surface, &x, &window) && coreReady()) passFrame(x, window, swap);
}

EGLBoolean swapWithDamage(Real which, EGLDisplay display, EGLSurface surface, const EGLint *rects, EGLint count) {
    auto real = reinterpret_cast<SwapFunction>(realFunction(which));
    frameOf(which, display, surface);
    if (real) return real(display, surface, rects, count);
    reportOnce(swapMissingSaid, "%s(): couldn't find the real one; frames are not presented\n", realName(which));
    return EGL_FALSE;
}

}  // namespace

extern "C" {

VORNA_HOOK __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *name) {
    auto real = reinterpret_cast<__eglMustCastToProperFunctionPointerType (*)(const char *)>(
        realFunction(Real::eglGetProcAddress));
    if (!real) {
        reportOnce(procAddressMissingSaid,
                   "%s(): couldn't find the real one; EGL and GL entry points can't be looked up\n",
                   "eglGetProcAddress");
        return nullptr;
    }
    auto function = real(name);
    if (!function || insideCore()) return function;
    Real hooked = hookedByName(name);
    if (hooked == Real::Count || apiOf(hooked) != Api::Egl) return function;
    rememberReal(hooked, reinterpret_cast<void *>(function));
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(hookOf(hooked));
}

VORNA_HOOK EGLDisplay eglGetDisplay(EGLNativeDisplayType native) {
    auto real = realOrSay<EGLDisplay (*)(EGLNativeDisplayType)>(Real::eglGetDisplay, "the program gets no EGL display");
    if (!real) return EGL_NO_DISPLAY;
    EGLDisplay made = real(native);
    if (made == EGL_NO_DISPLAY || insideCore()) return made;
    switch (nativeDisplayKind(reinterpret_cast<void *>(native))) {
        case NativeDisplay::Xlib:
            return noted(Real::eglGetDisplay, made, reinterpret_cast<Display *>(native));
        case NativeDisplay::Wayland:
            rememberWaylandEglDisplay(made);
            return made;
        case NativeDisplay::Other:
            return made;
    }
    return made;
}

VORNA_HOOK EGLDisplay eglGetPlatformDisplay(EGLenum platform, void *native, const EGLAttrib *attributes) {
    auto real = realOrSay<EGLDisplay (*)(EGLenum, void *, const EGLAttrib *)>(Real::eglGetPlatformDisplay,
                                                                              "the program gets no EGL display");
    if (!real) return EGL_NO_DISPLAY;
    return platformDisplay(Real::eglGetPlatformDisplay, real(platform, native, attributes), platform, native);
}

VORNA_HOOK EGLDisplay eglGetPlatformDisplayEXT(EGLenum platform, void *native, const EGLint *attributes) {
    auto real = realOrSay<EGLDisplay (*)(EGLenum, void *, const EGLint *)>(Real::eglGetPlatformDisplayEXT,
                                                                           "the program gets no EGL display");
    if (!real) return EGL_NO_DISPLAY;
    return platformDisplay(Real::eglGetPlatformDisplayEXT, real(platform, native, attributes), platform, native);
}

// Ends every surface of the display; their handles may come back after the next eglInitialize.
VORNA_HOOK EGLBoolean eglTerminate(EGLDisplay display) {
    auto real = realOrSay<EGLBoolean (*)(EGLDisplay)>(Real::eglTerminate, "the EGL display is not terminated");
    forgetEglSurfaces(display);
    forgetWaylandEglDisplay(display);
    return real ? real(display) : EGL_FALSE;
}

// Mind the native window's type: EGLNativeWindowType is the Window itself here, but a pointer to
// it in the platform calls below.
VORNA_HOOK EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                             const EGLint *attributes) {
    auto real = realOrSay<EGLSurface (*)(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint *)>(
        Real::eglCreateWindowSurface, "the program gets no EGL surface");
    if (!real) return EGL_NO_SURFACE;
    return windowSurface(Real::eglCreateWindowSurface, display, real(display, config, window, attributes),
                         static_cast<Window>(window));
}

VORNA_HOOK EGLSurface eglCreatePlatformWindowSurface(EGLDisplay display, EGLConfig config, void *native,
                                                     const EGLAttrib *attributes) {
    auto real = realOrSay<EGLSurface (*)(EGLDisplay, EGLConfig, void *, const EGLAttrib *)>(
        Real::eglCreatePlatformWindowSurface, "the program gets no EGL surface");
    if (!real) return EGL_NO_SURFACE;
    return windowSurface(Real::eglCreatePlatformWindowSurface, display, real(display, config, native, attributes),
                         pointedWindow(display, native));
}

VORNA_HOOK EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay display, EGLConfig config, void *native,
                                                        const EGLint *attributes) {
    auto real = realOrSay<EGLSurface (*)(EGLDisplay, EGLConfig, void *, const EGLint *)>(
        Real::eglCreatePlatformWindowSurfaceEXT, "the program gets no EGL surface");
    if (!real) return EGL_NO_SURFACE;
    return windowSurface(Real::eglCreatePlatformWindowSurfaceEXT, display, real(display, config, native, attributes),
                         pointedWindow(display, native));
}

VORNA_HOOK EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface) {
    auto real =
        realOrSay<EGLBoolean (*)(EGLDisplay, EGLSurface)>(Real::eglDestroySurface, "the EGL surface is not destroyed");
    forgetEglSurface(display, surface);
    surfaceGone(surface);
    return real ? real(display, surface) : EGL_FALSE;
}

VORNA_HOOK EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
    auto real = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface)>(realFunction(Real::eglSwapBuffers));
    noticeOverlayBelow(Real::eglSwapBuffers, reinterpret_cast<void *>(real));
    frameOf(Real::eglSwapBuffers, display, surface);
    if (real) return real(display, surface);
    reportOnce(swapMissingSaid, "%s(): couldn't find the real one; frames are not presented\n", "eglSwapBuffers");
    return EGL_FALSE;
}

VORNA_HOOK EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay display, EGLSurface surface, const EGLint *rects,
                                                  EGLint count) {
    return swapWithDamage(Real::eglSwapBuffersWithDamageEXT, display, surface, rects, count);
}

VORNA_HOOK EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay display, EGLSurface surface, const EGLint *rects,
                                                  EGLint count) {
    return swapWithDamage(Real::eglSwapBuffersWithDamageKHR, display, surface, rects, count);
}
}
