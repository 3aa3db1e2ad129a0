// The listeners the wl_proxy_add_listener hook hands libwayland for keyboards: one for each
// listener of the program's, made the first time that listener is added and kept for the life of
// the process. Each starts with the handlers libwayland calls and ends with the program's
// listener, so a keyboard's proxy leads back to the program's listener by itself
// (wl_proxy_get_listener): nothing is kept per keyboard, a keyboard destroyed leaves nothing behind,
// and one made again where a freed one lay is wrapped like the first.
#ifndef VORNA_PRELOAD_WAYLAND_KEYBOARD_LISTENERS_H
#define VORNA_PRELOAD_WAYLAND_KEYBOARD_LISTENERS_H

using WaylandHandler = void (*)(void);

// wl_keyboard's events: keymap, enter, leave, key, modifiers, repeat_info.
constexpr int kKeyboardEvents = 6;

struct KeyboardListener {
    WaylandHandler handlers[kKeyboardEvents];  // what libwayland calls: its listener starts here
    WaylandHandler *program;
    KeyboardListener *next;
};

// The listener for keyboards the program gives `program`, the same one each time; a new one calls
// `handlers`. Null only when no memory is left. Lock-free.
KeyboardListener *keyboardListenerFor(WaylandHandler *program, const WaylandHandler *handlers);

// The program's listener behind `listener`, which keyboardListenerFor handed out.
inline WaylandHandler *programListenerOf(const void *listener) {
    return static_cast<const KeyboardListener *>(listener)->program;
}

#endif
