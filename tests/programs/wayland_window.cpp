/*
 * Opens a Wayland connection, binds the compositor, xdg_wm_base and the first seat offered, maps a
 * fixed-size toplevel and turns keyboard input into flags on the caller's WaylandWindow. Every
 * listener is registered with null user data, so all callbacks read and write the single file-wide
 * Globals record, including its pointer to the window whose flags they set. openWaylandWindow must
 * run before pollWaylandWindow or retakeWaylandKeyboard, and it returns only after the first
 * configure has been acknowledged. Key codes become keysyms through whatever keymap the compositor
 * sent last.
 */
#include "wayland_window.h"

#include <poll.h>
#include <sys/mman.h>
#include <xkbcommon/xkbcommon.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "xdg-shell-client-protocol.h"

namespace {

// Shared state for every callback; keymap and keys are always replaced together, so the state
// never outlives the map it was built from.
struct Globals {
    wl_compositor *compositor = nullptr;
    xdg_wm_base *shell = nullptr;
    wl_seat *seat = nullptr;
    wl_keyboard *keyboard = nullptr;
    xdg_surface *xdgSurface = nullptr;
    xdg_toplevel *toplevel = nullptr;
    bool configured = false;
    WaylandWindow *window = nullptr;
    xkb_context *xkb = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *keys = nullptr;
} globals;

void fail(const char *what) {
    std::fprintf(stderr, "wayland window: %s\n", what);
    std::exit(1);
}

// Key codes mean nothing without the keymap: wtype, for one, sends a keymap of its own in which
// code 1 (Escape on a PC keyboard) is whatever key it types.
void keymap(void *, wl_keyboard *, uint32_t format, int fd, uint32_t size) {
    // Only XKB v1 keymaps are mapped; any other format leaves text as MAP_FAILED, so the fd is
    // still closed and the current keymap stays.
    void *text =
        format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (text == MAP_FAILED) return;
    // The context is made on the first keymap and reused for every later one.
    if (!globals.xkb) globals.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap *map = xkb_keymap_new_from_string(globals.xkb, static_cast<const char *>(text),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (!map) return;
    // The old state and keymap are dropped only after the new map has compiled, so a keymap that
    // fails to compile leaves the previous one working.
    xkb_state_unref(globals.keys);
    xkb_keymap_unref(globals.keymap);
    globals.keymap = map;
    globals.keys = xkb_state_new(map);
}
void enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    if (!globals.keys || state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
    // Wayland sends evdev codes and xkb keycodes are 8 higher: evdev code 1 is looked up as
    // keycode 9.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(globals.keys, key + 8);
    if (sym == XKB_KEY_Escape) globals.window->quit = true;
    if (sym == XKB_KEY_F9) globals.window->f9 = true;
    // F9 only latches true, while F8 counts presses so the program can tell how many it has not
    // yet read.
    if (sym == XKB_KEY_F8) ++globals.window->f8;
}
void modifiers(void *, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
    // Applies the compositor's modifier and group state, passing the group as the locked layout,
    // so later lookups get the right shift level.
    if (globals.keys) xkb_state_update_mask(globals.keys, depressed, latched, locked, 0, 0, group);
}
void repeatInfo(void *, wl_keyboard *, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {keymap, enter, leave, key, modifiers, repeatInfo};

// The listener is attached at once so the keymap event that follows is not missed.
void takeKeyboard(wl_seat *seat) {
    globals.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(globals.keyboard, &keyboardListener, nullptr);
}

void capabilities(void *, wl_seat *seat, uint32_t caps) {
    // A keyboard is taken only once; repeated capability events while one is held create no second
    // keyboard.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !globals.keyboard) takeKeyboard(seat);
}
void seatName(void *, wl_seat *, const char *) {}
const wl_seat_listener seatListener = {capabilities, seatName};

void ping(void *, xdg_wm_base *shell, uint32_t serial) {
    // Answering each ping keeps the compositor from treating the client as unresponsive.
    xdg_wm_base_pong(shell, serial);
}
const xdg_wm_base_listener shellListener = {ping};

void surfaceConfigure(void *, xdg_surface *surface, uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    // Ends the wait loop at the end of openWaylandWindow.
    globals.configured = true;
}
const xdg_surface_listener surfaceListener = {surfaceConfigure};

// The window keeps its own size whatever the compositor suggests.
void toplevelConfigure(void *, xdg_toplevel *, int32_t, int32_t, wl_array *) {}
void toplevelClose(void *, xdg_toplevel *) {
    globals.window->quit = true;
}
void toplevelBounds(void *, xdg_toplevel *, int32_t, int32_t) {}
void toplevelCapabilities(void *, xdg_toplevel *, wl_array *) {}
const xdg_toplevel_listener toplevelListener = {toplevelConfigure, toplevelClose, toplevelBounds, toplevelCapabilities};

void global(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        globals.compositor =
            static_cast<wl_compositor *>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        globals.shell = static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(globals.shell, &shellListener, nullptr);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !globals.seat) {
        globals.seat =
            static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
        wl_seat_add_listener(globals.seat, &seatListener, nullptr);
    }
}
void globalRemove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

}  // namespace

void openWaylandWindow(WaylandWindow *w, const char *title, int width, int height) {
    globals.window = w;
    globals.configured = false;  // a second window waits for a configure of its own
    w->width = width;
    w->height = height;
    w->display = wl_display_connect(nullptr);
    if (!w->display) fail("cannot connect to the compositor (WAYLAND_DISPLAY)");
    wl_registry *registry = wl_display_get_registry(w->display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    // The roundtrip delivers every global event, so the bindings are in place before the check
    // below.
    wl_display_roundtrip(w->display);
    if (!globals.compositor || !globals.shell) fail("the compositor offers no wl_compositor or xdg_wm_base");
    w->surface = wl_compositor_create_surface(globals.compositor);
    globals.xdgSurface = xdg_wm_base_get_xdg_surface(globals.shell, w->surface);
    xdg_surface_add_listener(globals.xdgSurface, &surfaceListener, nullptr);
    globals.toplevel = xdg_surface_get_toplevel(globals.xdgSurface);
    xdg_toplevel_add_listener(globals.toplevel, &toplevelListener, nullptr);
    xdg_toplevel_set_title(globals.toplevel, title);
    xdg_toplevel_set_app_id(globals.toplevel, title);
    // A fixed size: a tiling compositor floats the window instead of stretching it.
    xdg_toplevel_set_min_size(globals.toplevel, width, height);
    xdg_toplevel_set_max_size(globals.toplevel, width, height);
    // This first commit, with no buffer attached, is what makes the compositor send the initial
    // configure.
    wl_surface_commit(w->surface);
    while (!globals.configured)
        if (wl_display_dispatch(w->display) < 0) fail("the compositor hung up before configuring the window");
}

void pollWaylandWindow(WaylandWindow *w) {
    while (wl_display_prepare_read(w->display) != 0) wl_display_dispatch_pending(w->display);
    // Sends queued requests, such as pongs and acks, before looking for replies.
    wl_display_flush(w->display);
    pollfd p = {wl_display_get_fd(w->display), POLLIN, 0};
    // A zero timeout never waits; when nothing is readable, the prepared read must be cancelled to
    // release it.
    if (poll(&p, 1, 0) > 0) {
        if (wl_display_read_events(w->display) < 0) w->quit = true;
    } else {
        wl_display_cancel_read(w->display);
    }
    // Dispatches whatever was just read; a connection error becomes a request to quit.
    if (wl_display_dispatch_pending(w->display) < 0) w->quit = true;
}

void retakeWaylandKeyboard(WaylandWindow *w) {
    if (!globals.keyboard) fail("the seat has no keyboard to take again");
    // The release request exists only from a certain protocol version; older keyboards are just
    // destroyed on the client side.
    if (wl_keyboard_get_version(globals.keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(globals.keyboard);
    else
        wl_keyboard_destroy(globals.keyboard);
    takeKeyboard(globals.seat);
    // The roundtrip waits until the new keyboard's keymap has arrived.
    if (wl_display_roundtrip(w->display) < 0) fail("the compositor hung up while the keyboard was taken again");
}
