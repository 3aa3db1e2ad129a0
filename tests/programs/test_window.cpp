/*
 * Gives each test program a stop flag that SIGINT and SIGTERM set, opens the X display only after
 * installing those handlers, and marks windows with WM_NAME and this process's id so they can be
 * found.
 */
#include "test_window.h"

#include <unistd.h>

#include <cstdio>

#include <X11/Xatom.h>

volatile sig_atomic_t stopRequested = 0;

namespace {
void onStopSignal(int) {
    stopRequested = 1;
}
}  // namespace

Display *openTestDisplay(const char *name) {
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) std::fprintf(stderr, "%s: cannot open display\n", name);
    return dpy;
}

void nameTestWindow(Display *dpy, Window window, const char *name) {
    XStoreName(dpy, window, name);
    // Xlib takes the data of a format-32 property as an array of long, so the process id is
    // widened to long before being passed.
    long pid = getpid();
    XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
}
