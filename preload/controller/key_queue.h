// Key presses that found the core busy, oldest first: an event thread never waits for the core
// lock (controller.cpp says why), so whoever holds it hands these on before letting go.
#ifndef VORNA_PRELOAD_KEY_QUEUE_H
#define VORNA_PRELOAD_KEY_QUEUE_H

#include <X11/Xlib.h>

// Without the core lock. False when the queue is full, which is said once.
bool queueKeyPress(Display *display, const XEvent *event);

// Under the core lock: the oldest press, taken off the queue.
bool nextQueuedKeyPress(Display **display, XEvent *event);

// One atomic load: every frame asks.
bool keyPressesQueued();

#endif
