// The body shared by the GL test programs: one X window, a picture whose every part has its own
// flat colour (so a recording that is upside down, mirrored, shifted or cut wrongly shows it), a
// capped frame loop, and the ways a real program takes its events.
#include "glapi.h"
#include "test_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The text is printed straight after "usage: NAME", so it starts with a space and holds only the
// options and what they do.
const char kUsageBody[] =
    " [--load STYLE] [--events next|checkwindow|xcb] [--size WxH] [--fps N]\n"
    "          [--seconds S] [--quit-key KEY] [--spawn-key KEY] [--child exec|exit]\n"
    "          [--recreate-key KEY]\n"
    "          [--no-draw] [--setlocale] [--second-window] [--glxwindow] [--clock] [--noise]\n"
    "          [--fork-every-ms MS] [--progress]\n"
    "Opens a window, draws the test picture at most --fps times a second (default 60, 0: no\n"
    "cap) and runs for --seconds (default 60), until it gets --quit-key (default Escape), or\n"
    "until SIGINT or SIGTERM. --spawn-key starts a child on that key: with --child exec\n"
    "(the default) it runs `sh -c 'echo child; true'`, with --child exit it prints 'child'\n"
    "and calls exit().\n"
    "--recreate-key destroys the window on that key and opens a new one in its place, as\n"
    "programs do to change the video mode, and prints 'NAME: new window 0x...'.\n"
    "--events xcb takes key presses through a connection of XCB's own, never through Xlib, as\n"
    "toolkits built on XCB do.\n"
    "--no-draw opens the window but never creates a GL context or swaps. --setlocale takes\n"
    "the locale from the environment (LC_ALL, LANG), as most desktop programs do.\n"
    "--second-window draws the picture inverted into a second window after each frame.\n"
    "--glxwindow draws through a GLXWindow made for each window with glXCreateWindow (GLX 1.3,\n"
    "as GLFW does), with a context from glXCreateNewContext, and swaps that id.\n"
    "--clock draws the time of each frame (CLOCK_MONOTONIC in hundredths of a second, its\n"
    "low 28 bits) as two rows of 14 white-or-black blocks of 20x20 pixels, 60 pixels from\n"
    "the top, lowest bit first: big enough to survive H.264.\n"
    "--noise covers the picture with blocks of 8x8 pixels of random colours, new each frame,\n"
    "the hardest picture for an encoder.\n"
    "--fork-every-ms has a SIGALRM on the drawing thread every MS milliseconds, whose handler\n"
    "forks a child that leaves at once, as crash reporters and some engines do.\n"
    "--progress prints 'NAME: N frames' once a second.\n"
    "--wine-name PATH moves the arguments from PATH on down over the first one, in place, as\n"
    "Wine's loader does: /proc/self/cmdline then starts with PATH.\n"
    "Prints 'NAME: ready window 0x... pid N size WxH' on stdout once the window is mapped and\n"
    "the first frame is swapped.\n";

// Without any flags the defaults are a 320x240 window, at most 60 frames a second for 60 seconds,
// Escape to quit, and no spawn or recreate key. parseOptions sets checkWindowEvents and xcbEvents
// together from one --events value, so at most one of them is true; both false is the "next" mode.
struct Options {
    std::string load;
    bool checkWindowEvents = false;
    bool xcbEvents = false;
    int width = 320;
    int height = 240;
    double fps = 60;
    double seconds = 60;
    KeySym quitKey = XK_Escape;
    KeySym spawnKey = NoSymbol;
    KeySym recreateKey = NoSymbol;
    bool childExits = false;
    bool noDraw = false;
    bool setLocale = false;
    bool secondWindow = false;
    bool glxWindow = false;
    bool clock = false;
    bool noise = false;
    double forkEveryMs = 0;
    bool progress = false;
    // Zero means the flag was not given: a value always follows its flag, so it can never sit at
    // index 0.
    int wineName = 0;  // the index of --wine-name's value
};

