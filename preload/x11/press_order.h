// Which presses of the hotkey reach the core. The core follows the press rule (capture/
// press_rule.h); before it, a press whose X time is older than the last one taken is dropped.
// Such a press comes late: the server's key watcher, stopped or slow, passes on a press after
// the program's Xlib calls delivered a newer one, and the core, which only compares against the
// last time, would take it for a new one and start a recording nobody asked for. The same goes
// for a copy of the last press taken when one of ours (`vorna toggle`) came between.
//
// X times are milliseconds in 32 bits that wrap after 49 days, so "older" is the sign of the
// difference. Synthetic presses are not ordered: ours (`vorna run --record`, `vorna toggle`) carry
// times of our own, and those a program or a tool sends with XSendEvent often CurrentTime (0).
#ifndef VORNA_PRELOAD_PRESS_ORDER_H
#define VORNA_PRELOAD_PRESS_ORDER_H

#include <X11/Xlib.h>
#include <stdint.h>

#include "capture/press_rule.h"

struct PressOrder {
    Time lastTaken = 0;  // as the core's own
    Time lastX = 0;      // the last X time taken
    bool sawX = false;
};

enum class PressFate {
    Other,  // not the hotkey, or a press the core has taken already: the core passes it by
    Late,   // older than the last press taken: it must not reach the core
    Taken,  // the core takes it: a recording starts or stops
};

inline PressFate judgePress(PressOrder &order, const XKeyEvent &press, KeyCode hotkeyCode) {
    const bool ordered = !press.send_event && press.time != CurrentTime;
    if (press.keycode == hotkeyCode && ordered && order.sawX) {
        // The last real press again, after one of ours was taken: the core, which remembers
        // only our press's time, would take it anew.
        const int32_t age = int32_t(uint32_t(press.time - order.lastX));
        if (age < 0 || (age == 0 && press.time != order.lastTaken)) return PressFate::Late;
    }
    if (!takeHotkeyPress(press, hotkeyCode, &order.lastTaken)) return PressFate::Other;
    if (ordered) {
        order.lastX = press.time;
        order.sawX = true;
    }
    return PressFate::Taken;
}

#endif
