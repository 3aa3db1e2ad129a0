// A Wayland program's own keyboard events, for HOTKEY and REPLAY_HOTKEY. Wayland gives a program
// only its own keys, through the listener it adds to each wl_keyboard; the hook wraps that
// listener, hands every event on unchanged and first, and keeps the keymap and the key and
// modifier events for the next frame, which sends them to the recording server over the control
// link. The server names the keys (libxkbcommon) and answers a press of HOTKEY as it answers
// `vorna toggle`, and REPLAY_HOTKEY by saving the replay buffer.
#ifndef VORNA_PRELOAD_WAYLAND_KEYBOARD_H
#define VORNA_PRELOAD_WAYLAND_KEYBOARD_H

struct wl_proxy;

extern "C" int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data);

// Under the core lock, at a frame, once the control link is up: the keymap and the events since
// the last frame go to the server, each key event with `hotkey`, HOTKEY's name.
void sendWaylandKeys(const char *hotkey);

#endif
