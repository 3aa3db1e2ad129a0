// Which proxies are keyboards: those whose interface is named "wl_keyboard". Its address says
// nothing: a position-independent executable linked to libwayland-client holds a copy of
// wl_keyboard_interface of its own (a copy relocation) that its proxies point to, and SDL2
// carries its own copies of the protocol's interfaces. The wrapped listener gets the program's
// own data pointer (wl_proxy_get_user_data must still give the program what it set); the
// program's listener is found again through the proxy's listener, which leads to it
// (wayland_keyboard_listeners.h).
//
// The keymap's descriptor is duplicated before the program's handler runs: handlers map it and
// close it. The copy goes to the server; the program's stays as it was handed over.
#include "wayland_keyboard.h"

#include "wayland_keyboard_listeners.h"

#include "control_link.h"
#include "hook_export.h"
#include "locks.h"
#include "log_line.h"
#include "real_functions.h"
#include "wire.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

using Handler = WaylandHandler;
using KeymapHandler = void (*)(void *, void *, uint32_t, int32_t, uint32_t);
using EnterHandler = void (*)(void *, void *, uint32_t, void *, void *);
using LeaveHandler = void (*)(void *, void *, uint32_t, void *);
using KeyHandler = void (*)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t);
using ModifiersHandler = void (*)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using RepeatHandler = void (*)(void *, void *, int32_t, int32_t);
using ClassFunction = const char *(*)(void *);
using ListenerFunction = const void *(*)(void *);

// wl_keyboard's events in their order.
enum Event { Keymap, Enter, Leave, Key, Modifiers, RepeatInfo };
static_assert(RepeatInfo + 1 == kKeyboardEvents, "one handler for each of wl_keyboard's events");

std::atomic<bool> noListenerSaid{false};
constexpr char kNoKeys[] = "HOTKEY doesn't reach the program through its Wayland keyboard";

// A keyboard is wrapped only where listenerOf can find its way back.
bool isKeyboard(struct wl_proxy *proxy) {
    auto classOf = reinterpret_cast<ClassFunction>(realFunctionOrSay(Real::wl_proxy_get_class, kNoKeys));
    const char *name = proxy && classOf ? classOf(proxy) : nullptr;
    return name && strcmp(name, "wl_keyboard") == 0 && realFunctionOrSay(Real::wl_proxy_get_listener, kNoKeys);
}

// Only ever called by libwayland for a keyboard whose listener keyboardListenerFor made.
Handler *listenerOf(void *keyboard) {
    auto listener = reinterpret_cast<ListenerFunction>(realFunction(Real::wl_proxy_get_listener));
    return programListenerOf(listener(keyboard));
}

// What the next frame sends. waylandKeyLock guards a copy in or out and nothing else; the event
// thread waits for it, the frame side only tries it.
constexpr int kQueued = 64;
wire::Key queued[kQueued];
int queueHead = 0, queueCount = 0;
// The oldest were let go to make room: some key may be down without its release, so the server
// is told to forget what is down before the rest.
bool overflowed = false;
int keymapFd = -1;
wire::Keymap keymapRecord;

void enqueue(wire::KeyKind kind, uint32_t key, uint32_t state, uint32_t depressed = 0, uint32_t latched = 0,
             uint32_t locked = 0, uint32_t group = 0) {
    Locked locked_(waylandKeyLock);
    if (queueCount == kQueued) {
        queueHead = (queueHead + 1) % kQueued;
        --queueCount;
        overflowed = true;
    }
    wire::Key &k = queued[(queueHead + queueCount++) % kQueued];
    k = wire::make<wire::Key>();
    k.kind = uint32_t(kind);
    k.key = key;
    k.state = state;
    k.depressed = depressed;
    k.latched = latched;
    k.locked = locked;
    k.group = group;
}

void onKeymap(void *data, void *keyboard, uint32_t format, int32_t fd, uint32_t size) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    Handler *l = listenerOf(keyboard);
    if (l && l[Keymap]) reinterpret_cast<KeymapHandler>(l[Keymap])(data, keyboard, format, fd, size);
    if (copy < 0) return;
    int old;
    {
        Locked locked(waylandKeyLock);
        old = keymapFd;
        keymapFd = copy;
        keymapRecord = wire::make<wire::Keymap>();
        keymapRecord.format = format;
        keymapRecord.size = size;
    }
    if (old >= 0) close(old);
}

