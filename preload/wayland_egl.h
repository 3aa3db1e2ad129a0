// EGL displays on Wayland, and their frames, which go to the Wayland recording instead of the core.
#ifndef VORNA_PRELOAD_WAYLAND_EGL_H
#define VORNA_PRELOAD_WAYLAND_EGL_H

#include <EGL/egl.h>

// Called with every display the program gets: `platform` is the platform it named, or 0 for
// eglGetDisplay, whose `native` may be a wl_display. True when `made` is on Wayland (it is then
// remembered, and never taken for an X11 display).
bool noteWaylandEglDisplay(EGLDisplay made, EGLenum platform, void *native);
void forgetWaylandEglDisplay(EGLDisplay display);

// True when `display` is on Wayland: the frame, if any, went to the Wayland recording.
bool waylandEglFrame(EGLDisplay display, EGLSurface surface, const char *caller);

#endif
