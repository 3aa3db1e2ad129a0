// The press rule, which the core and the preload layer both follow: a key press is a press of the
// hotkey when its key code is the hotkey's as X maps it now (a reload can change HOTKEY; any
// modifiers may be held) and its time stamp is not that of the last one taken, because a program
// that peeks an event and then takes it hands the same press over twice. `last` starts at 0.
#ifndef VORNA_CAPTURE_PRESS_RULE_H
#define VORNA_CAPTURE_PRESS_RULE_H

#include <X11/Xlib.h>

inline bool takeHotkeyPress(const XKeyEvent &press, KeyCode hotkeyCode, Time *last) {
    if (press.keycode != hotkeyCode || press.time == *last) return false;
    *last = press.time;
    return true;
}

#endif
