// The one lock.
//
// The core keeps no locks of its own and must never run on two threads at once, and programs
// take events on one thread and present frames on another. Every call into it, and every frame of
// a Wayland surface, is made here, under one mutex. A thread-local flag marks a thread that holds
// it: a hook reached again from inside the core (the client fetching GL entry points through
// dlsym, FFmpeg's constructors calling dlsym while the core loads) forwards straight to the real
// function instead of locking a second time. The flag is initial-exec for the reason
// real_dlsym.cpp gives.
//
// An event thread never waits for the lock. A program that holds XLockDisplay around its event
// calls would otherwise wait for us while the thread inside the core waits for that display
// (XGetGeometry when a recording starts): both hang for good. A key press that finds the lock
// taken is queued (key_queue.h), and whoever holds the lock hands it to the core before letting
// go. The core acts on key presses only, so other events that find it busy are passed over.
//
// The lock and fork(): locks.h.
//
// One recording per process. A press goes to the side that holds the recording (records, or waits
// for its first frame); with none holding, to the X11 side when it names an X window or comes
// through Xlib, else to the side whose frame reads it: whichever window presents first after a
// toggle takes it. Which side holds is decided here, as presses are handed on: the Wayland
// adapter's recording is its own to tell, and the core's follows from the presses it was handed
// and from the X11 adapter's word on whether the start it waited for was made.
#include "controller.h"

#include "control_link.h"
#include "glx_drawables.h"
#include "hotkey_presses.h"
#include "key_queue.h"
#include "locks.h"
#include "recording_target.h"
#include "replay_buffer.h"
#include "start_press.h"
#include "wayland_adapter.h"
#include "wayland_keyboard.h"
#include "x11_adapter.h"

#include <atomic>

namespace {

enum CoreState { NotTried, Loaded, Failed };
// The kinds of window the replay buffer keeps to.
enum Kind { X11Window, WaylandSurface };

// What the control link keeps a Wayland program's registration under; the server is told of no
// X window, and of the surface's size (controlLinkSurfaceSize).
constexpr Window kWaylandWindow = 0xe0000000u;

std::atomic<int> state{NotTried};
bool coreUp = false;
__thread bool inside __attribute__((tls_model("initial-exec")));

// The X11 side holds the recording: the core was handed the press that starts it, and either
// waits for the recording window's next frame or records.
bool x11Holds = false;
bool x11StartWaits = false;
// The connection of the last X11 frame, for the presses a Wayland frame hands the core.
std::atomic<Display *> frameDisplay{nullptr};

void tookX11Press() {
    if (!x11Holds)
        x11Holds = x11StartWaits = true;
    else if (!x11StartWaits)
        x11Holds = false;
}

void eventUnderLock(Display *display, XEvent *event, Window recorded = None) {
    if (event->type == KeyPress) {
        const PressFate fate = admitX11Press(display, event->xkey);
        if (fate == PressFate::Late) return;
        // The next recording keeps to `recorded` (None: the next window drawn).
        if (fate == PressFate::Taken) targetNamedBy(recorded);
        if (fate == PressFate::Taken && waylandRecords()) {
            pressWayland();
            return pressTakenElsewhere();
        }
        if (fate == PressFate::Taken) tookX11Press();
    }
    handToCore(display, event);
}

// Every frame comes through here: an empty queue costs one atomic load, not a lock.
void drainQueue() {
    if (!keyPressesQueued()) return;
    Display *display;
    XEvent event;
    while (coreUp && nextQueuedKeyPress(&display, &event)) eventUnderLock(display, &event);
}

// Lets go of the lock once the queue is handed on. A press queued after the last look but
// before the unlock is taken up again here, or by its own thread's second try: never left.
void release() {
    for (;;) {
        drainQueue();
        inside = false;
        unlock(coreLock);
        if (!keyPressesQueued() || !tryLock(coreLock)) return;
        inside = true;
    }
}

struct Held {
    Held() {
        lock(coreLock);
        inside = true;
        drainQueue();
    }
    ~Held() { release(); }
};

// A press of the hotkey asked for by `vorna run --record`, a toggle or the key watcher, for the
// core; it reaches the Wayland side instead when that side holds the recording.
bool pressHotkey(Display *display, Time time, bool synthetic, Window recorded, const char **why) {
    XEvent press;
    if (!makeX11Press(display, time, synthetic, &press, why)) return false;
    eventUnderLock(display, &press, recorded);
    return true;
}

// At a Wayland surface's frame: a press the server sent goes to the X11 side when that side
// holds the recording or the key watcher named an X window. False when it is the Wayland side's.
bool x11TakesLinkPress(const LinkPress &press) {
    Display *display = frameDisplay.load();
    if (!coreUp || !display || (!x11Holds && press.recorded == None)) return false;
    const char *why = nullptr;
    return pressHotkey(display, press.xTime ? press.xTime : toggleTime(), !press.xTime, press.recorded, &why);
}

}  // namespace

bool insideCore() {
    return inside;
}

