// EGL displays and window surfaces, and the X connection and window behind each.
#ifndef VORNA_PRELOAD_EGL_SURFACES_H
#define VORNA_PRELOAD_EGL_SURFACES_H

#include <EGL/egl.h>
#include <X11/Xlib.h>

constexpr int eglDisplayCapacity = 16;
constexpr int eglSurfaceCapacity = 64;

// After eglGetDisplay or eglGetPlatformDisplay(EXT) gave `egl` for the X connection `x` (null
// when there is none to use: its surfaces are then known but not recorded). False when the table
// is full.
bool rememberEglDisplay(EGLDisplay egl, Display *x);

// Whether `egl` is a display of the X11 platform we were told of, with or without a connection.
bool isX11EglDisplay(EGLDisplay egl);

// After a window surface of a known display was made for `window`. False when the table is full.
bool rememberEglSurface(EGLDisplay egl, EGLSurface surface, Window window);

// Before eglDestroySurface; eglTerminate forgets every surface of its display.
void forgetEglSurface(EGLDisplay egl, EGLSurface surface);
void forgetEglSurfaces(EGLDisplay egl);

// The X connection and window a frame of `surface` shows; false for a surface that is not a
// known window surface (a pbuffer, a pixmap, one of a display on another platform).
bool eglWindowOf(EGLDisplay egl, EGLSurface surface, Display **x, Window *window);

#endif
