// The recording controller: every frame and every key press of the program comes here, whatever
// draws it (an X11 window through GLX, EGL or Vulkan; a Wayland surface through EGL or Vulkan).
// It owns what is one per process: the one lock, the press rule (which side a press goes to), the
// start and the stop, the recording's window, the replay buffer's start and the mark. The X11
// adapter (x11_adapter.h) drives the core for X windows; the Wayland adapter (wayland_adapter.h)
// records Wayland surfaces by the core's own recording code.
#ifndef VORNA_PRELOAD_CONTROLLER_H
#define VORNA_PRELOAD_CONTROLLER_H

#include "mark.h"
#include "real_functions.h"

#include <X11/Xlib.h>
#include <stdint.h>

// True on a thread that is inside the core (or loading it): our hooks then only forward, so
// the core, the client and FFmpeg get the real functions and never wait for a lock they hold.
bool insideCore();

// Loads the core at the first call. False when it is not loaded and never will be.
bool coreReady();

// Whether the core has been loaded; events before the first frame pass by.
bool coreLoaded();

// One event the program took from Xlib; dropped while the core is not loaded.
void passEvent(Display *display, XEvent *event);

// A frame of `drawable`, a window or a GLXWindow, is about to be presented by the hooked
// `swap`; the core and the recording target see the X window, and the mark is drawn into it.
void passFrame(Display *display, Drawable drawable, Real swap);

// A frame of the X window `window` (None: not recorded) is about to be presented by `caller`.
// Returns the mark to draw into it once the frame was taken; with `width` and `height`, a mark
// comes with the window's size.
Mark passWindowFrame(Display *display, Window window, const char *caller, uint32_t *width = nullptr,
                     uint32_t *height = nullptr);

// A frame of the Wayland `surface` (a handle that names it while it lives: an EGLSurface, a
// VkSurfaceKHR) of width x height pixels is about to be presented by `caller`. Returns the mark
// to draw into it once the frame was taken: on the recording's surface, or between recordings on
// the replay buffer's (or, with neither, on any).
Mark passWaylandFrame(const void *surface, uint32_t width, uint32_t height, const char *caller);

// Before `window` is destroyed; safe without the core lock: the recording and the replay buffer
// go on with the next window drawn.
void windowGone(Window window);

// `surface` goes away; safe without the core lock, as for windows.
void surfaceGone(const void *surface);

// Before `display` is closed; safe without the core lock.
void displayGone(Display *display);

#endif