// Accepts only a whole string that strtod reads as a number not below zero. "2.5" gives 2.5; "",
// "3x", "-1" and "nan" fail, and NaN fails because every comparison with it is false. "inf"
// passes: for --fps it gives a period of 0, so no cap, and for --seconds a run with no time limit.
bool parseNumber(const char *text, double *out) {
    char *end = nullptr;
    // strtod sets errno only on overflow or underflow, so a value left over from an earlier call
    // would make a good number look bad.
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
    *out = v;
    return true;
}

// Takes an X keysym name such as "Escape" or "F8". An unknown name gives NoSymbol and is refused.
bool parseKey(const char *text, KeySym *out) {
    *out = XStringToKeysym(text);
    return *out != NoSymbol;
}

// Walks argv once. Bare flags are matched first, and every other argument takes the next one as
// its value, so an unknown flag in last place is reported as needing a value. A repeated option
// keeps its last value. --help prints and exits with 0 before the rest is read. Any other error
// prints one line on stderr and returns false, which runTestProgram turns into exit status 2.
bool parseOptions(const char *name, int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf("usage: %s%s", name, kUsageBody);
            std::exit(0);
        }
        if (a == "--no-draw") {
            o->noDraw = true;
            continue;
        }
        if (a == "--second-window") {
            o->secondWindow = true;
            continue;
        }
        if (a == "--glxwindow") {
            o->glxWindow = true;
            continue;
        }
        if (a == "--clock") {
            o->clock = true;
            continue;
        }
        if (a == "--noise") {
            o->noise = true;
            continue;
        }
        if (a == "--progress") {
            o->progress = true;
            continue;
        }
        if (a == "--setlocale") {
            o->setLocale = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value (see --help)\n", name, a.c_str());
            return false;
        }
        // The ++i here uses up the value, so the loop's own ++i lands on the next flag.
        const char *v = argv[++i];
        bool ok = true;
        if (a == "--load") {
            o->load = v;
        } else if (a == "--wine-name") {
            // Only the position is kept here. runTestProgram rewrites the argument memory from
            // that point once every option has been read.
            o->wineName = i;
        } else if (a == "--events") {
            ok = std::strcmp(v, "next") == 0 || std::strcmp(v, "checkwindow") == 0 || std::strcmp(v, "xcb") == 0;
            o->checkWindowEvents = std::strcmp(v, "checkwindow") == 0;
            o->xcbEvents = std::strcmp(v, "xcb") == 0;
        } else if (a == "--size") {
            // The trailing %c matches only when text follows the second number. For "640x480p"
            // sscanf returns 3 and the size is refused; "640x480" returns 2. Each side must be
            // between 160 and 4096.
            char tail = 0;
            ok = std::sscanf(v, "%dx%d%c", &o->width, &o->height, &tail) == 2 && o->width >= 160 && o->height >= 160 &&
                 o->width <= 4096 && o->height <= 4096;
        } else if (a == "--fps") {
            ok = parseNumber(v, &o->fps);
        } else if (a == "--seconds") {
            ok = parseNumber(v, &o->seconds);
        } else if (a == "--fork-every-ms") {
            // Zero is refused here even though parseNumber allows it, because 0 is the default
            // that means no timer at all.
            ok = parseNumber(v, &o->forkEveryMs) && o->forkEveryMs > 0;
        } else if (a == "--quit-key") {
            ok = parseKey(v, &o->quitKey);
        } else if (a == "--spawn-key") {
            ok = parseKey(v, &o->spawnKey);
        } else if (a == "--recreate-key") {
            ok = parseKey(v, &o->recreateKey);
        } else if (a == "--child") {
            ok = std::strcmp(v, "exec") == 0 || std::strcmp(v, "exit") == 0;
            // Any value that passed the check and is not "exit" means "exec".
            o->childExits = std::strcmp(v, "exit") == 0;
        } else {
            std::fprintf(stderr, "%s: unknown option %s (see --help)\n", name, a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value '%s' for %s (see --help)\n", name, v, a.c_str());
            return false;
        }
    }
    return true;
}

// Seconds on the monotonic clock as a double, so intervals stay correct even if the wall clock is
// changed.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps until the absolute monotonic time t. For t = 5.25 the timespec is 5 s and 250000000 ns.
// Because the deadline is absolute, a sleep cut short by a signal can start again without
// drifting. The loop stops starting again once stopRequested is set, so the wait ends early.
void sleepUntil(double t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - ts.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stopRequested) {}
}

