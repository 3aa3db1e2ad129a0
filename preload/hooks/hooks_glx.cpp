// glXSwapBuffers and glXSwapBuffersMscOML, the calls that make and destroy GLX drawables, and the two calls that hand
// them out by name.
#include "controller.h"
#include "hook_export.h"
#include "current_drawable.h"
#include "glx_drawables.h"
#include "log_line.h"
#include "real_functions.h"
#include "swap_order.h"

#define GLX_GLXEXT_PROTOTYPES
#include <GL/glx.h>

namespace {

// Both swap hooks share this flag, so a missing real swap is reported once per process, whichever
// hook meets it first.
std::atomic<bool> swapMissingSaid{false};
std::atomic<bool> procAddressMissingSaid{false};
// Set once `make` fails to note a drawable; the drawable still goes back to the program, only
// unnoted.
std::atomic<bool> tableFullSaid{false};

using GetProcAddressFunction = __GLXextFuncPtr (*)(const GLubyte *name);

// Hands out our GLX hooks in place of the real functions, which are kept for our own use.
// Other names, and every lookup made from inside the core, pass unchanged: our Xlib hooks are
// not GL entry points.
__GLXextFuncPtr procAddress(Real which, const GLubyte *name) {
    // Either spelling of the real lookup resolves any name, so if the one asked for is missing,
    // the other is tried before giving up.
    auto real = reinterpret_cast<GetProcAddressFunction>(realFunction(which));
    if (!real) {
        Real other = which == Real::glXGetProcAddress ? Real::glXGetProcAddressARB : Real::glXGetProcAddress;
        real = reinterpret_cast<GetProcAddressFunction>(realFunction(other));
    }
    if (!real) {
        reportOnce(procAddressMissingSaid, "%s(): couldn't find the real one; OpenGL entry points can't be looked up\n",
                   realName(which));
        return nullptr;
    }
    __GLXextFuncPtr function = real(name);
    // A failed lookup stays null. Lookups made from inside the core get the driver's function, so
    // the core never calls back into our own hooks.
    if (!function || insideCore()) return function;
    Real hooked = hookedByName(reinterpret_cast<const char *>(name));
    // Names we don't hook, and hooked names of another API such as the Xlib event calls, go back
    // as the driver returned them.
    if (hooked == Real::Count || apiOf(hooked) != Api::Glx) return function;
    void *hook = hookOf(hooked);
    // The driver's pointer is noted for this name before our hook is handed out in its place.
    rememberReal(hooked, reinterpret_cast<void *>(function));
    return reinterpret_cast<__GLXextFuncPtr>(hook);
}

void frameOf(Real swap, Display *display, GLXDrawable drawable) {
    // Only a swap of the drawable that is current on this thread, made by the program while the
    // core is ready, counts as a frame. The real swap still happens for every other drawable.
    if (!insideCore() && coreReady() && isCurrentDrawable(drawable)) passFrame(display, drawable, swap);
}

template <typename Function>
Function realOrSay(Real which, const char *consequence) {
    return reinterpret_cast<Function>(realFunctionOrSay(which, consequence));
}

// A GLX drawable made by the real call and noted with the window it shows (None for a pbuffer
// or pixmap).
template <typename Made, typename... Arguments>
Made make(Real which, const char *consequence, Window shows, Display *display, Arguments... arguments) {
    // A missing real call is reported with `consequence`, and the program gets None.
    auto real = realOrSay<Made (*)(Display *, Arguments...)>(which, consequence);
    if (!real) return None;
    Made made = real(display, arguments...);
    // Only a real drawable is noted. For a window, `shows` is the X window passed to
    // glXCreateWindow.
    if (made != None && !rememberGlxDrawable(display, made, shows))
        reportOnce(tableFullSaid,
                   "%s(): more than %d GLX windows, pbuffers and pixmaps at once; until some are destroyed, frames "
                   "of windows Vorna does not know are not recorded\n",
                   realName(which), glxDrawableCapacity);
    return made;
}

void destroy(Real which, const char *consequence, Display *display, GLXDrawable drawable) {
    auto real = realOrSay<void (*)(Display *, GLXDrawable)>(which, consequence);
    // The entry is dropped before the real destroy, even when that call is missing. A freed id
    // that the server hands out again then never matches the old entry.
    forgetGlxDrawable(display, drawable);
    if (real) real(display, drawable);
}

}  // namespace

