// The test picture through EGL: an X window, an OpenGL ES 2 (or desktop GL) context made with
// EGL, and one of EGL's swaps. Linked against libEGL and libGLESv2 only, never libGL, so GLX is
// nowhere in the process.
#include "glapi.h"
#include "test_window.h"

#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Printed on stderr, with exit status 2, for any unknown option, missing value or unknown choice.
const char kUsage[] =
    "usage: vorna-testegl [--api es2|gl] [--swap plain|damage-ext|damage-khr]\n"
    "          [--surface plain|platform|platform-ext] [--display native|default|platform]\n"
    "Opens a 320x240 window and draws the test picture 60 times a second with an EGL context\n"
    "(--api: OpenGL ES 2, the default, or desktop OpenGL), presented with eglSwapBuffers or\n"
    "eglSwapBuffersWithDamage{EXT,KHR}. --surface picks eglCreateWindowSurface or\n"
    "eglCreatePlatformWindowSurface{,EXT}; --display eglGetDisplay of the program's connection,\n"
    "of EGL_DEFAULT_DISPLAY, or eglGetPlatformDisplay. Runs until Escape, SIGINT or SIGTERM.\n"
    "Prints 'vorna-testegl: ready window 0x... pid N size WxH' once the first frame is swapped;\n"
    "exits 3 when the EGL implementation lacks what was asked for.\n";

const int kWidth = 320, kHeight = 240;

// `choices` ends with a null entry; on a match the index goes to *out, e.g. "platform" in the
// surface list gives 1. An unknown value returns false and leaves *out as it was.
bool pick(const char *value, const char *const *choices, int *out) {
    for (int i = 0; choices[i]; ++i)
        if (std::strcmp(value, choices[i]) == 0) return *out = i, true;
    return false;
}

// Exit status 3 tells the caller that EGL lacks something asked for, apart from 1 for other
// failures and 2 for bad usage.
int missing(const char *what) {
    std::fprintf(stderr, "vorna-testegl: %s is not offered here\n", what);
    return 3;
}