// Rectangles in window coordinates (origin top left, y down), as a viewer sees the window.
// The end-to-end suite models the same layout; keep the two in step.
struct Rect {
    // x and y give the top-left corner and w and h the size, all in window pixels. r, g and b run
    // from 0 to 1.
    int x, y, w, h;
    float r, g, b;
};

const int kBand = 48;    // a band of its own colour along each edge
const int kMarker = 24;  // a square in the top-left corner of the inner area

}  // namespace

// The second window of --second-window shows the picture in inverted colours.
void drawPicture(const GlApi &gl, int w, int h, bool inverted) {
    // For 320x240 the inner area is 224x144 and its centre is at (160, 120). That splits it into
    // four quadrants of 112x72.
    int innerW = w - 2 * kBand, innerH = h - 2 * kBand;
    int midX = kBand + innerW / 2, midY = kBand + innerH / 2;
    // Each clear paints over the ones before it. The magenta marker comes last, so it covers the
    // top-left corner of the red quadrant.
    const Rect parts[] = {
        {0, 0, w, kBand, 1, 1, 1},                                  // top: white
        {0, h - kBand, w, kBand, 0, 0, 0},                          // bottom: black
        {0, kBand, kBand, innerH, 0.5f, 0.5f, 0.5f},                // left: grey
        {w - kBand, kBand, kBand, innerH, 0, 1, 1},                 // right: cyan
        {kBand, kBand, midX - kBand, midY - kBand, 1, 0, 0},        // top left: red
        {midX, kBand, w - kBand - midX, midY - kBand, 0, 1, 0},     // top right: green
        {kBand, midY, midX - kBand, h - kBand - midY, 0, 0, 1},     // bottom left: blue
        {midX, midY, w - kBand - midX, h - kBand - midY, 1, 1, 0},  // bottom right: yellow
        {kBand, kBand, kMarker, kMarker, 1, 0, 1},                  // marker: magenta
    };
    // glClear ignores the viewport but obeys the scissor box, so each clear below fills exactly
    // one rectangle.
    gl.viewport(0, 0, w, h);
    gl.enable(GL_SCISSOR_TEST);
    // For example, the top band (y 0, height 48) in a 240-high window becomes a scissor box that
    // starts at GL row 192.
    for (const Rect &p : parts) {
        // GL counts rows from the bottom of the window.
        gl.scissor(p.x, h - p.y - p.h, p.w, p.h);
        // Each channel is inverted by taking it from 1: white becomes black, red becomes cyan, and
        // grey at 0.5 stays grey.
        if (inverted)
            gl.clearColor(1 - p.r, 1 - p.g, 1 - p.b, 1);
        else
            gl.clearColor(p.r, p.g, p.b, 1);
        gl.clear(GL_COLOR_BUFFER_BIT);
    }
    // The scissor test is switched off again so that later clears by the caller are not clipped to
    // the last rectangle.
    gl.disable(GL_SCISSOR_TEST);
}

