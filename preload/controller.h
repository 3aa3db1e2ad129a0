// Every call into the core goes through here: one lock, and a guard against coming back in.
#ifndef VORNA_PRELOAD_CORE_CALLS_H
#define VORNA_PRELOAD_CORE_CALLS_H

#include "control_link.h"
#include "mark.h"
#include "real_functions.h"

#include <X11/Xlib.h>

// True on a thread that is inside the core (or loading it): our hooks then only forward, so
// the core, the client and FFmpeg get the real functions and never wait for a lock they hold.
bool insideCore();

// Loads the core at the first call. False when it is not loaded and never will be.
bool coreReady();

// Whether the core has been loaded; events before the first frame pass by.
bool coreLoaded();

// Before `window` is destroyed; safe without the core lock: the recording and the replay buffer
// go on with the next window drawn.
void windowGone(Window window);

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

// Before `display` is closed; safe without the core lock.
void displayGone(Display *display);

// Under the core lock, at a Wayland surface's frame: hands the core a press the server sent when
// it is the X11 side's, because the core records (or waits to) or the key watcher named an X
// window. False when it is the Wayland side's to take.
bool coreTakesLinkPress(const LinkPress &press);

// Runs `body(context)` under the core lock, as a frame's call into the core runs (the Wayland
// recording's frames, which have no core).
void runUnderCoreLock(void (*body)(void *context), void *context);

#endif
