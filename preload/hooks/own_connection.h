// An X connection of Vorna's own, for programs whose frames name no Xlib connection: EGL's
// default display and Vulkan's XCB surfaces. Used only under the core lock.
#ifndef VORNA_PRELOAD_OWN_CONNECTION_H
#define VORNA_PRELOAD_OWN_CONNECTION_H

#include <X11/Xlib.h>

// Opened at the first call through the program's Xlib, to DISPLAY; null when it could not be.
// With `loadXlib`, a program that has no Xlib loaded (one drawing through XCB alone) gets the
// system's, made global so that the core finds it too.
Display *ownConnection(bool loadXlib);

#endif
