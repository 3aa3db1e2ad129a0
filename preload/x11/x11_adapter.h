// The X11 adapter: what the controller asks of the core (libvorna.so), which records X windows
// itself. Everything here runs under the core lock.
#ifndef VORNA_PRELOAD_X11_ADAPTER_H
#define VORNA_PRELOAD_X11_ADAPTER_H

#include <X11/Xlib.h>
#include <stdint.h>

#include "press_order.h"
#include "replay_buffer.h"

// Loads the core at the first call. False when it is not loaded and never will be.
bool loadX11Core();

// HOTKEY as the core read it last.
KeySym x11Hotkey();

// Before the core sees `press`: Late ones must not reach it, a Taken one starts or stops its
// recording.
PressFate admitX11Press(Display *display, const XKeyEvent &press);

// Hands the core one event; a press among them was admitted first.
void handToCore(Display *display, XEvent *event);

// A press of HOTKEY at `time` for the core; false, with `*why`, when it has no key code.
bool makeX11Press(Display *display, Time time, bool synthetic, XEvent *press, const char **why);

// A frame of the recording's window: the core captures it, or starts its recording at it when
// `startWaits`. False when that start made no recording client (the window could not be
// measured, INSETS leave nothing of it, or mivoClientCreate failed): the capture client is asked.
bool captureX11Frame(Display *display, Window window, bool startWaits);

// At the first frame of the process, of `window`: the replay buffer of it, when REPLAY asks.
void startX11ReplayBuffer(Display *display, Window window, BufferWindow named);

// INSETS as the core read them last, for the replay buffer's frames.
const uint32_t *x11Insets();

#endif
