// vorna-flashbeep: a window that is black but white for 100 ms every --period seconds, and a
// beep played through the sound server as the first white frame is swapped. The
// sound tests judge a recording by how far each beep lies from its white frame.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_beeps.h"

namespace {

// Side of the square window in pixels; the same value is printed in the ready line.
constexpr int kSize = 160;

void usage() {
    std::fprintf(stderr,
                 "Usage: vorna-flashbeep [--period S] [--seconds S] [--fps N] [--silent]\n"
                 "100 ms of white and a 1 kHz beep of 100 ms every --period seconds (default 1) for\n"
                 "--seconds (default 60), at --fps (default 60); quits on Escape. --silent plays\n"
                 "nothing. Prints 'vorna-flashbeep: ready window 0x... pid N size WxH' once up.\n");
}

}  // namespace

int main(int argc, char **argv) {
    double period = 1, seconds = 60, fps = 60;
    bool silent = false;
    // Each option that takes a value needs one more argument after it. A value option given last,
    // or any unknown word, ends the program with usage and exit status 2. atof turns a non-number
    // into 0.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--period") && i + 1 < argc)
            period = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--fps") && i + 1 < argc)
            fps = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--silent"))
            silent = true;
        else
            return usage(), 2;
    }
    // Made before the display opens; as the header says, with --silent or no sound server it plays
    // nothing.
    FlashBeeps flashes("vorna-flashbeep", period, silent);

    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::fprintf(stderr, "vorna-flashbeep: no display\n"), 1;
    // Asks for a double-buffered RGBA visual, so each glXSwapBuffers presents one whole frame.
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
    XVisualInfo *visual = glXChooseVisual(dpy, DefaultScreen(dpy), attributes);
    if (!visual) return std::fprintf(stderr, "vorna-flashbeep: no GLX visual\n"), 1;
    XSetWindowAttributes wa{};
    wa.colormap = XCreateColormap(dpy, RootWindow(dpy, visual->screen), visual->visual, AllocNone);
    wa.event_mask = KeyPressMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, visual->screen), 0, 0, kSize, kSize, 0, visual->depth, InputOutput,
                               visual->visual, CWColormap | CWEventMask, &wa);
    XStoreName(dpy, win, "vorna-flashbeep");
    // Xlib takes the data of a format-32 property as an array of long, hence a long here.
    long pid = getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    XMapWindow(dpy, win);
    GLXContext ctx = glXCreateContext(dpy, visual, nullptr, True);
    glXMakeCurrent(dpy, win, ctx);

    // Frame pacing keeps its own target time: each turn nextFrame moves on by 1/fps, e.g. 16.67 ms
    // at the default 60.
    const double start = monotonicSeconds();
    double nextFrame = start;
    bool announced = false, quit = false;
    while (!quit && monotonicSeconds() - start < seconds) {
        // white() is asked with the time just before drawing, and its first call starts the flash
        // schedule.
        const float level = flashes.white(monotonicSeconds()) ? 1.f : 0.f;
        glClearColor(level, level, level, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(dpy, win);
        // Called right after the swap, so a beep starts as the first white frame of a flash is
        // presented.
        flashes.presented();
        // The ready line comes after the first swap, so the window already shows a frame when it
        // is read.
        if (!announced) {
            announced = true;
            std::printf("vorna-flashbeep: ready window 0x%lx pid %ld size %dx%d\n", win, pid, kSize, kSize);
            std::fflush(stdout);
        }
        // Drains every queued event each turn; only an Escape key press is acted on.
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_Escape) quit = true;
        }
        // When a frame ran late (wait not above 0), the target is reset to now instead of being
        // caught up. E.g. at 60 fps a 50 ms stall would otherwise leave about two turns with no
        // sleep.
        nextFrame += 1.0 / fps;
        const double wait = nextFrame - monotonicSeconds();
        if (wait > 0)
            usleep(useconds_t(wait * 1e6));
        else
            nextFrame = monotonicSeconds();
    }
    // The context is released before it is destroyed and before the display closes.
    glXMakeCurrent(dpy, None, nullptr);
    glXDestroyContext(dpy, ctx);
    XCloseDisplay(dpy);
    return 0;
}
