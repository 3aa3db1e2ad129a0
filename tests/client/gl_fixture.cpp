/*
 * Opens an X display, picks a GLX frame buffer configuration, and creates and maps a window for
 * it. It then makes a GL 3.3 context of the asked-for profile current on that window. open fills
 * the private fields in order: display, config, colormap and window, then context; createContext
 * reads display_, config_ and profile_, so it can only run once those are set. The destructor
 * undoes these steps in reverse, and each step is guarded by whether it was reached, so an object
 * that open abandons partway is still torn down. recreateContext, makeCurrent and releaseCurrent
 * keep the same window and configuration.
 */
#include "gl_fixture.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace mivo::test {
namespace {

using CreateContextAttribs = GLXContext (*)(Display *, GLXFBConfig, GLXContext, Bool, const int *);

// XIfEvent's predicate has a fixed signature, so the window to wait for comes through the XPointer
// argument; only this window's MapNotify matches.
Bool isMapNotify(Display *, XEvent *event, XPointer window) {
    return event->type == MapNotify && event->xmap.window == *reinterpret_cast<Window *>(window);
}

}  // namespace

// Used in open's failure message and in the test names built from PathCase.
const char *profileName(Profile profile) {
    return profile == Profile::Core ? "core" : "compatibility";
}

std::unique_ptr<GlWindow> GlWindow::open(int width, int height, Profile profile, bool doubleBuffered) {
    std::unique_ptr<GlWindow> w(new GlWindow);
    w->width_ = width;
    w->height_ = height;
    w->profile_ = profile;
    w->display_ = XOpenDisplay(nullptr);
    if (!w->display_) {
        std::fprintf(stderr, "gl_fixture: no X display\n");
        return nullptr;
    }
    // None-terminated pairs asking for 8 bits per colour channel on a window-drawable RGBA
    // configuration; doubleBuffered decides between True and False for GLX_DOUBLEBUFFER.
    const int attributes[] = {GLX_X_RENDERABLE,
                              True,
                              GLX_DRAWABLE_TYPE,
                              GLX_WINDOW_BIT,
                              GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,
                              GLX_RED_SIZE,
                              8,
                              GLX_GREEN_SIZE,
                              8,
                              GLX_BLUE_SIZE,
                              8,
                              GLX_DOUBLEBUFFER,
                              doubleBuffered ? True : False,
                              None};
    int count = 0;
    GLXFBConfig *configs = glXChooseFBConfig(w->display_, DefaultScreen(w->display_), attributes, &count);
    if (!configs || count == 0) {
        std::fprintf(stderr, "gl_fixture: no matching GLX frame buffer configuration\n");
        return nullptr;
    }
    // Only the first match is kept. The array can be freed at once because the chosen handle stays
    // valid.
    w->config_ = configs[0];
    XFree(configs);
    XVisualInfo *visual = glXGetVisualFromFBConfig(w->display_, w->config_);
    Window root = RootWindow(w->display_, visual->screen);
    w->colormap_ = XCreateColormap(w->display_, root, visual->visual, AllocNone);
    XSetWindowAttributes set{};
    set.colormap = w->colormap_;
    // Without StructureNotifyMask the server sends no MapNotify, and the XIfEvent below would wait
    // forever.
    set.event_mask = StructureNotifyMask;
    w->window_ = XCreateWindow(w->display_, root, 0, 0, unsigned(width), unsigned(height), 0, visual->depth,
                               InputOutput, visual->visual, CWColormap | CWEventMask, &set);
    XFree(visual);
    XMapWindow(w->display_, w->window_);
    XEvent event;
    // Blocks until the window is mapped, so the context is made current on a viewable window that
    // can be drawn into straight away.
    XIfEvent(w->display_, &event, isMapNotify, reinterpret_cast<XPointer>(&w->window_));
    w->context_ = w->createContext();
    if (!w->context_) {
        std::fprintf(stderr, "gl_fixture: no %s context\n", profileName(profile));
        return nullptr;
    }
    w->makeCurrent();
    return w;
}

GLXContext GlWindow::createContext() {
    // The ARB entry point is fetched at run time; if it is absent, no context is made and open
    // prints its failure.
    auto create = reinterpret_cast<CreateContextAttribs>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte *>("glXCreateContextAttribsARB")));
    if (!create) return nullptr;
    const int core[] = {
        GLX_CONTEXT_MAJOR_VERSION_ARB,    3,   GLX_CONTEXT_MINOR_VERSION_ARB, 3, GLX_CONTEXT_PROFILE_MASK_ARB,
        GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    const int compatibility[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                 3,
                                 GLX_CONTEXT_MINOR_VERSION_ARB,
                                 3,
                                 GLX_CONTEXT_PROFILE_MASK_ARB,
                                 GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB,
                                 None};
    // No share context, and a direct one is requested; both attribute lists ask for 3.3 and differ
    // only in the profile bit.
    return create(display_, config_, nullptr, True, profile_ == Profile::Core ? core : compatibility);
}

GlWindow::~GlWindow() {
    if (!display_) return;
    // Releasing first means the context is no longer current when it is destroyed.
    glXMakeCurrent(display_, None, nullptr);
    if (context_) glXDestroyContext(display_, context_);
    if (window_) XDestroyWindow(display_, window_);
    if (colormap_) XFreeColormap(display_, colormap_);
    XCloseDisplay(display_);
}

void GlWindow::makeCurrent() {
    glXMakeCurrent(display_, window_, context_);
}
void GlWindow::releaseCurrent() {
    glXMakeCurrent(display_, None, nullptr);
}

// Releasing comes before the destroy; if creation then fails, context_ is null and nothing is
// current.
bool GlWindow::recreateContext() {
    releaseCurrent();
    glXDestroyContext(display_, context_);
    context_ = createContext();
    if (!context_) return false;
    makeCurrent();
    return true;
}

void GlWindow::swap() {
    glXSwapBuffers(display_, window_);
}

}  // namespace mivo::test
