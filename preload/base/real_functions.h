// The functions our hooks stand in front of, and the helpers they need from the same libraries.
#ifndef VORNA_PRELOAD_REAL_FUNCTIONS_H
#define VORNA_PRELOAD_REAL_FUNCTIONS_H

// Every hook of hooks_*.def, then the helpers; the enumerators are the functions' own names.
#define HOOK(name) name,
#define HELPER(name) name,
enum class Real : int {
#include "hooks_glx.def"
#include "hooks_xlib.def"
#include "hooks_egl.def"
#include "hooks_wayland.def"
#include "helpers.def"
    Count
};
#undef HOOK
#undef HELPER

#define HOOK(name) +1
constexpr int hookedCount = 0
#include "hooks_glx.def"
#include "hooks_xlib.def"
#include "hooks_egl.def"
#include "hooks_wayland.def"
    ;
#undef HOOK

// Which API's table a hook comes from: glXGetProcAddress hands out the GLX hooks only,
// eglGetProcAddress the EGL ones.
enum class Api : int { Glx, Xlib, Egl, Wayland };
Api apiOf(Real which);

const char *realName(Real which);

// The hooked function whose name this is, or Real::Count for every other name.
Real hookedByName(const char *name);

// The real function: the one the program looked up first through our dlsym or
// glXGetProcAddress, else the next definition after this library. Null when there is none;
// the search is made once, lock-free.
void *realFunction(Real which);

// realFunction, and when there is none an ERROR line, once for each function: "NAME(): couldn't
// find the real one; CONSEQUENCE".
void *realFunctionOrSay(Real which, const char *consequence);

// A pointer the program's own lookup produced; the first one seen for a name is kept, and
// one of our own hooks never is.
void rememberReal(Real which, void *function);

// Our own hook for a hooked function, null for a helper or Real::Count.
void *hookOf(Real which);

// Whether `function` is one of the hooks this layer exports.
bool isOurHook(void *function);

#endif
