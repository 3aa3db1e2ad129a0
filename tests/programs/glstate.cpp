// vorna-glstate: a GL program that leaves odd state behind at every swap and reads it back after
// the swap, so a layer that draws into its frames and forgets to put something back is caught.
// Each frame clears the window to white, then sets: a framebuffer object of its own bound for
// drawing and another for reading, the scissor test on with a small box, an odd clear colour and
// colour mask, rasterizer discard, sRGB writes and dithering changed, an odd viewport. After the
// swap it compares each item with what it set, checks that glGetError has nothing, and that the
// drawing framebuffer object (cleared to blue once) still holds blue where a mark would go.
// OpenGL ES 2 has one framebuffer binding for drawing and reading and no rasterizer discard, so
// an OpenGL ES 2 context leaves only what it has.
#include "test_window.h"
#include "wayland_window.h"

#define GL_GLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#include <wayland-egl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Printed on stderr, with exit status 2, for an unknown option, a missing value or an unknown
// --api.
const char kUsage[] =
    "usage: vorna-glstate [--api glx|egl-gl|egl-es|wayland-gl|wayland-es2|wayland-es3] [--seconds S]\n"
    "Opens a 320x240 window and swaps a white frame 30 times a second through GLX (default),\n"
    "EGL with desktop OpenGL, or EGL with OpenGL ES 3; the wayland- ones open an xdg-shell window\n"
    "on WAYLAND_DISPLAY instead and draw through EGL on Wayland with desktop OpenGL, OpenGL ES 2\n"
    "or OpenGL ES 3. It leaves odd GL state set at each swap.\n"
    "After each swap it reads that state back; each item found changed is printed once:\n"
    "'vorna-glstate: changed at swap N: ITEM was A, is B'. Every second it prints\n"
    "'vorna-glstate: checked N swaps'. Prints 'vorna-glstate: ready window 0x... pid N size WxH'\n"
    "(on Wayland 'vorna-glstate: ready pid N size WxH') and then 'vorna-glstate: GL_VERSION is V'\n"
    "after the first swap. Runs until Escape, SIGINT, SIGTERM or --seconds (default 60).\n";

const int kWidth = 320, kHeight = 240;

using Proc = void (*)();
// Set to glxProc or eglProc by openX11 or openWaylandEgl, to match the context; loadGl needs it
// set and a context current.
Proc (*getProc)(const char *);

// The one list of GL functions used: DECLARE makes a p_ pointer for each name and LOAD fetches
// each, so a function added here is both declared and loaded.
#define GL_FUNCTIONS(F)                                                                                             \
    F(glGenFramebuffers)                                                                                            \
    F(glBindFramebuffer)                                                                                            \
    F(glGenRenderbuffers) F(glBindRenderbuffer) F(glRenderbufferStorage) F(glFramebufferRenderbuffer)               \
        F(glGetBooleani_v) F(glGetIntegerv) F(glGetFloatv) F(glGetBooleanv) F(glIsEnabled) F(glEnable) F(glDisable) \
            F(glScissor) F(glViewport) F(glClearColor) F(glColorMask) F(glClear) F(glGetError) F(glReadPixels)      \
                F(glGetString)

// Each pointer has the type of the prototype that GL_GLEXT_PROTOTYPES brings in, so calls through
// it are type-checked.
#define DECLARE(name) decltype(&::name) p_##name;
GL_FUNCTIONS(DECLARE)
#undef DECLARE

bool loadGl() {
    bool ok = true;
// The assignment comes before `&& ok` so every name is still fetched after one fails; the result
// is false if any is missing.
#define LOAD(name) ok = (p_##name = reinterpret_cast<decltype(&::name)>(getProc(#name))) && ok;
    GL_FUNCTIONS(LOAD)
#undef LOAD
    return ok;
}

Proc glxProc(const char *name) {
    return glXGetProcAddressARB(reinterpret_cast<const GLubyte *>(name));
}
Proc eglProc(const char *name) {
    return eglGetProcAddress(name);
}

// One piece of GL state as a name and its value as text; main compares the lists taken before and
// after each swap.
struct Item {
    std::string name;
    std::string value;
};

