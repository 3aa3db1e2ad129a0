// `vorna run --record`: a recording that starts at the program's first frame.
#ifndef VORNA_PRELOAD_START_PRESS_H
#define VORNA_PRELOAD_START_PRESS_H

#include <X11/Xlib.h>

// The press's time: new to the core, whose last taken time starts at 0, and older than any real
// press, so a real F8 later still counts and stops the recording.
constexpr Time kStartPressTime = 1;

// Whether this process was asked to record from its first frame (VORNA_RECORD_AT_START=1).
bool recordAtStart();

// Under the core lock, at every frame: true at the first frame of a process asked to record.
bool startPressDue();

// The press could not be made; said once.
void sayNoStartPress(const char *caller, const char *why);

#endif
