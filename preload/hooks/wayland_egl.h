// EGL displays on Wayland, and their frames, which go to the Wayland recording instead of the core.
#ifndef VORNA_PRELOAD_WAYLAND_EGL_H
#define VORNA_PRELOAD_WAYLAND_EGL_H

#include <EGL/egl.h>

#include "real_functions.h"

// `made` is a display on Wayland: its frames go to the Wayland recording.
void rememberWaylandEglDisplay(EGLDisplay made);
void forgetWaylandEglDisplay(EGLDisplay display);

// True when `display` is on Wayland: the frame, if any, went to the Wayland recording, and the
// mark went into it, placed by the surface's own size.
bool waylandEglFrame(EGLDisplay display, EGLSurface surface, Real swap);

#endif
