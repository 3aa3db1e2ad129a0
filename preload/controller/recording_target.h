// One drawable per recording: the first one swapped after a hotkey press.
#ifndef VORNA_PRELOAD_RECORDING_TARGET_H
#define VORNA_PRELOAD_RECORDING_TARGET_H

#include <X11/Xlib.h>

// Both run under the core lock, next to the core's own calls.

// A press the core takes (hotkey_presses.h) makes `recorded` the target, or with None the next
// swapped drawable.
void targetNamedBy(Drawable recorded);

// Whether a frame of `drawable` may reach the core; the first drawable asked about after a
// press becomes the target, or the one the press named once it shows a frame. A named one that
// shows none while others show 16 gives way to the next.
bool isTarget(Drawable drawable);

// Before `window` is destroyed; safe without the core lock. When it is the target, the next
// drawable asked about takes its place: a program that makes its window anew (many do to change
// the video mode) goes on being recorded.
void forgetTarget(Drawable window);

#endif
