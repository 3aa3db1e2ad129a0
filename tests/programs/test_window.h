// What the test programs share around their drawing: stopping on a signal, the display, and
// windows that vorna-xkey and the end-to-end suite find by name or process id.
#pragma once

#include <signal.h>

#include <X11/Xlib.h>

// Set by SIGINT and SIGTERM once openTestDisplay has run; the drawing loop ends at the next turn.
extern volatile sig_atomic_t stopRequested;

// Installs the signal handlers and opens DISPLAY; null after one line on stderr naming `name`.
Display *openTestDisplay(const char *name);

// WM_NAME and _NET_WM_PID (this process) on `window`.
void nameTestWindow(Display *dpy, Window window, const char *name);
