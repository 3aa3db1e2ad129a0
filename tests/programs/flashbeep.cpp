// vorna-flashbeep: a window that is black but white for 100 ms every --period seconds, and a
// beep played through the sound server as the first white frame is swapped. The
// sound tests judge a recording by how far each beep lies from its white frame.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <semaphore.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSize = 160;

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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

    // A short target length and a prebuffer of 10 ms: the beep sounds as soon as it is written,
    // not after a default buffer's worth of latency.
    const pa_sample_spec format = {PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = kRate * 4 / 5;
    attr.prebuf = kRate * 4 / 100;
    pa_simple *sound = nullptr;
    if (!silent) {
        int error = 0;
        sound = pa_simple_new(nullptr, "vorna-flashbeep", PA_STREAM_PLAYBACK, nullptr, "beeps", &format, nullptr, &attr,
                              &error);
        if (!sound) std::fprintf(stderr, "vorna-flashbeep: no sound: %s\n", pa_strerror(error));
    }
    std::vector<int16_t> beep(kRate / 10 * 2);
    for (size_t i = 0; i < beep.size() / 2; ++i)
        beep[2 * i] = beep[2 * i + 1] = int16_t(20000 * std::sin(2 * M_PI * 1000 * double(i) / kRate));
    // pa_simple_write blocks while the stream's buffer is full: a thread of its own writes, so
    // that a slow sound server never holds the frames back, as in a game.
    sem_t beeps;
    sem_init(&beeps, 0, 0);
    bool done = false;
    std::thread player([&] {
        for (;;) {
            sem_wait(&beeps);
            if (done) return;
            int error = 0;
            pa_simple_write(sound, beep.data(), beep.size() * sizeof beep[0], &error);
        }
    });

    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::fprintf(stderr, "vorna-flashbeep: no display\n"), 1;
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
    XVisualInfo *visual = glXChooseVisual(dpy, DefaultScreen(dpy), attributes);
    if (!visual) return std::fprintf(stderr, "vorna-flashbeep: no GLX visual\n"), 1;
    XSetWindowAttributes wa{};
    wa.colormap = XCreateColormap(dpy, RootWindow(dpy, visual->screen), visual->visual, AllocNone);
    wa.event_mask = KeyPressMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, visual->screen), 0, 0, kSize, kSize, 0, visual->depth, InputOutput,
                               visual->visual, CWColormap | CWEventMask, &wa);
    XStoreName(dpy, win, "vorna-flashbeep");
    long pid = getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    XMapWindow(dpy, win);
    GLXContext ctx = glXCreateContext(dpy, visual, nullptr, True);
    glXMakeCurrent(dpy, win, ctx);

    const double start = now();
    double nextFrame = start, nextFlash = start + period, flashEnd = 0;
    bool announced = false, quit = false;
    while (!quit && now() - start < seconds) {
        const double t = now();
        const bool begins = t >= nextFlash;
        if (begins) {
            flashEnd = t + 0.1;
            nextFlash += period;
        }
        const float level = t < flashEnd ? 1.f : 0.f;
        glClearColor(level, level, level, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        glXSwapBuffers(dpy, win);
        if (begins && sound) sem_post(&beeps);
        if (!announced) {
            announced = true;
            std::printf("vorna-flashbeep: ready window 0x%lx pid %ld size %dx%d\n", win, pid, kSize, kSize);
            std::fflush(stdout);
        }
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_Escape) quit = true;
        }
        nextFrame += 1.0 / fps;
        const double wait = nextFrame - now();
        if (wait > 0)
            usleep(useconds_t(wait * 1e6));
        else
            nextFrame = now();
    }
    done = true;
    sem_post(&beeps);
    player.join();
    if (sound) pa_simple_free(sound);
    glXMakeCurrent(dpy, None, nullptr);
    glXDestroyContext(dpy, ctx);
    XCloseDisplay(dpy);
    return 0;
}