// Only nanoseconds are filled, so `s` must stay under one second; the loop passes 1/60.
void sleepSeconds(double s) {
    timespec ts = {0, static_cast<long>(s * 1e9)};
    nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    // Each option's value becomes an index into its list; index 0 of each is the default.
    static const char *const apis[] = {"es2", "gl", nullptr};
    static const char *const swaps[] = {"plain", "damage-ext", "damage-khr", nullptr};
    static const char *const surfaces[] = {"plain", "platform", "platform-ext", nullptr};
    static const char *const displays[] = {"native", "default", "platform", nullptr};
    int api = 0, swap = 0, surfaceKind = 0, displayKind = 0;
    for (int i = 1; i < argc; ++i) {
        const char *const *choices = nullptr;
        int *out = nullptr;
        // An argument matching no option leaves choices null and falls to usage, as does an option
        // given last with no value.
        if (std::strcmp(argv[i], "--api") == 0) choices = apis, out = &api;
        if (std::strcmp(argv[i], "--swap") == 0) choices = swaps, out = &swap;
        if (std::strcmp(argv[i], "--surface") == 0) choices = surfaces, out = &surfaceKind;
        if (std::strcmp(argv[i], "--display") == 0) choices = displays, out = &displayKind;
        if (!choices || i + 1 >= argc || !pick(argv[++i], choices, out)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    Display *dpy = openTestDisplay("vorna-testegl");
    if (!dpy) return 1;
    EGLDisplay egl = EGL_NO_DISPLAY;
    // Index 0 uses the program's own connection, 1 lets EGL pick its default display, 2 asks for
    // an X11 platform display of the connection.
    if (displayKind == 0) egl = eglGetDisplay(dpy);
    if (displayKind == 1) egl = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (displayKind == 2) egl = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, dpy, nullptr);
    EGLint major = 0, minor = 0;
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor)) {
        std::fprintf(stderr, "vorna-testegl: no EGL display\n");
        return 1;
    }
    const EGLint attrs[] = {EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RENDERABLE_TYPE,
                            api == 0 ? EGL_OPENGL_ES2_BIT : EGL_OPENGL_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    // A failure to bind the API or find a config counts as not offered, giving exit status 3.
    if (!eglBindAPI(api == 0 ? EGL_OPENGL_ES_API : EGL_OPENGL_API) ||
        !eglChooseConfig(egl, attrs, &config, 1, &count) || count < 1)
        return missing(api == 0 ? "an OpenGL ES 2 window config" : "a desktop OpenGL window config");
    // The window is made with the X visual whose id the config names, so the surface's config and
    // the window agree.
    EGLint visualId = 0;
    eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visualId);
    XVisualInfo wanted = {};
    wanted.visualid = static_cast<VisualID>(visualId);
    int found = 0;
    XVisualInfo *vi = XGetVisualInfo(dpy, VisualIDMask, &wanted, &found);
    if (!vi) {
        std::fprintf(stderr, "vorna-testegl: no X visual for the EGL config\n");
        return 1;
    }

    Window root = DefaultRootWindow(dpy);
    XSetWindowAttributes swa = {};
    // ExposureMask is selected too, but the event loop acts only on Escape.
    swa.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
    swa.colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
    Window win = XCreateWindow(dpy, root, 0, 0, kWidth, kHeight, 0, vi->depth, InputOutput, vi->visual,
                               CWEventMask | CWColormap, &swa);
    // The visual info is freed once the colormap and window hold what they need from it.
    XFree(vi);
    nameTestWindow(dpy, win, "vorna-testegl");
    long pid = getpid();
    XMapWindow(dpy, win);
    XEvent ev;
    // Blocks until MapNotify, so the window is mapped before a surface is made on it.
    do {
        XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);

    // The platform calls take a pointer to the Window, the plain one the Window itself.
    EGLSurface surface = EGL_NO_SURFACE;
    if (surfaceKind == 0) surface = eglCreateWindowSurface(egl, config, win, nullptr);
    if (surfaceKind == 1) surface = eglCreatePlatformWindowSurface(egl, config, &win, nullptr);
    if (surfaceKind == 2) {
        auto create = reinterpret_cast<PFNEGLCREATEPLATFORMWINDOWSURFACEEXTPROC>(
            eglGetProcAddress("eglCreatePlatformWindowSurfaceEXT"));
        // Without the EXT entry point the program exits 3 before any surface exists.
        if (!create) return missing("eglCreatePlatformWindowSurfaceEXT");
        surface = create(egl, config, &win, nullptr);
    }
    // EGL_CONTEXT_CLIENT_VERSION 2 asks for OpenGL ES 2; a desktop context gets EGL's defaults.
    const EGLint es2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(egl, config, EGL_NO_CONTEXT, api == 0 ? es2 : nullptr);
    // A failed surface or context is exit status 1, not 3, since the config for it was found.
    if (surface == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(egl, surface, surface, ctx)) {
        std::fprintf(stderr, "vorna-testegl: cannot create or bind an EGL surface and context\n");
        return 1;
    }

    // The damage swaps come from eglGetProcAddress, as programs take them.
    PFNEGLSWAPBUFFERSWITHDAMAGEEXTPROC damageSwap = nullptr;
    if (swap == 1)
        damageSwap =
            reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEEXTPROC>(eglGetProcAddress("eglSwapBuffersWithDamageEXT"));
    if (swap == 2)
        damageSwap =
            reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(eglGetProcAddress("eglSwapBuffersWithDamageKHR"));
    // A damage swap needs both a non-null entry point and its extension name in EGL_EXTENSIONS,
    // found by substring search; with --swap plain none of this is checked.
    const char *extensions = eglQueryString(egl, EGL_EXTENSIONS);
    const char *extension = swap == 1 ? "EGL_EXT_swap_buffers_with_damage" : "EGL_KHR_swap_buffers_with_damage";
    if (swap != 0 && (!damageSwap || !extensions || !std::strstr(extensions, extension))) return missing(extension);

    // Only the GL 1.0 members that drawPicture uses are filled; the GLX members stay null, since
    // this process has no GLX.
    GlApi gl = {};
    gl.viewport = glViewport;
    gl.clearColor = glClearColor;
    gl.clear = glClear;
    gl.scissor = glScissor;
    gl.enable = glEnable;
    gl.disable = glDisable;
    // The whole window, from its bottom-left corner as EGL counts.
    const EGLint damage[] = {0, 0, kWidth, kHeight};
    bool announced = false, quit = false;
    // No time limit here: only Escape or a stop signal ends the loop.
    while (!quit && !stopRequested) {
        drawPicture(gl, kWidth, kHeight, false);
        if (damageSwap)
            damageSwap(egl, surface, const_cast<EGLint *>(damage), 1);
        else
            eglSwapBuffers(egl, surface);
        // Printed once, after the first frame has been swapped.
        if (!announced) {
            announced = true;
            std::printf("vorna-testegl: ready window 0x%lx pid %ld size %dx%d\n", win, pid, kWidth, kHeight);
            std::fflush(stdout);
        }
        while (XPending(dpy)) {
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_Escape) quit = true;
        }
        // Roughly 60 frames a second, plus each turn's own time.
        sleepSeconds(1.0 / 60);
    }
    // The context is released before it and the surface are destroyed and the EGL display
    // terminated.
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(egl, ctx);
    eglDestroySurface(egl, surface);
    eglTerminate(egl);
    XCloseDisplay(dpy);
    return 0;
}
