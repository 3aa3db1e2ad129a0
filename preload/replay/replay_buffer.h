// REPLAY: the program's replay buffer, a capture client of the layer's own that takes every frame
// of the program's first window (an X11 window's or a Wayland surface's) from its first frame on,
// with no key pressed. The controller decides at the first frame of each process and hands the
// buffer the frames of its window; everything here runs under the core lock unless it says not.
#ifndef VORNA_PRELOAD_REPLAY_BUFFER_H
#define VORNA_PRELOAD_REPLAY_BUFFER_H

#include <stdint.h>

#include "mivo.h"

// A window as the buffer keeps to it: its kind and a handle that names it while it lives (an X
// window, an EGLSurface, a VkSurfaceKHR).
struct BufferWindow {
    int kind;
    uintptr_t handle;
};

// The capture client's calls and where WARN lines go, as the window's side has them.
struct BufferCalls {
    MivoClient *(*create)(const CaptureParams *params);
    int (*capture)(MivoClient *client, uint32_t x, uint32_t y);
    void (*warn)(const char *line);
};

// True once in each process: at its first frame, the buffer is to be decided.
bool replayUndecided();

// Whether REPLAY asks for a buffer, read afresh; a bad value is said through `warn` only when it
// leaves the buffer off (with a buffer, the client reads the key again and says it then).
bool replayWanted(void (*warn)(const char *line));

// Starts the buffer of `window`, of `width` x `height` cut by `insets` as a recording is and
// with `params`' scale, rate and output; when INSETS leave nothing, it says so and keeps none.
void startReplayBuffer(BufferWindow window, uint32_t width, uint32_t height, const uint32_t insets[4],
                       CaptureParams params, const BufferCalls &calls);

// A frame of `window`: handed to the buffer when it is the buffer's (or takes the place of one
// gone). `insets` place the area as for a recording.
void feedReplay(BufferWindow window, const uint32_t insets[4]);

// Whether this process keeps a buffer. Without `vorna run`, the buffer's server is then the one at
// this process's socket.
bool replayBufferKept();

// The window of `kind` the buffer keeps to; 0 when it keeps to none of that kind.
uintptr_t replayWindowOf(int kind);

// Before `window` goes; safe without the core lock. The next window drawn takes its place, as for
// a recording.
void forgetReplayWindow(BufferWindow window);

#endif
