#include "keys/key_watcher.h"

#include <poll.h>
#include <pthread.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "keys/x_errors.h"

namespace server {
namespace {

// A watcher's display is listed from its start; it is ready once its X server has taken the
// selection of raw key events (or it gave up), and presses before that are never seen.
std::mutex watchersLock;
std::condition_variable watcherReady;
std::map<std::string, bool> watched;
// How long a registration waits for a new watcher: an X server that does not answer costs the
// program's control link no more than this, and the program never waits on it.
constexpr auto kReadyWait = std::chrono::seconds(5);

void markReady(const std::string &name) {
    std::lock_guard<std::mutex> hold(watchersLock);
    watched[name] = true;
    watcherReady.notify_all();
}

struct ModifierKeys {
    KeySym left, right;
    uint32_t bit;  // as REPLAY_HOTKEY's: Ctrl 1, Shift 2, Alt 4, Super 8
};
const ModifierKeys kModifierKeys[] = {
    {XK_Control_L, XK_Control_R, 1}, {XK_Shift_L, XK_Shift_R, 2}, {XK_Alt_L, XK_Alt_R, 4}, {XK_Super_L, XK_Super_R, 8}};

// The windows from `window` up to the root, `window` first.
std::vector<Window> lineage(Display *display, Window window) {
    std::vector<Window> out;
    while (window != None && out.size() < 64) {
        out.push_back(window);
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (window == root) break;
        window = parent;
    }
    return out;
}

// Whether the focus is on `window`, inside it, or on a window around it short of the root (its
// toplevel, a window manager's frame).
bool focused(Display *display, Window window, Window focus) {
    if (focus == None || focus == PointerRoot) return false;
    const std::vector<Window> fromFocus = lineage(display, focus);
    for (Window w : fromFocus)
        if (w == window) return true;
    const std::vector<Window> fromWindow = lineage(display, window);
    for (size_t i = 0; i + 1 < fromWindow.size(); ++i)
        if (fromWindow[i] == focus) return true;
    return false;
}

class Watcher {
public:
    Watcher(std::string name, KeyTargets &targets) : name_(std::move(name)), targets_(targets) {}

    void run() {
        const bool listening = listen();
        markReady(name_);
        if (listening) watch();
    }

private:
    bool listen() {
        quietXErrors();
        display_ = XOpenDisplay(name_.c_str());
        if (!display_) return warn("it cannot be opened");
        XSetIOErrorExitHandler(display_, &Watcher::lost, this);
        int event, error;
        int major = 2, minor = 0;
        if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success)
            return warn("it has no XInput 2");
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        // Not XFlush: only once the X server has processed the selection does it send us the
        // presses that follow.
        XSync(display_, False);
        return !gone_;
    }

    void watch() {
        // XNextEvent only once an event is there: on a connection lost, XPending comes back
        // (our exit handler returns) where XNextEvent would go on to read an empty queue.
        const int fd = ConnectionNumber(display_);
        while (!gone_) {
            if (XPending(display_) == 0) {
                struct pollfd ready = {fd, POLLIN, 0};
                poll(&ready, 1, 1000);
                continue;
            }
            XEvent e;
            XNextEvent(display_, &e);
            XGenericEventCookie *cookie = &e.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display_, cookie))
                continue;
            const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
            const KeyCode key = KeyCode(raw->detail);
            const Time time = raw->time;
            const bool press = cookie->evtype == XI_RawKeyPress;
            const bool repeat = raw->flags & XIKeyRepeat;
            XFreeEventData(display_, cookie);
            if (!press) {
                held_.erase(key);
                continue;
            }
            const uint32_t modifiers = heldModifiers();
            held_.insert(key);
            if (!repeat) pressed(key, time, modifiers);
        }
    }

    static void lost(Display *, void *self) { static_cast<Watcher *>(self)->gone_ = true; }

    bool warn(const char *why) {
        serverLog(kDefaultVerbosity, LogWarn,
                  "vornaRecorder(): can't watch the keys of display %s (%s), so HOTKEY and REPLAY_HOTKEY reach only "
                  "programs that read their keys through Xlib; `vorna toggle` and `vorna save` still work\n",
                  name_.c_str(), why);
        return false;
    }

    uint32_t heldModifiers() {
        uint32_t bits = 0;
        for (KeyCode key : held_) {
            const KeySym sym = XkbKeycodeToKeysym(display_, key, 0, 0);
            for (const ModifierKeys &m : kModifierKeys)
                if (sym == m.left || sym == m.right) bits |= m.bit;
        }
        return bits;
    }

    // Whether `key` with exactly `modifiers` is `k`.
    bool is(const SaveKey &k, KeyCode key, uint32_t modifiers) {
        if (k.modifiers != modifiers || k.key.empty()) return false;
        const KeySym sym = XStringToKeysym(k.key.c_str());
        return sym != NoSymbol && key == XKeysymToKeycode(display_, sym);
    }

    // The first of the program's REPLAY_HOTKEY keys that `key` with exactly `modifiers` is.
    const SaveKey *savedBy(const WatchedProgram &program, KeyCode key, uint32_t modifiers) {
        for (const SaveKey &k : program.saveKeys)
            if (is(k, key, modifiers)) return &k;
        return nullptr;
    }

    void pressed(KeyCode key, Time time, uint32_t modifiers) {
        std::vector<WatchedProgram> programs = targets_.programsOn(name_);
        if (programs.empty()) return;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        // With the focus at PointerRoot (no window manager, or one that lets the focus follow the
        // mouse) the keys go to the window under the pointer: its toplevel stands for the focus.
        if (focus == PointerRoot) {
            Window root = None, child = None;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            focus = XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask)
                        ? child
                        : None;
        }
        for (const WatchedProgram &p : programs) {
            const bool hotkey = key == XKeysymToKeycode(display_, KeySym(p.hotkey));
            const SaveKey *save = savedBy(p, key, modifiers);
            const bool mark = !save && is(p.markKey, key, modifiers);
            if (!hotkey && !save && !mark) continue;
            uint32_t window = 0;
            for (uint32_t w : p.windows)
                if (focused(display_, w, focus)) {
                    window = w;
                    break;
                }
            if (!window) continue;
            // The window the key went to is the one recorded, whichever the program draws next.
            if (hotkey) targets_.press(p, uint32_t(time), window);
            if (save) targets_.save(p, save->seconds);
            if (mark) targets_.mark(p);
        }
    }

    std::string name_;
    KeyTargets &targets_;
    Display *display_ = nullptr;
    int opcode_ = 0;
    bool gone_ = false;
    std::set<KeyCode> held_;
};

}  // namespace

void watchDisplay(const std::string &name, KeyTargets &targets) {
    if (name.empty()) return;
    std::unique_lock<std::mutex> hold(watchersLock);
    if (watched.emplace(name, false).second) {
        try {
            std::thread thread([name, &targets] {
                Watcher watcher(name, targets);
                watcher.run();
            });
            pthread_setname_np(thread.native_handle(), "vorna-keys");
            thread.detach();
        } catch (const std::system_error &e) {
            watched[name] = true;
            serverLog(kDefaultVerbosity, LogWarn, "vornaRecorder(): can't start the key watcher for display %s: %s\n",
                      name.c_str(), e.what());
        }
    }
    watcherReady.wait_for(hold, kReadyWait, [&] { return watched[name]; });
}

}  // namespace server