std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 128-byte buffer; longer output is cut by vsnprintf.
std::string text(const char *format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Reads up to four integers and prints the first `count`, e.g. count 1 for a binding and 4 for the
// scissor box giving "3 5 7 9".
std::string ints(GLenum name, int count) {
    GLint v[4] = {};
    p_glGetIntegerv(name, v);
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::to_string(v[i]);
    return out;
}

// Prints all four floats with %g, e.g. the odd clear colour as "0.25 0.5 0.75 0.125".
std::string floats(GLenum name) {
    GLfloat v[4] = {};
    p_glGetFloatv(name, v);
    return text("%g %g %g %g", v[0], v[1], v[2], v[3]);
}

// Each GLboolean is promoted to int, so it prints as 0 or 1.
std::string booleans(GLboolean *v) {
    return text("%d %d %d %d", v[0], v[1], v[2], v[3]);
}

// The context's kind.
bool es = false, es2 = false;

// What the program set, as GL reports it.
std::vector<Item> snapshot() {
    // Which items are taken depends only on es and es2, fixed for the run, so the lists before and
    // after a swap have the same items in the same order and main compares them by index.
    std::vector<Item> items;
    // OpenGL ES 2 has a single binding for drawing and reading.
    if (es2) {
        items.push_back({"framebuffer binding", ints(GL_FRAMEBUFFER_BINDING, 1)});
    } else {
        items.push_back({"draw framebuffer binding", ints(GL_DRAW_FRAMEBUFFER_BINDING, 1)});
        items.push_back({"read framebuffer binding", ints(GL_READ_FRAMEBUFFER_BINDING, 1)});
    }
    items.push_back({"scissor test", std::to_string(p_glIsEnabled(GL_SCISSOR_TEST))});
    items.push_back({"scissor box", ints(GL_SCISSOR_BOX, 4)});
    items.push_back({"viewport", ints(GL_VIEWPORT, 4)});
    items.push_back({"clear colour", floats(GL_COLOR_CLEAR_VALUE)});
    GLboolean mask[4] = {};
    p_glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    items.push_back({"colour mask", booleans(mask)});
    // The indexed colour mask and rasterizer discard are queried only where the context has them,
    // i.e. not on OpenGL ES 2.
    if (!es2) {
        p_glGetBooleani_v(GL_COLOR_WRITEMASK, 0, mask);
        items.push_back({"colour mask of draw buffer 0", booleans(mask)});
        items.push_back({"rasterizer discard", std::to_string(p_glIsEnabled(GL_RASTERIZER_DISCARD))});
    }
    items.push_back({"dither", std::to_string(p_glIsEnabled(GL_DITHER))});
    // sRGB writes, multisample and the draw buffer are desktop GL state, skipped for both OpenGL
    // ES kinds.
    if (!es) {
        items.push_back({"framebuffer sRGB", std::to_string(p_glIsEnabled(GL_FRAMEBUFFER_SRGB))});
        items.push_back({"multisample", std::to_string(p_glIsEnabled(GL_MULTISAMPLE))});
        items.push_back({"draw buffer", ints(GL_DRAW_BUFFER, 1)});
    }
    return items;
}

// Made once after loadGl; drawFbo is the drawing one whose corners are checked and readFbo the one
// bound for reading.
GLuint drawFbo = 0, readFbo = 0;

// Builds a framebuffer object with a window-sized renderbuffer as its colour attachment, clears it
// to blue once, and binds the window's framebuffer back. OpenGL ES 2 gets RGBA4, a colour format
// its core has; other contexts get RGBA8.
GLuint makeFbo() {
    GLuint fbo = 0, rb = 0;
    p_glGenFramebuffers(1, &fbo);
    p_glGenRenderbuffers(1, &rb);
    p_glBindRenderbuffer(GL_RENDERBUFFER, rb);
    p_glRenderbufferStorage(GL_RENDERBUFFER, es2 ? GL_RGBA4 : GL_RGBA8, kWidth, kHeight);
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    // Runs before the first setOddState, so the clear is not held back by scissor, colour mask or
    // discard.
    p_glClearColor(0, 0, 1, 1);
    p_glClear(GL_COLOR_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return fbo;
}

// Undoes the state setOddState left on the previous frame before clearing the window white; with
// the framebuffer object bound, scissor on, a partial colour mask or rasterizer discard on, the
// clear would not reach the whole window.
void drawFrame() {
    // GL_FRAMEBUFFER sets both the drawing and the reading binding back to the window.
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!es2) p_glDisable(GL_RASTERIZER_DISCARD);
    p_glDisable(GL_SCISSOR_TEST);
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glViewport(0, 0, kWidth, kHeight);
    p_glClearColor(1, 1, 1, 1);
    p_glClear(GL_COLOR_BUFFER_BIT);
}

// Every value set here differs from GL's initial one (dither and multisample are turned off, the
// rest on or changed), so a layer that resets state to defaults shows up as a change.
void setOddState() {
    if (es2) {
        p_glBindFramebuffer(GL_FRAMEBUFFER, drawFbo);
    } else {
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFbo);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, readFbo);
    }
    p_glEnable(GL_SCISSOR_TEST);
    // Small boxes with distinct numbers in each field, so a reset or reordered field shows in the
    // printed value.
    p_glScissor(3, 5, 7, 9);
    p_glViewport(11, 13, 17, 19);
    p_glClearColor(0.25f, 0.5f, 0.75f, 0.125f);
    p_glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    if (!es2) p_glEnable(GL_RASTERIZER_DISCARD);
    p_glDisable(GL_DITHER);
    if (!es) {
        p_glEnable(GL_FRAMEBUFFER_SRGB);
        p_glDisable(GL_MULTISAMPLE);
    }
}

