// What kind of display a program handed to plain eglGetDisplay, which names no platform.
#ifndef VORNA_PRELOAD_NATIVE_DISPLAY_H
#define VORNA_PRELOAD_NATIVE_DISPLAY_H

enum class NativeDisplay { Xlib, Wayland, Other };

// `native` is the pointer the program passed; null is EGL_DEFAULT_DISPLAY.
NativeDisplay nativeDisplayKind(void *native);

#endif