void onEnter(void *data, void *keyboard, uint32_t serial, void *surface, void *keys) {
    Handler *l = listenerOf(keyboard);
    if (l && l[Enter]) reinterpret_cast<EnterHandler>(l[Enter])(data, keyboard, serial, surface, keys);
}

void onLeave(void *data, void *keyboard, uint32_t serial, void *surface) {
    Handler *l = listenerOf(keyboard);
    if (l && l[Leave]) reinterpret_cast<LeaveHandler>(l[Leave])(data, keyboard, serial, surface);
    enqueue(wire::KeyKind::Leave, 0, 0);
}

void onKey(void *data, void *keyboard, uint32_t serial, uint32_t time, uint32_t key, uint32_t state) {
    Handler *l = listenerOf(keyboard);
    if (l && l[Key]) reinterpret_cast<KeyHandler>(l[Key])(data, keyboard, serial, time, key, state);
    enqueue(wire::KeyKind::Key, key, state);
}

void onModifiers(void *data, void *keyboard, uint32_t serial, uint32_t depressed, uint32_t latched, uint32_t locked,
                 uint32_t group) {
    Handler *l = listenerOf(keyboard);
    if (l && l[Modifiers])
        reinterpret_cast<ModifiersHandler>(l[Modifiers])(data, keyboard, serial, depressed, latched, locked, group);
    enqueue(wire::KeyKind::Modifiers, 0, 0, depressed, latched, locked, group);
}

void onRepeatInfo(void *data, void *keyboard, int32_t rate, int32_t delay) {
    Handler *l = listenerOf(keyboard);
    if (l && l[RepeatInfo]) reinterpret_cast<RepeatHandler>(l[RepeatInfo])(data, keyboard, rate, delay);
}

const Handler wrapped[kKeyboardEvents] = {
    reinterpret_cast<Handler>(&onKeymap),    reinterpret_cast<Handler>(&onEnter),
    reinterpret_cast<Handler>(&onLeave),     reinterpret_cast<Handler>(&onKey),
    reinterpret_cast<Handler>(&onModifiers), reinterpret_cast<Handler>(&onRepeatInfo),
};

}  // namespace

extern "C" VORNA_HOOK int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
    auto real = reinterpret_cast<int (*)(struct wl_proxy *, void (**)(void), void *)>(
        realFunctionOrSay(Real::wl_proxy_add_listener, "the program's Wayland objects get no listeners"));
    if (!real) return -1;
    if (!implementation || !isKeyboard(proxy)) return real(proxy, implementation, data);
    KeyboardListener *listener = keyboardListenerFor(implementation, wrapped);
    if (!listener) {
        reportOnce(noListenerSaid, "out of memory for a Wayland keyboard's listener; %s\n", kNoKeys);
        return real(proxy, implementation, data);
    }
    return real(proxy, listener->handlers, data);
}

// The frame side holds the core lock here and only tries the queue's lock: a frame that finds it
// taken sends at the next, and never waits on an event thread.
//
// The keymap's descriptor is kept once sent. A forked child that draws on makes a link of its own,
// and the compositor sends a keymap only when the keyboard's changes: the child's link gets the
// one the process holds, or its keys would mean nothing to the server until the next layout
// switch. Nothing for the fork to do: the child finds a new link number at its first frame.
void sendWaylandKeys(const char *hotkey) {
    // The latest keymap and the link it went out on; under the core lock.
    static int heldFd = -1;
    static wire::Keymap held;
    static unsigned sentOn = 0;
    wire::Key events[kQueued + 1];
    int count = 0;
    int newer = -1;
    if (!tryLock(waylandKeyLock)) return;
    newer = keymapFd;
    if (newer >= 0) held = keymapRecord;
    keymapFd = -1;
    if (overflowed) {
        events[count] = wire::make<wire::Key>();
        events[count++].kind = uint32_t(wire::KeyKind::Leave);
        overflowed = false;
    }
    for (; queueCount > 0; --queueCount, queueHead = (queueHead + 1) % kQueued) events[count++] = queued[queueHead];
    unlock(waylandKeyLock);
    if (newer >= 0) {
        if (heldFd >= 0) close(heldFd);
        heldFd = newer;
        sentOn = 0;
    }
    const unsigned link = controlLinkNumber();
    if (heldFd >= 0 && sentOn != link && controlLinkSend(&held, sizeof held, heldFd)) sentOn = link;
    for (int i = 0; i < count; ++i) {
        wire::copyText(events[i].hotkey, sizeof events[i].hotkey, hotkey);
        if (!controlLinkSend(&events[i], sizeof events[i], -1)) break;
    }
}
