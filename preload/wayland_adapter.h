// Recording programs that draw on Wayland. The core is for X11 programs (it measures windows with
// XGetGeometry and takes Xlib from the program), and a Wayland program may have no Xlib at all,
// so this part does for Wayland surfaces what the core does for X windows, with the same
// settings, the same log lines and the capture client's three calls: a press starts a recording
// at the next frame, of the surface drawn first after it, of its size less INSETS; one capture a
// frame; the next press stops it. The presses come from `vorna run --record` and the control link.
// With REPLAY set, the replay buffer is kept of the first surface drawn, as for X11 windows.
#ifndef VORNA_PRELOAD_WAYLAND_RECORDING_H
#define VORNA_PRELOAD_WAYLAND_RECORDING_H

#include <stdint.h>

#include "mark.h"

// A frame of `surface` (a handle that names it while it lives: an EGLSurface, a VkSurfaceKHR)
// of width x height pixels is about to be presented by `caller`. Returns the mark to draw into
// it once the frame was taken, as passWindowFrame does for X windows: on the recording's surface,
// or between recordings on the replay buffer's (or, with neither, on any).
Mark passWaylandFrame(const void *surface, uint32_t width, uint32_t height, const char *caller);

// `surface` goes away; a recording of it goes on with the next surface drawn.
void waylandSurfaceGone(const void *surface);

// Whether this process keeps a replay buffer of a Wayland surface (under the core lock).
bool waylandReplayBufferKept();

// Under the core lock: whether a recording of a Wayland surface runs or waits for its first frame.
bool waylandRecords();

// Under the core lock, for a press of the hotkey that reached the program through its X11 side
// (Xlib, an X11 window's frame): when waylandRecords(), the press stops that recording, as one
// recording per process has it, and true is returned.
bool waylandTakesPress();

// The log level the settings files give this program, as last read; INFO before that. Safe from
// any thread (the capture client logs from its own).
uint64_t waylandLogLevel();

#endif
