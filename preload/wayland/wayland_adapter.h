// The Wayland adapter: recording Wayland surfaces. The core is for X11 programs (it measures
// windows with XGetGeometry and takes Xlib from the program), and a Wayland program may have no
// Xlib at all, so this adapter runs the core's own recording (capture/recording.h) for a surface,
// with the core's settings read by the same rows (wayland_settings.h), its log lines, and the
// capture client loaded from beside this library as the core loads it. Everything here runs under
// the core lock unless it says not.
#ifndef VORNA_PRELOAD_WAYLAND_ADAPTER_H
#define VORNA_PRELOAD_WAYLAND_ADAPTER_H

#include <stdint.h>

#include "replay_buffer.h"

// Loads the capture client at the first call, and reads the settings again in a forked child,
// whose parent's recording is not its to go on with. False when there is no client.
bool waylandReady();

// A press of the hotkey for the Wayland side: starts a recording at the next surface drawn, or
// stops the one that runs.
void pressWayland();

// Whether a recording of a Wayland surface runs or waits for its first frame.
bool waylandRecords();

// The recording's surface (null: none); with a recording that waits for its surface, `surface`
// becomes it.
const void *waylandTarget(const void *surface);

// A frame of the recording's surface, of width x height pixels: the recording starts at it when
// it waits for its first frame, and captures it.
void captureWaylandFrame(uint32_t width, uint32_t height);

// The first surface drawn while it lives, `surface` when none was.
const void *firstWaylandSurface(const void *surface);

// At the first frame of the process, of `surface`: the replay buffer of it, when REPLAY asks.
void startWaylandReplayBuffer(uint32_t width, uint32_t height, BufferWindow named);

// INSETS as last read, for the replay buffer's frames; HOTKEY's name, for the keyboard.
const uint32_t *waylandInsets();
const char *waylandHotkey();

// `surface` goes away; safe without the core lock. A recording of it goes on with the next
// surface drawn.
void waylandSurfaceGone(const void *surface);

// The log level the settings files give this program, as last read; INFO before that. Safe from
// any thread (the capture client logs from its own).
uint64_t waylandLogLevel();

#endif
