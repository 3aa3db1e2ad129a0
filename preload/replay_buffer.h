// REPLAY: the program's replay buffer, a capture client of the layer's own that takes every
// frame of the program's first window from its first frame on, with no key pressed.
#ifndef VORNA_PRELOAD_REPLAY_BUFFER_H
#define VORNA_PRELOAD_REPLAY_BUFFER_H

#include "core_loader.h"

// Under the core lock, at every frame of `window`, before the core's own capture: the first
// frame decides (REPLAY read, the client made), later frames of that window are handed to it.
void feedReplay(const CoreEntries &core, Display *display, Window window);

// Before `window` is destroyed; safe without the core lock. When the buffer takes its frames,
// the next window drawn takes its place, as for a recording.
void forgetReplayWindow(Window window);

// Under the core lock: whether this process keeps a buffer. Without `vorna run`, the buffer's
// server is then the one at this process's socket.
bool replayBufferKept();

// Under the core lock: whether this process keeps a buffer of an X11 window. A process keeps one
// buffer, of the first window it draws, an X11 window's or a Wayland surface's.
bool x11ReplayBufferKept();

#endif