bool coreLoaded() {
    return state.load(std::memory_order_acquire) == Loaded;
}

bool coreReady() {
    int now = state.load(std::memory_order_acquire);
    if (now != NotTried) return now == Loaded;
    Held held;
    if (state.load(std::memory_order_relaxed) == NotTried) {
        coreUp = loadX11Core();
        state.store(coreUp ? Loaded : Failed, std::memory_order_release);
    }
    return coreUp;
}

void windowGone(Window window) {
    forgetTarget(window);
    forgetReplayWindow(BufferWindow{X11Window, window});
}

void surfaceGone(const void *surface) {
    waylandSurfaceGone(surface);
    forgetReplayWindow(BufferWindow{WaylandSurface, uintptr_t(surface)});
}

void displayGone(Display *display) {
    Display *expected = display;
    if (display) frameDisplay.compare_exchange_strong(expected, nullptr);
}

void passEvent(Display *display, XEvent *event) {
    if (!coreLoaded()) return;
    // A window that went with its parent was never handed to XDestroyWindow; the program hears
    // of it from the server.
    if (event->type == DestroyNotify) windowGone(event->xdestroywindow.window);
    if (tryLock(coreLock)) {
        inside = true;
        drainQueue();
        eventUnderLock(display, event);
        release();
        return;
    }
    if (event->type != KeyPress || !queueKeyPress(display, event)) return;
    if (tryLock(coreLock)) {
        inside = true;
        release();
    }
}

void passFrame(Display *display, Drawable drawable, Real swap) {
    uint32_t width = 0, height = 0;
    // Looked up before the core lock is taken: the two locks are never held together.
    const Mark mark = passWindowFrame(display, windowOf(display, drawable), realName(swap), &width, &height);
    drawGlMark(mark, swap, width, height);
}

// A frame, step by step: the key presses queued meanwhile (key_queue.h, on taking the lock),
// the hotkey's key code (hotkey_presses.h), `vorna run --record` (start_press.h), the replay
// buffer, the server's presses (control_link.h), the recording itself (recording_target.h), and
// what the mark shows (mark.h), drawn by the caller after the lock is let go.
Mark passWindowFrame(Display *display, Window window, const char *caller, uint32_t *width, uint32_t *height) {
    Held held;
    const KeySym hotkey = x11Hotkey();
    mapHotkey(display, hotkey);
    if (frameDisplay.load(std::memory_order_relaxed) != display) frameDisplay = display;
    const char *why = nullptr;
    if (startPressDue() && !pressHotkey(display, kStartPressTime, true, None, &why)) sayNoStartPress(caller, why);
    // The buffer before the presses: one that starts a recording finds it to ride on, and a
    // program without `vorna run` has its buffer's server listening for the control link.
    const BufferWindow named{X11Window, window};
    if (window != None) {
        if (replayUndecided()) startX11ReplayBuffer(display, window, named);
        feedReplay(named, x11Insets());
    }
    for (LinkPress press; controlLinkPress(display, window, hotkey, &press);)
        pressHotkey(display, press.xTime ? press.xTime : toggleTime(), !press.xTime, press.recorded, &why);
    const bool target = window != None && isTarget(window);
    if (target) {
        // A start that made no recording (refused, or the client failed) leaves the next press to
        // start one again, on either side.
        if (!captureX11Frame(display, window, x11StartWaits)) x11Holds = false;
        x11StartWaits = false;
    }
    // The mark goes where the recording is: not here while a Wayland surface is recorded.
    Mark mark = markFor(target && !waylandRecords());
    if (mark.count && width && !markWindowSize(display, window, width, height)) mark.count = 0;
    return mark;
}

Mark passWaylandFrame(const void *surface, uint32_t width, uint32_t height, const char *) {
    if (insideCore() || !surface) return Mark{};
    Held held;
    if (!waylandReady()) return Mark{};
    const BufferWindow named{WaylandSurface, uintptr_t(surface)};
    if (replayUndecided()) startWaylandReplayBuffer(width, height, named);
    feedReplay(named, waylandInsets());
    // The start press and the server's presses are shared with the X11 side of a program that
    // has both. The link is told the X11 side's hotkey, so that the registrations of the two
    // sides agree on it.
    if (startPressDue()) pressWayland();
    const KeySym linkHotkey = coreUp ? x11Hotkey() : NoSymbol;
    for (LinkPress linked; controlLinkPress(nullptr, kWaylandWindow, linkHotkey, &linked);)
        if (!x11TakesLinkPress(linked)) pressWayland();
    sendWaylandKeys(waylandHotkey());
    const void *recorded = waylandTarget(surface);
    const void *buffered = reinterpret_cast<const void *>(replayWindowOf(WaylandSurface));
    const void *first = firstWaylandSurface(surface);
    if (surface == (recorded ? recorded : buffered ? buffered : first)) controlLinkSurfaceSize(width, height);
    if (surface == recorded) captureWaylandFrame(width, height);
    return markFor(recorded ? surface == recorded : !buffered || surface == buffered);
}