// Whether the drawing framebuffer object still holds its blue where a mark in any corner would
// go; reads through it and binds the reading one back.
std::string fboCorners() {
    // Binds the drawing object for reading; on OpenGL ES 2 it is already bound through the single
    // binding.
    if (!es2) p_glBindFramebuffer(GL_READ_FRAMEBUFFER, drawFbo);
    std::string out;
    // Spots 24 pixels in from each corner, e.g. (296, 24) and (296, 216) in the 320x240 object.
    const int spots[4][2] = {{24, 24}, {kWidth - 24, 24}, {24, kHeight - 24}, {kWidth - 24, kHeight - 24}};
    for (const auto &s : spots) {
        unsigned char px[4] = {};
        p_glReadPixels(s[0], s[1], 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        // Only red, green and blue are kept; an object still holding its blue reads "0,0,255" at
        // each spot.
        out += text("%s%d,%d,%d", out.empty() ? "" : " ", px[0], px[1], px[2]);
    }
    // Puts readFbo back so the snapshot after it sees the reading binding setOddState chose.
    if (!es2) p_glBindFramebuffer(GL_READ_FRAMEBUFFER, readFbo);
    return out;
}

void sleepSeconds(double s) {
    // Only nanoseconds are filled, so `s` must stay under one second; the loop passes 1/30.
    timespec ts = {0, static_cast<long>(s * 1e9)};
    nanosleep(&ts, nullptr);
}

// CLOCK_MONOTONIC, so the --seconds deadline and the one-second reports do not move when the wall
// clock is set.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// An X window of its own with a GLX or EGL context current on it.
bool openX11(const std::string &api, Display **display, Window *window, EGLDisplay *eglOut, EGLSurface *surfaceOut) {
    Display *dpy = openTestDisplay("vorna-glstate");
    if (!dpy) return false;
    XVisualInfo *vi = nullptr;
    EGLDisplay egl = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    // GLX chooses the visual itself; the EGL path chooses a config first and then finds the X
    // visual with that config's native visual id, so the window and the EGL surface agree.
    if (api == "glx") {
        int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
        vi = glXChooseVisual(dpy, DefaultScreen(dpy), attrs);
    } else {
        egl = eglGetDisplay(dpy);
        EGLint major, minor, count = 0;
        const EGLint attrs[] = {EGL_SURFACE_TYPE,
                                EGL_WINDOW_BIT,
                                EGL_RENDERABLE_TYPE,
                                es ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
                                EGL_RED_SIZE,
                                8,
                                EGL_GREEN_SIZE,
                                8,
                                EGL_BLUE_SIZE,
                                8,
                                EGL_NONE};
        // eglBindAPI picks which API the later eglCreateContext makes a context for.
        if (!eglInitialize(egl, &major, &minor) || !eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API) ||
            !eglChooseConfig(egl, attrs, &config, 1, &count) || count < 1) {
            std::fputs("vorna-glstate: no EGL config\n", stderr);
            return false;
        }
        EGLint visualId = 0;
        eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visualId);
        XVisualInfo wanted = {};
        wanted.visualid = static_cast<VisualID>(visualId);
        int found = 0;
        vi = XGetVisualInfo(dpy, VisualIDMask, &wanted, &found);
    }
    if (!vi) {
        std::fputs("vorna-glstate: no visual\n", stderr);
        return false;
    }
    Window root = DefaultRootWindow(dpy);
    XSetWindowAttributes swa = {};
    swa.event_mask = KeyPressMask | StructureNotifyMask;
    swa.colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
    Window win = XCreateWindow(dpy, root, 0, 0, kWidth, kHeight, 0, vi->depth, InputOutput, vi->visual,
                               CWEventMask | CWColormap, &swa);
    nameTestWindow(dpy, win, "vorna-glstate");
    XMapWindow(dpy, win);
    // Blocks until MapNotify, so the window is mapped before the first swap.
    XEvent ev;
    do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);

    EGLSurface surface = EGL_NO_SURFACE;
    if (api == "glx") {
        GLXContext ctx = glXCreateContext(dpy, vi, nullptr, True);
        if (!ctx || !glXMakeCurrent(dpy, win, ctx)) return std::fputs("vorna-glstate: no GLX context\n", stderr), false;
        // The entry points are fetched the way that matches the context just made current.
        getProc = glxProc;
    } else {
        // An OpenGL ES context asks for major version 3; a desktop one gets EGL's default
        // attributes.
        const EGLint es3[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        surface = eglCreateWindowSurface(egl, config, win, nullptr);
        EGLContext ctx = eglCreateContext(egl, config, EGL_NO_CONTEXT, es ? es3 : nullptr);
        if (!surface || !ctx || !eglMakeCurrent(egl, surface, surface, ctx))
            return std::fputs("vorna-glstate: no EGL context\n", stderr), false;
        getProc = eglProc;
    }
    // Freed only after the visual has been used for the colormap, the window and, for GLX, the
    // context.
    XFree(vi);
    *display = dpy;
    *window = win;
    *eglOut = egl;
    *surfaceOut = surface;
    return true;
}

