/*
 * Decides which hotkey presses reach the core and builds the presses made here. Every press is
 * judged against one shared PressOrder through judgePress. A Taken press clears the flag that
 * pressTakenElsewhere sets; while that flag is set, a repeat of the last taken press is Late. Key
 * codes come from the real XKeysymToKeycode, which mapHotkey calls once per display so that later
 * lookups find the mapping already fetched.
 */
#include "hotkey_presses.h"

#include "press_order.h"
#include "real_functions.h"

#include <string.h>

namespace {

using KeysymToKeycodeFunction = KeyCode (*)(Display *display, KeySym keysym);

PressOrder order;
// Set by pressTakenElsewhere and cleared by the next Taken press. While it is set, a hotkey press
// whose time equals order.lastTaken is a copy the core never saw.
bool lastTakenElsewhere = false;
Display *keyboardMapped = nullptr;
// Post-decremented by toggleTime: the first toggle gets 0xffffffff, the next 0xfffffffe, moving
// away from real X times as they climb.
Time nextToggleTime = 0xffffffffu;

KeysymToKeycodeFunction toKeycode() {
    return reinterpret_cast<KeysymToKeycodeFunction>(realFunction(Real::XKeysymToKeycode));
}

}  // namespace

void mapHotkey(Display *display, KeySym hotkey) {
    // XKeysymToKeycode fetches the keyboard mapping at its first use, under the display lock.
    // Fetched here, on the drawing thread, a press handed on later needs no lock of Xlib's.
    if (keyboardMapped == display) return;
    if (KeysymToKeycodeFunction lookUp = toKeycode()) lookUp(display, hotkey);
    keyboardMapped = display;
}

PressFate admitPress(Display *display, const XKeyEvent &press, KeySym hotkey) {
    KeysymToKeycodeFunction lookUp = toKeycode();
    if (!lookUp) return PressFate::Other;
    const KeyCode hotkeyCode = lookUp(display, hotkey);
    const PressFate fate = judgePress(order, press, hotkeyCode);
    if (fate == PressFate::Taken) {
        lastTakenElsewhere = false;
    } else if (lastTakenElsewhere && press.keycode == hotkeyCode && press.time == order.lastTaken) {
        return PressFate::Late;
    }
    return fate;
}

void pressTakenElsewhere() {
    lastTakenElsewhere = true;
}

bool makeHotkeyPress(Display *display, KeySym hotkey, Time time, bool synthetic, XEvent *event, const char **why) {
    KeysymToKeycodeFunction lookUp = toKeycode();
    const KeyCode keycode = lookUp ? lookUp(display, hotkey) : 0;
    if (keycode == 0) {
        *why = lookUp ? "it has no key code" : "XKeysymToKeycode not found";
        return false;
    }
    memset(event, 0, sizeof *event);
    event->xkey.type = KeyPress;
    event->xkey.send_event = synthetic;
    event->xkey.display = display;
    event->xkey.keycode = keycode;
    event->xkey.time = time;
    event->xkey.same_screen = True;
    return true;
}

Time toggleTime() {
    return nextToggleTime--;
}
