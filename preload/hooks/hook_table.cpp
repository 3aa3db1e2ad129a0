// Our hooks by their Real, built from the same tables as the enum, so dlsym and the
// GetProcAddress calls hand out whatever the tables list.
#include "real_functions.h"

#define GLX_GLXEXT_PROTOTYPES
#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "wayland_keyboard.h"

namespace {

#define HOOK(name) reinterpret_cast<void *>(&name),
void *const hooks[] = {
#include "hooks_glx.def"
#include "hooks_xlib.def"
#include "hooks_egl.def"
#include "hooks_wayland.def"
};
#undef HOOK
static_assert(sizeof(hooks) / sizeof(hooks[0]) == hookedCount, "one hook per hooked name");

#define HOOK(name) Api::Glx,
const Api apis[] = {
#include "hooks_glx.def"
#undef HOOK
#define HOOK(name) Api::Xlib,
#include "hooks_xlib.def"
#undef HOOK
#define HOOK(name) Api::Egl,
#include "hooks_egl.def"
#undef HOOK
#define HOOK(name) Api::Wayland,
#include "hooks_wayland.def"
#undef HOOK
};

}  // namespace

Api apiOf(Real which) {
    return apis[static_cast<int>(which)];
}

void *hookOf(Real which) {
    const int index = static_cast<int>(which);
    return index >= 0 && index < hookedCount ? hooks[index] : nullptr;
}

bool isOurHook(void *function) {
    for (void *hook : hooks)
        if (hook == function) return true;
    return false;
}
