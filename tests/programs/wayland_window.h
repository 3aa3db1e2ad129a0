// A Wayland toplevel for the test programs: the connection, an xdg-shell window of a fixed size,
// and the keyboard (Escape asks to quit). The events are read without waiting, between frames.
#ifndef VORNA_TESTS_WAYLAND_WINDOW_H
#define VORNA_TESTS_WAYLAND_WINDOW_H

#include <wayland-client.h>

struct WaylandWindow {
    wl_display *display = nullptr;
    wl_surface *surface = nullptr;
    int width = 0, height = 0;
    bool quit = false;  // Escape pressed, or the compositor closed the window
    bool f9 = false;    // F9 pressed
    int f8 = 0;         // F8 presses the program read itself
};

// Connects to WAYLAND_DISPLAY and maps a toplevel titled `title`; exits with a message when the
// compositor lacks what it needs. A second call opens another window on a connection of its own,
// and the first one is no longer polled.
void openWaylandWindow(WaylandWindow *w, const char *title, int width, int height);
// Handles whatever events have arrived, without waiting for more.
void pollWaylandWindow(WaylandWindow *w);
// Lets go of the keyboard and takes a new one from the seat, as a program does when the seat's
// capabilities come and go; waits until the compositor has answered.
void retakeWaylandKeyboard(WaylandWindow *w);

#endif
