// Presses of the hotkey on their way to the core: which of them reach it (press_order.h), and the
// presses made here for `vorna run --record` and
// `vorna toggle`. Everything here runs under the core lock.
#ifndef VORNA_PRELOAD_HOTKEY_PRESSES_H
#define VORNA_PRELOAD_HOTKEY_PRESSES_H

#include <X11/Xlib.h>

#include "press_order.h"

// At every frame, on the drawing thread: looks the hotkey's key code up on `display` once.
void mapHotkey(Display *display, KeySym hotkey);

// Before the core sees `press`: a Late one must not reach it, a Taken one starts or stops its
// recording (with no XKeysymToKeycode to judge by, every press is Other).
PressFate admitPress(Display *display, const XKeyEvent &press, KeySym hotkey);

// The press just Taken went to the Wayland side instead of the core (wayland_adapter.h), which
// so never saw its time: copies of it (XPeekEvent then XNextEvent, the key watcher's) are Late.
void pressTakenElsewhere();

// A press of `hotkey` at `time`: an X time, or one of ours for a `synthetic` press. False, with
// `*why`, when the key code cannot be looked up.
bool makeHotkeyPress(Display *display, KeySym hotkey, Time time, bool synthetic, XEvent *event, const char **why);

// A time for a toggle, which comes with no X time. The core takes a press whose time differs from
// the last one's, and real presses climb from the X server's start, so ours count down from the
// top of the 32-bit range X times wrap in.
Time toggleTime();

#endif
