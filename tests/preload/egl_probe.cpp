// egl_probe DISPLAY-CALL: drives the preload layer's EGL hooks through known steps, writing "mark"
// lines into the trace the stand-in core writes its captures to. DISPLAY-CALL is how the EGL
// display is made: native (eglGetDisplay of our connection), default (EGL_DEFAULT_DISPLAY),
// platform or platform-ext (eglGetPlatformDisplay{,EXT} for X11). Linked against libEGL only.
#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe_trace.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "egl_probe: %s (EGL error 0x%x)\n", what, eglGetError());
    exit(1);
}

Display *x;
EGLDisplay egl;
EGLConfig config;
EGLContext context;

Window makeWindow(unsigned width, unsigned height) {
    Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, width, height, 0, 0, 0);
    XMapWindow(x, window);
    XSync(x, False);
    return window;
}

void current(EGLSurface surface) {
    if (!eglMakeCurrent(egl, surface, surface, context)) fail("eglMakeCurrent");
}

// What eglGetProcAddress hands out for `name`, and whether it is the preload layer's.
template <typename Function>
Function lookUp(const char *name) {
    auto function = reinterpret_cast<Function>(eglGetProcAddress(name));
    Dl_info info;
    const bool ours = function && dladdr(reinterpret_cast<void *>(function), &info) && info.dli_fname &&
                      strstr(info.dli_fname, "libvorna-preload");
    trace("%s %s", name, !function ? "missing" : ours ? "ours" : "not ours");
    return function;
}

}  // namespace

int main(int argc, char **argv) {
    const char *how = argc == 2 ? argv[1] : "";
    x = XOpenDisplay(nullptr);
    if (!x) fail("cannot open display");
    if (strcmp(how, "native") == 0)
        egl = eglGetDisplay(x);
    else if (strcmp(how, "default") == 0)
        egl = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    else if (strcmp(how, "platform") == 0)
        egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
    else if (strcmp(how, "platform-ext") == 0)
        egl = lookUp<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT")(EGL_PLATFORM_X11_EXT, x, nullptr);
    else
        fail("usage: egl_probe native|default|platform|platform-ext");
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) fail("no EGL display");
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLint count = 0;
    if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(egl, attributes, &config, 1, &count) || count < 1)
        fail("no window and pbuffer config");
    const EGLint es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context = eglCreateContext(egl, config, EGL_NO_CONTEXT, es2);
    if (context == EGL_NO_CONTEXT) fail("eglCreateContext");

    Window a = makeWindow(200, 100), b = makeWindow(120, 80);
    EGLSurface surfaceA = eglCreateWindowSurface(egl, config, a, nullptr);
    // The platform call takes a pointer to the Window.
    EGLSurface surfaceB = eglCreatePlatformWindowSurface(egl, config, &b, nullptr);
    const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(egl, config, size);
    if (surfaceA == EGL_NO_SURFACE || surfaceB == EGL_NO_SURFACE || pbuffer == EGL_NO_SURFACE) fail("a surface");

    current(surfaceA);
    eglSwapBuffers(egl, surfaceA);
    trace("swapped a");
    // Through eglGetProcAddress, as programs take the damage swaps. The display need not offer
    // the extensions: the frame is passed on before the real call answers.
    auto swapExt = lookUp<PFNEGLSWAPBUFFERSWITHDAMAGEEXTPROC>("eglSwapBuffersWithDamageEXT");
    auto swapKhr = lookUp<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>("eglSwapBuffersWithDamageKHR");
    auto swap = lookUp<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers");
    EGLint damage[] = {0, 0, 10, 10};
    if (swapExt) swapExt(egl, surfaceA, damage, 1);
    if (swapKhr) swapKhr(egl, surfaceA, damage, 1);
    if (swap) swap(egl, surfaceA);
    trace("swapped a by lookups");
    // Not current on this thread: not read.
    eglSwapBuffers(egl, surfaceB);
    trace("swapped b while a is current");
    // One recording is one window: a hotkey press makes the next window swapped the target.
    XEvent press = {};
    press.xkey.type = KeyPress;
    press.xkey.display = x;
    press.xkey.window = b;
    press.xkey.keycode = XKeysymToKeycode(x, XK_F8);
    press.xkey.time = 100;
    press.xkey.same_screen = True;
    XPutBackEvent(x, &press);
    XNextEvent(x, &press);
    current(surfaceB);
    eglSwapBuffers(egl, surfaceB);
    trace("swapped b after a press");
    current(pbuffer);
    eglSwapBuffers(egl, pbuffer);
    trace("swapped a pbuffer");
    // A pbuffer made after b's surface was destroyed may get its handle.
    current(surfaceA);
    eglDestroySurface(egl, surfaceB);
    EGLSurface later = eglCreatePbufferSurface(egl, config, size);
    current(later);
    eglSwapBuffers(egl, later);
    trace("swapped a later pbuffer");
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglTerminate(egl);
    trace("done");
    XCloseDisplay(x);
    return 0;
}
