// Where the real functions come from.
//
// A program linked against libGL and libX11 has them in the global scope, after us: RTLD_NEXT
// finds them. A program that opens libGL or libX11 itself with RTLD_LOCAL (SDL2 does) keeps
// them out of the global scope; it can only reach them through dlsym or glXGetProcAddress, so
// our hooks of those remember what the program's own lookup found before handing back ours.
//
// glXGetCurrentDrawable, XKeysymToKeycode, wl_proxy_get_class and wl_proxy_get_listener are not
// hooked, but with a private libGL/libX11/libwayland-client they are as hidden as the rest. They
// are taken from the library that holds a real function we already have: dladdr names it, and
// dlopen with RTLD_NOLOAD hands out a handle to it without loading anything. Xlib is also asked
// for by its soname, for a key look-up before the program took any event.
#include "real_functions.h"

#include "log_line.h"
#include "real_dlsym.h"

#include <dlfcn.h>
#include <string.h>

#include <atomic>

namespace {

#define HOOK(name) #name,
#define HELPER(name) #name,
const char *const realNames[] = {
#include "hooks_glx.def"
#include "hooks_xlib.def"
#include "hooks_egl.def"
#include "hooks_wayland.def"
#include "helpers.def"
};
#undef HOOK
#undef HELPER
static_assert(sizeof(realNames) / sizeof(realNames[0]) == static_cast<int>(Real::Count), "one name per real function");

// Marks a name that was looked for and not found, so a missing function costs one search.
char missingMark;
void *const missing = &missingMark;

std::atomic<void *> slots[static_cast<int>(Real::Count)];
std::atomic<bool> missingSaid[static_cast<int>(Real::Count)];

void *fromLibraryOf(void *known, const char *name) {
    Dl_info info;
    if (!known || !dladdr(known, &info) || !info.dli_fname) return nullptr;
    void *library = dlopen(info.dli_fname[0] ? info.dli_fname : nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return nullptr;
    DlsymFunction lookup = realDlsym();
    void *found = lookup ? lookup(library, name) : nullptr;
    dlclose(library);
    return found;
}

void *search(Real which) {
    DlsymFunction lookup = realDlsym();
    if (!lookup) return nullptr;
    void *found = lookup(RTLD_NEXT, realName(which));
    if (found) return found;
    if (which == Real::glXGetCurrentDrawable) return fromLibraryOf(realFunction(Real::glXSwapBuffers), realName(which));
    if (which == Real::eglGetCurrentSurface) return fromLibraryOf(realFunction(Real::eglSwapBuffers), realName(which));
    if (which == Real::wl_proxy_get_class || which == Real::wl_proxy_get_listener)
        return fromLibraryOf(realFunction(Real::wl_proxy_add_listener), realName(which));
    // Mesa's GLX driver is opened with RTLD_LOCAL, and libXext with it: out of RTLD_NEXT's reach.
    // Whoever called XShmPutImage has it loaded.
    if (which == Real::XShmPutImage) {
        if (void *xext = dlopen("libXext.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            found = lookup(xext, realName(which));
            dlclose(xext);
        }
        return found;
    }
    if (which == Real::XKeysymToKeycode || which == Real::XOpenDisplay) {
        for (int i = static_cast<int>(Real::XNextEvent); i <= static_cast<int>(Real::XPeekIfEvent) && !found; ++i) {
            void *known = slots[i].load(std::memory_order_acquire);
            if (known != missing) found = fromLibraryOf(known, realName(which));
        }
        if (!found) {
            if (void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
                found = lookup(xlib, realName(which));
                dlclose(xlib);
            }
        }
    }
    return found;
}

}  // namespace

const char *realName(Real which) {
    return realNames[static_cast<int>(which)];
}

Real hookedByName(const char *name) {
    if (!name || (name[0] != 'X' && name[0] != 'g' && name[0] != 'e' && name[0] != 'w')) return Real::Count;
    for (int i = 0; i < hookedCount; ++i)
        if (strcmp(name, realNames[i]) == 0) return static_cast<Real>(i);
    return Real::Count;
}

void *realFunction(Real which) {
    std::atomic<void *> &slot = slots[static_cast<int>(which)];
    void *function = slot.load(std::memory_order_acquire);
    if (function) return function == missing ? nullptr : function;
    function = search(which);
    void *expected = nullptr;
    if (slot.compare_exchange_strong(expected, function ? function : missing, std::memory_order_acq_rel))
        return function;
    return expected == missing ? nullptr : expected;
}

void *realFunctionOrSay(Real which, const char *consequence) {
    void *function = realFunction(which);
    if (!function)
        reportOnce(missingSaid[static_cast<int>(which)], "%s(): couldn't find the real one; %s\n", realName(which),
                   consequence);
    return function;
}

void rememberReal(Real which, void *function) {
    if (!function || isOurHook(function)) return;
    std::atomic<void *> &slot = slots[static_cast<int>(which)];
    void *expected = slot.load(std::memory_order_acquire);
    while ((expected == nullptr || expected == missing) &&
           !slot.compare_exchange_weak(expected, function, std::memory_order_acq_rel)) {}
}