namespace {

const int kClockBits = 28, kClockColumns = 14, kClockBlock = 20, kClockTop = 60;

// Converts a top-left rectangle to GL's bottom-up rows the same way drawPicture does. A 20-high
// block at window y 60 in a 240-high window starts at GL row 160. The caller must enable the
// scissor test first.
void fill(const GlApi &gl, int h, int x, int y, int w, int bh, float r, float g, float b) {
    gl.scissor(x, h - y - bh, w, bh);
    gl.clearColor(r, g, b, 1);
    gl.clear(GL_COLOR_BUFFER_BIT);
}

void drawClock(const GlApi &gl, int w, int h, double t) {
    // At t = 12.34 the stamp is 1234 hundredths. The mask keeps the low 28 bits, so the stamp
    // wraps to zero every 2^28 hundredths, about 2684354 seconds.
    const unsigned long stamp = static_cast<unsigned long>(t * 100) & ((1ul << kClockBits) - 1);
    // The 14 columns are 280 pixels wide, so a 320-wide window gets left = 20 and the blocks are
    // centred.
    const int left = (w - kClockColumns * kClockBlock) / 2;
    gl.enable(GL_SCISSOR_TEST);
    for (int bit = 0; bit < kClockBits; ++bit) {
        const float v = (stamp >> bit) & 1 ? 1.0f : 0.0f;
        // Bit b goes to column b % 14 and row b / 14. Bit 15, for example, lands at x = left + 20
        // and y = 80.
        fill(gl, h, left + (bit % kClockColumns) * kClockBlock, kClockTop + (bit / kClockColumns) * kClockBlock,
             kClockBlock, kClockBlock, v, v, v);
    }
    gl.disable(GL_SCISSOR_TEST);
}

// Tiles the whole window with 8x8 blocks, one clear each. For 320x240 that is 40 x 30 = 1200
// clears per frame, drawn over the test picture.
void drawNoise(const GlApi &gl, int w, int h) {
    gl.enable(GL_SCISSOR_TEST);
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) {
            const unsigned v = static_cast<unsigned>(std::rand());
            // The low three bytes of one rand() value give red, green and blue, each byte divided
            // by 255.
            fill(gl, h, x, y, 8, 8, (v & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, ((v >> 16) & 255) / 255.0f);
        }
    gl.disable(GL_SCISSOR_TEST);
}

void runChild(const char *name, bool exits) {
    // The buffer is flushed before fork so that text still waiting in it is not written a second
    // time by the child's copy when it ends through exit().
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (exits) {
            // A helper that returns and ends through exit(), so every library's exit handlers run in
            // a copy of the process that holds none of its threads.
            std::puts("child");
            std::exit(0);
        }
        execl("/bin/sh", "sh", "-c", "echo child; true", static_cast<char *>(nullptr));
        // Reached only if execl fails. 127 is the status shells use for a command that could not
        // be run, and _exit skips the exit handlers of this copy.
        _exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "%s: fork failed: %s\n", name, std::strerror(errno));
        return;
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, for example the SIGALRM from
    // --fork-every-ms.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    std::printf("%s: child exited with status %d\n", name,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fflush(stdout);
}

// Runs as the SIGALRM handler. It forks a child that leaves at once with _exit, then reaps,
// without blocking, every child that has already ended, so they do not pile up as zombies. errno
// is saved and restored so that the interrupted code sees its own value.
void forkAndLeave(int) {
    const int saved = errno;
    if (fork() == 0) _exit(0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    errno = saved;
}

// The signal goes to this thread alone, the one that draws and so the one inside Vorna's calls.
bool forkEvery(double ms) {
    // The handler is installed before the timer exists, so no SIGALRM can reach the default
    // action, which would end the process. SA_RESTART lets interrupted system calls continue.
    struct sigaction sa = {};
    sa.sa_handler = forkAndLeave;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    sigevent event = {};
    // SIGEV_THREAD_ID, a Linux extension, sends each expiry to the thread whose id is in _tid
    // rather than to the whole process. This is why forkEvery must be called from the thread that
    // runs the frame loop.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = gettid();
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
    itimerspec every = {};
    // ms = 1500 gives an interval of 1 s plus 500000000 ns; ms = 0.5 gives 0 s plus 500000 ns.
    every.it_interval.tv_sec = time_t(ms / 1000);
    every.it_interval.tv_nsec = long(std::fmod(ms, 1000.0) * 1e6);
    // it_value must be non-zero for the timer to be armed. Setting it to the interval makes the
    // first signal arrive one period after setup.
    every.it_value = every.it_interval;
    return timer_settime(timer, 0, &every, nullptr) == 0;
}

}  // namespace

