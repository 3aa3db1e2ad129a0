// REPLAY: the program's replay buffer, a capture client of the layer's own that takes every
// frame of the program's first window from its first frame on, with no key pressed.
#ifndef VORNA_PRELOAD_REPLAY_BUFFER_H
#define VORNA_PRELOAD_REPLAY_BUFFER_H

#include "core_loader.h"

// Whether REPLAY asks for a buffer, read afresh; a bad value is said through `warn` only when it
// leaves the buffer off (with a buffer, the client reads the key again and says it then).
bool replayWanted(void (*warn)(const char *line));

// The buffer's capture client for a surface of `width` x `height`, cut by `insets` as a recording
// is and with `params`' scale, rate and output: null, said through `warn`, when INSETS leave
// nothing of it.
MivoClient *makeReplayBuffer(uint32_t width, uint32_t height, const uint32_t insets[4], CaptureParams params,
                             MivoClient *(*create)(const CaptureParams *), void (*warn)(const char *line));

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
