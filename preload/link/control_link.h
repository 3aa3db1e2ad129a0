// The program's control link to the recording server of its `vorna run`: what `vorna status`
// shows of it, and the presses `vorna toggle` (and the server's key watcher) send it.
#ifndef VORNA_PRELOAD_CONTROL_LINK_H
#define VORNA_PRELOAD_CONTROL_LINK_H

#include <X11/Xlib.h>
#include <stddef.h>
#include <stdint.h>

// A press of the hotkey the server asks for: one the key watcher saw, at its X time, naming the
// window the key went to; or a toggle, with neither (0 and None).
struct LinkPress {
    Time xTime;
    Window recorded;
};

// Runs under the core lock at every frame of `window`: links up at the first (only when
// VORNA_SERVER names a server), tells the server of a new window, and takes in what it sent
// without waiting. True with `*press` set for each press the server asked for.
// `display` is null for a Wayland program, which registers no X window: `window` only tells its
// registration apart here.
bool controlLinkPress(Display *display, Window window, KeySym hotkey, LinkPress *press);

// Under the core lock, at a frame of a Wayland program's surface: tells the server the size
// `vorna status` shows, when it is not what the server was last told on this link.
void controlLinkSurfaceSize(uint32_t width, uint32_t height);

// Which link this process has: a number that changes whenever a new one is made (a forked
// child makes its own), for what each link must be sent once. Under the core lock.
unsigned controlLinkNumber();

// Sends one record on the link (with the descriptor `fd`, unless it is -1) without waiting.
// False when it could not go now: no link, or its queue is full.
bool controlLinkSend(const void *record, size_t size, int fd);

#endif
