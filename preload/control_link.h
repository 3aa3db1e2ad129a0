// The program's control link to the recording server of its `vorna run`: what `vorna status`
// shows of it, and the presses `vorna toggle` (and the server's key watcher) send it.
#ifndef VORNA_PRELOAD_CONTROL_LINK_H
#define VORNA_PRELOAD_CONTROL_LINK_H

#include <X11/Xlib.h>

// A press of the hotkey the server asks for: one the key watcher saw, at its X time, naming the
// window the key went to; or a toggle, with neither (0 and None).
struct LinkPress {
    Time xTime;
    Window recorded;
};

// Runs under the core lock at every frame of `window`: links up at the first (only when
// VORNA_SERVER names a server), tells the server of a new window, and takes in what it sent
// without waiting. True with `*press` set for each press the server asked for.
bool controlLinkPress(Display *display, Window window, KeySym hotkey, LinkPress *press);

#endif
