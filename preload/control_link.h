// The program's control link to the recording server of its `vorna run`: what `vorna status`
// shows of it, and the presses `vorna toggle` (and the server's key watcher) send it.
#ifndef VORNA_PRELOAD_CONTROL_LINK_H
#define VORNA_PRELOAD_CONTROL_LINK_H

#include <X11/Xlib.h>
#include <stddef.h>

// Runs under the core lock at every frame of `window`: links up at the first (only when
// VORNA_SERVER names a server), tells the server of a new window, and takes in what it sent
// without waiting. True with `*time` set for each press of the hotkey the server asked for: the
// X server's time of a press seen by the key watcher, or a time of our own for a toggle; and
// `*recorded` set to the window the key went to, or None for a toggle. `display` is null for a
// Wayland program.
bool controlLinkPress(Display *display, Window window, KeySym hotkey, Time *time, Window *recorded);

// Sends one record on the link (with the descriptor `fd`, unless it is -1) without waiting.
// False when it could not go now: no link, or its queue is full.
bool controlLinkSend(const void *record, size_t size, int fd);

#endif