// An xdg-shell window with an EGL context on Wayland current on it.
bool openWaylandEgl(WaylandWindow *w, EGLDisplay *eglOut, EGLSurface *surfaceOut) {
    openWaylandWindow(w, "vorna-glstate", kWidth, kHeight);
    // If eglGetPlatformDisplayEXT cannot be fetched, egl stays EGL_NO_DISPLAY and the check below
    // reports no config.
    auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay egl = get ? get(EGL_PLATFORM_WAYLAND_KHR, w->display, nullptr) : EGL_NO_DISPLAY;
    EGLint major, minor, count = 0;
    const EGLint attrs[] = {EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RENDERABLE_TYPE,
                            es2  ? EGL_OPENGL_ES2_BIT
                            : es ? EGL_OPENGL_ES3_BIT
                                 : EGL_OPENGL_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_NONE};
    EGLConfig config = nullptr;
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor) ||
        !eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API) || !eglChooseConfig(egl, attrs, &config, 1, &count) ||
        count < 1) {
        std::fputs("vorna-glstate: no EGL config on Wayland\n", stderr);
        return false;
    }
    // Major version 2 or 3 for OpenGL ES; a desktop context gets nullptr, as on X11.
    const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, es2 ? 2 : 3, EGL_NONE};
    // Wraps the Wayland surface at the window's size as EGL's native window.
    wl_egl_window *native = wl_egl_window_create(w->surface, kWidth, kHeight);
    EGLSurface surface = eglCreateWindowSurface(egl, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = eglCreateContext(egl, config, EGL_NO_CONTEXT, es ? version : nullptr);
    if (!surface || !ctx || !eglMakeCurrent(egl, surface, surface, ctx)) {
        std::fputs("vorna-glstate: no EGL context on Wayland\n", stderr);
        return false;
    }
    // Frame callbacks stop while the window is hidden: a swap must not wait for them.
    eglSwapInterval(egl, 0);
    getProc = eglProc;
    *eglOut = egl;
    *surfaceOut = surface;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string api = "glx";
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--api") == 0 && i + 1 < argc)
            api = argv[++i];
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            return std::fputs(kUsage, stderr), 2;
    }
    // The api is checked against the six known names before anything opens.
    const bool wayland = api == "wayland-gl" || api == "wayland-es2" || api == "wayland-es3";
    if (api != "glx" && api != "egl-gl" && api != "egl-es" && !wayland) return std::fputs(kUsage, stderr), 2;
    // es and es2 are set before opening, since both open functions read them to choose the config
    // and context.
    es = api == "egl-es" || api == "wayland-es2" || api == "wayland-es3";
    es2 = api == "wayland-es2";
    EGLDisplay egl = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    WaylandWindow waylandWindow;
    Display *dpy = nullptr;
    Window win = None;
    if (wayland ? !openWaylandEgl(&waylandWindow, &egl, &surface) : !openX11(api, &dpy, &win, &egl, &surface)) return 1;
    // Loading needs getProc chosen and a context current, so it comes after opening.
    if (!loadGl()) return std::fputs("vorna-glstate: GL functions missing\n", stderr), 1;
    drawFbo = makeFbo();
    readFbo = makeFbo();

    // Names already reported: each item is printed at most once per run, e.g. a scissor box
    // changed at swaps 3 and 4 is printed only for swap 3.
    std::vector<std::string> said;
    auto sayOnce = [&](long swap, const std::string &name, const std::string &was, const std::string &is) {
        for (const std::string &s : said)
            if (s == name) return;
        said.push_back(name);
        std::printf("vorna-glstate: changed at swap %ld: %s was %s, is %s\n", swap, name.c_str(), was.c_str(),
                    is.c_str());
        std::fflush(stdout);
    };
    const double end = now() + seconds;
    double lastReport = now();
    long swaps = 0;
    bool quit = false;
    while (!quit && !stopRequested && now() < end) {
        drawFrame();
        setOddState();
        // Taken after setOddState, so it holds exactly what the program left behind for the swap
        // to keep.
        const std::vector<Item> before = snapshot();
        const std::string corners = fboCorners();
        // Reading glGetError before the swap clears any error from the program's own calls, so
        // errorAfter holds only what arose during the swap; either one being set is reported.
        const GLenum errorBefore = p_glGetError();
        if (api == "glx")
            glXSwapBuffers(dpy, win);
        else
            eglSwapBuffers(egl, surface);
        ++swaps;
        const GLenum errorAfter = p_glGetError();
        const std::vector<Item> after = snapshot();
        // Safe to compare by index because both snapshots have the same items in the same order.
        for (size_t i = 0; i < before.size(); ++i)
            if (before[i].value != after[i].value) sayOnce(swaps, before[i].name, before[i].value, after[i].value);
        if (errorAfter != GL_NO_ERROR || errorBefore != GL_NO_ERROR)
            sayOnce(swaps, "glGetError", text("0x%x", errorBefore), text("0x%x", errorAfter));
        // A layer that drew its mark into the bound drawing object would change these pixels from
        // what was read before the swap.
        const std::string cornersAfter = fboCorners();
        if (cornersAfter != corners) sayOnce(swaps, "the drawing framebuffer object's corners", corners, cornersAfter);
        // The ready lines come only after the first swap; a Wayland window has no X window id, so
        // its line has none.
        if (swaps == 1) {
            if (wayland)
                std::printf("vorna-glstate: ready pid %ld size %dx%d\n", long(getpid()), kWidth, kHeight);
            else
                std::printf("vorna-glstate: ready window 0x%lx pid %ld size %dx%d\n", win, long(getpid()), kWidth,
                            kHeight);
            std::printf("vorna-glstate: GL_VERSION is %s\n", reinterpret_cast<const char *>(p_glGetString(GL_VERSION)));
            std::fflush(stdout);
        }
        // A progress line at most once a second.
        if (now() - lastReport >= 1.0) {
            lastReport = now();
            std::printf("vorna-glstate: checked %ld swaps\n", swaps);
            std::fflush(stdout);
        }
        // On Wayland quitting comes from pollWaylandWindow; dpy stays null there, so the X event
        // loop below is skipped.
        if (wayland) {
            pollWaylandWindow(&waylandWindow);
            quit = waylandWindow.quit;
        }
        while (dpy && XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_Escape) quit = true;
        }
        // Roughly 30 swaps a second, plus each turn's own time.
        sleepSeconds(1.0 / 30);
    }
    // A last count, as the loop may end between the once-a-second reports.
    std::printf("vorna-glstate: checked %ld swaps\n", swaps);
    return 0;
}
