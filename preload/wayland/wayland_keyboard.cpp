// Which proxies are keyboards: a wl_proxy's first word is the address of its interface, so a
// keyboard's is wl_keyboard_interface of the libwayland-client the program uses. The wrapped
// listener gets the program's own data pointer (wl_proxy_get_user_data must still give the
// program what it set), so the program's listener is found again by the proxy.
//
// The keymap's descriptor is duplicated before the program's handler runs: handlers map it and
// close it. The copy goes to the server; the program's stays as it was handed over.
#include "wayland_keyboard.h"

#include "control_link.h"
#include "hook_export.h"
#include "locks.h"
#include "log_line.h"
#include "real_dlsym.h"
#include "real_functions.h"
#include "wire.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

using Handler = void (*)(void);
using KeymapHandler = void (*)(void *, void *, uint32_t, int32_t, uint32_t);
using EnterHandler = void (*)(void *, void *, uint32_t, void *, void *);
using LeaveHandler = void (*)(void *, void *, uint32_t, void *);
using KeyHandler = void (*)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t);
using ModifiersHandler = void (*)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using RepeatHandler = void (*)(void *, void *, int32_t, int32_t);

// wl_keyboard's events in their order: keymap, enter, leave, key, modifiers, repeat_info.
enum Event { Keymap, Enter, Leave, Key, Modifiers, RepeatInfo };

// Keyboards past this many keep their listeners unwrapped: their keys go to the program only.
constexpr int kKeyboards = 16;
struct Keyboard {
    std::atomic<void *> proxy;
    std::atomic<Handler *> listener;
};
Keyboard keyboards[kKeyboards];
std::atomic<bool> keyboardsFullSaid{false};

char missingMark;
std::atomic<void *> keyboardInterface{nullptr};

void *keyboardInterfaceOf() {
    void *found = keyboardInterface.load(std::memory_order_acquire);
    if (found) return found == &missingMark ? nullptr : found;
    found = &missingMark;
    if (void *library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        DlsymFunction lookup = realDlsym();
        if (void *interface = lookup ? lookup(library, "wl_keyboard_interface") : nullptr) found = interface;
        dlclose(library);
    }
    keyboardInterface.store(found, std::memory_order_release);
    return found == &missingMark ? nullptr : found;
}

Handler *listenerOf(void *proxy) {
    for (Keyboard &k : keyboards)
        if (k.proxy.load(std::memory_order_acquire) == proxy) return k.listener.load(std::memory_order_acquire);
    return nullptr;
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

Handler wrapped[] = {
    reinterpret_cast<Handler>(&onKeymap),    reinterpret_cast<Handler>(&onEnter),
    reinterpret_cast<Handler>(&onLeave),     reinterpret_cast<Handler>(&onKey),
    reinterpret_cast<Handler>(&onModifiers), reinterpret_cast<Handler>(&onRepeatInfo),
};

// The program's listener for `proxy` is kept; false when no place is left.
bool remember(void *proxy, Handler *listener) {
    for (Keyboard &k : keyboards)
        if (k.proxy.load(std::memory_order_acquire) == proxy) {
            k.listener.store(listener, std::memory_order_release);
            return true;
        }
    for (Keyboard &k : keyboards) {
        void *empty = nullptr;
        if (k.proxy.load(std::memory_order_relaxed) == nullptr) {
            k.listener.store(listener, std::memory_order_release);
            if (k.proxy.compare_exchange_strong(empty, proxy, std::memory_order_acq_rel)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" VORNA_HOOK int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
    auto real = reinterpret_cast<int (*)(struct wl_proxy *, void (**)(void), void *)>(
        realFunctionOrSay(Real::wl_proxy_add_listener, "the program's Wayland objects get no listeners"));
    if (!real) return -1;
    void *interface = proxy ? keyboardInterfaceOf() : nullptr;
    if (!interface || *reinterpret_cast<void **>(proxy) != interface || !implementation)
        return real(proxy, implementation, data);
    // A proxy that has a listener already is refused by libwayland; ours must not replace it.
    Handler *before = listenerOf(proxy);
    if (before) return real(proxy, implementation, data);
    if (!remember(proxy, implementation)) {
        reportOnce(keyboardsFullSaid,
                   "more than %d Wayland keyboards; HOTKEY doesn't reach the program through "
                   "the others\n",
                   kKeyboards);
        return real(proxy, implementation, data);
    }
    return real(proxy, wrapped, data);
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