extern "C" {

VORNA_HOOK void glXSwapBuffers(Display *display, GLXDrawable drawable) {
    auto real = reinterpret_cast<void (*)(Display *, GLXDrawable)>(realFunction(Real::glXSwapBuffers));
    // The real swap pointer is checked once per process to see whether it belongs to an overlay
    // preloaded after us.
    noticeOverlayBelow(Real::glXSwapBuffers, reinterpret_cast<void *>(real));
    // The frame is taken before the real swap, while the back buffer still holds what the program
    // drew.
    frameOf(Real::glXSwapBuffers, display, drawable);
    if (real)
        real(display, drawable);
    else
        reportOnce(swapMissingSaid, "%s(): couldn't find the real one; frames are not presented\n", "glXSwapBuffers");
}

// GLX_OML_sync_control's swap at a chosen vertical retrace; the frame is the same.
VORNA_HOOK int64_t glXSwapBuffersMscOML(Display *display, GLXDrawable drawable, int64_t targetMsc, int64_t divisor,
                                        int64_t remainder) {
    auto real = reinterpret_cast<int64_t (*)(Display *, GLXDrawable, int64_t, int64_t, int64_t)>(
        realFunction(Real::glXSwapBuffersMscOML));
    // No overlay check is made here; the frame is taken before the swap as in glXSwapBuffers.
    frameOf(Real::glXSwapBuffersMscOML, display, drawable);
    if (real) return real(display, drawable, targetMsc, divisor, remainder);
    reportOnce(swapMissingSaid, "%s(): couldn't find the real one; frames are not presented\n", "glXSwapBuffersMscOML");
    // -1 tells the program the swap wasn't made.
    return -1;
}

VORNA_HOOK GLXWindow glXCreateWindow(Display *display, GLXFBConfig config, Window window, const int *attributes) {
    // `window` is passed twice: once as the window the drawable shows, once as the real call's own
    // argument.
    return make<GLXWindow>(Real::glXCreateWindow, "the program gets no GLXWindow", window, display, config, window,
                           attributes);
}

VORNA_HOOK void glXDestroyWindow(Display *display, GLXWindow window) {
    destroy(Real::glXDestroyWindow, "GLXWindows are not destroyed", display, window);
}

VORNA_HOOK GLXPbuffer glXCreatePbuffer(Display *display, GLXFBConfig config, const int *attributes) {
    return make<GLXPbuffer>(Real::glXCreatePbuffer, "the program gets no GLXPbuffer", None, display, config,
                            attributes);
}

VORNA_HOOK void glXDestroyPbuffer(Display *display, GLXPbuffer pbuffer) {
    destroy(Real::glXDestroyPbuffer, "GLXPbuffers are not destroyed", display, pbuffer);
}

VORNA_HOOK GLXPixmap glXCreatePixmap(Display *display, GLXFBConfig config, Pixmap pixmap, const int *attributes) {
    return make<GLXPixmap>(Real::glXCreatePixmap, "the program gets no GLXPixmap", None, display, config, pixmap,
                           attributes);
}

VORNA_HOOK void glXDestroyPixmap(Display *display, GLXPixmap pixmap) {
    destroy(Real::glXDestroyPixmap, "GLXPixmaps are not destroyed", display, pixmap);
}

// Older form that takes an XVisualInfo instead of an fbconfig; noted like glXCreatePixmap's
// result.
VORNA_HOOK GLXPixmap glXCreateGLXPixmap(Display *display, XVisualInfo *visual, Pixmap pixmap) {
    return make<GLXPixmap>(Real::glXCreateGLXPixmap, "the program gets no GLXPixmap", None, display, visual, pixmap);
}

VORNA_HOOK void glXDestroyGLXPixmap(Display *display, GLXPixmap pixmap) {
    destroy(Real::glXDestroyGLXPixmap, "GLXPixmaps are not destroyed", display, pixmap);
}

VORNA_HOOK __GLXextFuncPtr glXGetProcAddressARB(const GLubyte *name) {
    // Each spelling passes its own Real, so the fallback in procAddress tries the other one.
    return procAddress(Real::glXGetProcAddressARB, name);
}

VORNA_HOOK void (*glXGetProcAddress(const GLubyte *name))() {
    return procAddress(Real::glXGetProcAddress, name);
}
}