// Order of work: options, argument rewrite, locale, display, GL loading and visual, windows,
// context, then the frame loop and teardown. Returns 2 for bad options or a failed loader, 1 when
// X or GL setup fails, and 0 when the loop ends normally.
int runTestProgram(const char *name, int argc, char **argv, GlLoader loader) {
    Options o;
    if (!parseOptions(name, argc, argv, &o)) return 2;
    if (o.wineName) {
        // The argument strings lie one after another; argv[] itself keeps pointing where they were.
        char *end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
        const size_t kept = size_t(end - argv[o.wineName]);
        // With "prog --wine-name /x/a.exe --fps 10", o.wineName is 2, so "/x/a.exe", "--fps" and
        // "10" with their NULs move to the start of the block. Options were already parsed and
        // name comes separately, so the shifted argv pointers are not read again.
        std::memmove(argv[0], argv[o.wineName], kept);
        // The bytes freed by the move are zeroed, so nothing of the old strings remains after the
        // new end.
        std::memset(argv[0] + kept, 0, size_t(end - argv[0]) - kept);
    }
    // The empty string tells setlocale to take the locale from the environment.
    if (o.setLocale) std::setlocale(LC_ALL, "");

    Display *dpy = openTestDisplay(name);
    if (!dpy) return 1;
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);

    GlApi gl = {};
    GLXContext ctx = nullptr;
    XVisualInfo *vi = nullptr;
    GLXFBConfig config = nullptr;
    // With --no-draw nothing is loaded: gl stays zeroed and vi stays null, so the window gets the
    // parent's visual and no context is made.
    if (!o.noDraw) {
        std::string error;
        if (!loader(o.load.c_str(), &gl, &error)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            XCloseDisplay(dpy);
            return 2;
        }
        if (o.glxWindow) {
            // These are the FBConfig attributes for a double-buffered RGB window of at least 8
            // bits per channel. Only the first matching config is used.
            const int attrs[] = {GLX_DRAWABLE_TYPE,
                                 GLX_WINDOW_BIT,
                                 GLX_RENDER_TYPE,
                                 GLX_RGBA_BIT,
                                 GLX_DOUBLEBUFFER,
                                 True,
                                 GLX_RED_SIZE,
                                 8,
                                 GLX_GREEN_SIZE,
                                 8,
                                 GLX_BLUE_SIZE,
                                 8,
                                 None};
            int count = 0;
            GLXFBConfig *configs = gl.chooseFBConfig(dpy, screen, attrs, &count);
            if (configs && count > 0) {
                config = configs[0];
                vi = gl.getVisualFromFBConfig(dpy, config);
            }
            if (configs) XFree(configs);
        } else {
            int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
            vi = gl.chooseVisual(dpy, screen, attrs);
        }
        // Both paths end here if nothing suitable was found, whether chooseVisual returned null or
        // no FBConfig matched.
        if (!vi) {
            std::fprintf(stderr, "%s: no double-buffered RGB visual\n", name);
            XCloseDisplay(dpy);
            return 1;
        }
    }

    XSetWindowAttributes swa = {};
    // With --events xcb, key presses are selected only on the separate XCB connection, so Xlib's
    // queue receives none. StructureNotifyMask is needed in every mode for the MapNotify wait in
    // openWindow.
    swa.event_mask = (o.xcbEvents ? 0 : KeyPressMask) | StructureNotifyMask | ExposureMask;
    swa.background_pixel = 0;
    unsigned long mask = CWEventMask | CWBackPixel;
    Visual *visual = CopyFromParent;
    int depth = CopyFromParent;
    // A window whose visual differs from its parent's needs a colormap of that visual, so one is
    // created and passed with CWColormap.
    if (vi) {
        swa.colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
        mask |= CWColormap;
        visual = vi->visual;
        depth = vi->depth;
    }
    long pid = getpid();
    // Captures by reference and is called again when the window is recreated, with the same
    // visual, depth and attributes. x places the window along the top of the root window.
    auto openWindow = [&](int x) {
        Window w = XCreateWindow(dpy, root, x, 0, o.width, o.height, 0, depth, InputOutput, visual, mask, &swa);
        nameTestWindow(dpy, w, name);
        XSizeHints hints = {};
        // Equal minimum and maximum sizes ask the window manager to keep the window at exactly the
        // requested size.
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = o.width;
        hints.min_height = hints.max_height = o.height;
        XSetWMNormalHints(dpy, w, &hints);
        XMapWindow(dpy, w);
        XEvent mapped;
        // Blocks until the window is mapped, so the first swap and the "ready" line come after
        // mapping. XWindowEvent removes only this window's structure events and leaves every other
        // event queued for the main loop.
        do {
            XWindowEvent(dpy, w, StructureNotifyMask, &mapped);
        } while (mapped.type != MapNotify);
        return w;
    };
    Window win = openWindow(0);
    // The second window sits 16 pixels to the right of the first.
    Window second = o.secondWindow ? openWindow(o.width + 16) : None;
    xcb_connection_t *xcb = nullptr;
    if (o.xcbEvents) {
        // A null display name makes XCB use DISPLAY. Event selection in X is per client, so the
        // key-press mask set through this connection is independent of the Xlib connection's
        // selection.
        xcb = xcb_connect(nullptr, nullptr);
        const uint32_t keys = XCB_EVENT_MASK_KEY_PRESS;
        xcb_change_window_attributes(xcb, static_cast<xcb_window_t>(win), XCB_CW_EVENT_MASK, &keys);
        xcb_flush(xcb);
    }
    XEvent ev;

    // What GL draws to and swaps: the X windows themselves, or the GLXWindows made for them.
    GLXDrawable surface = win;
    // Without --glxwindow both surfaces stay the plain X windows; with it they are replaced by
    // GLXWindows below.
    GLXDrawable secondSurface = second;
    if (vi) {
        if (config) {
            // The last argument asks for direct rendering in both branches.
            ctx = gl.createNewContext(dpy, config, GLX_RGBA_TYPE, nullptr, True);
            surface = gl.createWindow(dpy, config, win, nullptr);
            if (second != None) secondSurface = gl.createWindow(dpy, config, second, nullptr);
        } else {
            ctx = gl.createContext(dpy, vi, nullptr, True);
        }
        // visual and depth were copied out above, and the Visual belongs to the Display, so
        // openWindow can still use them after the XVisualInfo is freed.
        XFree(vi);
        if (!ctx || !surface || (second != None && !secondSurface) || !gl.makeCurrent(dpy, surface, ctx)) {
            std::fprintf(stderr, "%s: cannot create or bind a GL context\n", name);
            XCloseDisplay(dpy);
            return 1;
        }
    }

    const double start = now();
    // A period of 0 means frames are drawn back to back with no sleep.
    const double period = o.fps > 0 ? 1.0 / o.fps : 0;
    double nextProgress = start + 1;
    // The timer is set up here, on the thread that runs the loop below, so SIGALRM arrives on the
    // drawing thread.
    if (o.forkEveryMs > 0 && !forkEvery(o.forkEveryMs)) {
        std::fprintf(stderr, "%s: cannot set up the SIGALRM timer: %s\n", name, std::strerror(errno));
        return 1;
    }
    double next = start;
    long frames = 0;
    bool announced = false;
    bool quit = false;
    bool recreate = false;
    // All three end conditions are tested once per iteration, so an ending can lag by one frame
    // plus its sleep.
    while (!quit && !stopRequested && now() - start < o.seconds) {
        if (!o.noDraw) {
            // Events are read after both swaps, so the first swap after a key press is the first
            // window's.
            if (second != None) gl.makeCurrent(dpy, surface, ctx);
            drawPicture(gl, o.width, o.height, false);
            if (o.noise) drawNoise(gl, o.width, o.height);
            // The time is read at draw time, so the stamp shows when this frame was drawn.
            if (o.clock) drawClock(gl, o.width, o.height, now());
            gl.swapBuffers(dpy, surface);
            if (second != None) {
                gl.makeCurrent(dpy, secondSurface, ctx);
                drawPicture(gl, o.width, o.height, true);
                gl.swapBuffers(dpy, secondSurface);
            }
            ++frames;
            // Adding 1 keeps the reports on a whole-second grid counted from start, however late a
            // given report is.
            if (o.progress && now() >= nextProgress) {
                nextProgress += 1;
                std::printf("%s: %ld frames\n", name, frames);
                std::fflush(stdout);
            }
        }
        // The ready line is printed once, after the first swap or, with --no-draw, on the first
        // pass.
        if (!announced) {
            announced = true;
            std::printf("%s: ready window 0x%lx pid %ld size %dx%d\n", name, win, pid, o.width, o.height);
            std::fflush(stdout);
        }

        for (;;) {
            // checkwindow drains only events for win that match the mask. next drains the whole
            // queue, so with --second-window a key press in either window counts.
            if (o.checkWindowEvents) {
                if (!XCheckWindowEvent(dpy, win, KeyPressMask | StructureNotifyMask | ExposureMask, &ev)) break;
            } else {
                if (!XPending(dpy)) break;
                XNextEvent(dpy, &ev);
            }
            // Expose, MapNotify, ConfigureNotify and every other non-key event are dropped.
            if (ev.type != KeyPress) continue;
            // Column 0 is the symbol without modifiers. Keys with no symbol there give NoSymbol,
            // which is why the spawn and recreate tests also check that their key is set.
            KeySym sym = XLookupKeysym(&ev.xkey, 0);
            if (sym == o.quitKey) {
                quit = true;
            } else if (o.spawnKey != NoSymbol && sym == o.spawnKey) {
                // runChild waits for the child, so the frame loop pauses until it ends.
                runChild(name, o.childExits);
            } else if (o.recreateKey != NoSymbol && sym == o.recreateKey) {
                recreate = true;
            }
        }
        // Only the quit key is acted on through XCB. Masking with 0x7f clears the bit X sets on
        // events sent with SendEvent. The keycode is translated through the Xlib display at group
        // 0, level 0, and each event XCB returns must be released with free.
        while (xcb_generic_event_t *got = xcb ? xcb_poll_for_event(xcb) : nullptr) {
            if ((got->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto *press = reinterpret_cast<xcb_key_press_event_t *>(got);
                if (XkbKeycodeToKeysym(dpy, press->detail, 0, 0) == o.quitKey) quit = true;
            }
            std::free(got);
        }
        // Only the first window is replaced. The context is unbound first, and its GLXWindow is
        // destroyed before the X window it wraps.
        if (recreate) {
            recreate = false;
            if (ctx) gl.makeCurrent(dpy, None, nullptr);
            if (config) gl.destroyWindow(dpy, surface);
            XDestroyWindow(dpy, win);
            win = openWindow(0);
            // The new window gets a new GLXWindow from the same config, or is used directly when
            // no FBConfig is in use.
            surface = config ? gl.createWindow(dpy, config, win, nullptr) : win;
            if (ctx && (!surface || !gl.makeCurrent(dpy, surface, ctx))) {
                std::fprintf(stderr, "%s: cannot bind the GL context to the new window\n", name);
                return 1;
            }
            std::printf("%s: new window 0x%lx\n", name, win);
            std::fflush(stdout);
        }

        // With --no-draw the loop still ticks every 10 ms so it keeps reading events. When drawing
        // with --fps 0, the loop never sleeps.
        if (period > 0 || o.noDraw) {
            next += o.noDraw ? 0.01 : period;
            // At 60 fps a 100 ms stall leaves next about 0.1 s behind, so roughly six frames run
            // without sleeping until the schedule catches up. A 0.5 s stall instead moves next to
            // now.
            double t = now();
            // Frames missed by a short stall are caught up, as game loops do; after a quarter of a
            // second the schedule starts afresh.
            if (next < t - 0.25) next = t;
            sleepUntil(next);
        }
    }

    // The run time is taken before teardown, so the report does not include it.
    double ran = now() - start;
    if (ctx) {
        // The context is unbound before it is destroyed.
        gl.makeCurrent(dpy, None, nullptr);
        gl.destroyContext(dpy, ctx);
    }
    if (config) {
        // The GLXWindows go before the X windows they were made for.
        gl.destroyWindow(dpy, surface);
        if (second != None) gl.destroyWindow(dpy, secondSurface);
    }
    if (second != None) XDestroyWindow(dpy, second);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    if (xcb) xcb_disconnect(xcb);
    // If several end conditions hold at once, the quit key is reported first, then a signal;
    // otherwise the time ran out.
    std::printf("%s: %ld frames in %.2f s, %s\n", name, frames, ran,
                quit            ? "quit key"
                : stopRequested ? "signal"
                                : "time is up");
    return 0;
}
