// The one lock.
//
// The core keeps no locks of its own and must never run on two threads at once, and programs
// take events on one thread and present frames on another. Every call into it is made here,
// under one mutex. A thread-local flag marks a thread that holds it: a hook reached again from
// inside the core (the client fetching GL entry points through dlsym, FFmpeg's constructors
// calling dlsym while the core loads) forwards straight to the real function instead of
// locking a second time. The flag is initial-exec for the reason real_dlsym.cpp gives.
//
// An event thread never waits for the lock. A program that holds XLockDisplay around its event
// calls would otherwise wait for us while the thread inside the core waits for that display
// (XGetGeometry when a recording starts): both hang for good. A key press that finds the lock
// taken is queued (key_queue.h), and whoever holds the lock hands it to the core before letting
// go. The core acts on key presses only, so other events that find it busy are passed over.
//
// The lock and fork(): locks.h.
#include "core_calls.h"

#include "control_link.h"
#include "core_loader.h"
#include "glx_drawables.h"
#include "hotkey_presses.h"
#include "key_queue.h"
#include "locks.h"
#include "real_functions.h"
#include "recording_target.h"
#include "replay_buffer.h"
#include "start_press.h"
#include "wayland_recording.h"

#include <atomic>

namespace {

enum CoreState { NotTried, Loaded, Failed };

std::atomic<int> state{NotTried};
const CoreEntries *core = nullptr;
__thread bool inside __attribute__((tls_model("initial-exec")));

// The core's recording as the presses it took left it (capture/capture.cpp): a press starts one
// at the next frame, or stops one that runs; a press while a start waits for its frame leaves it
// waiting. Needed only where a Wayland surface is drawn too, to tell whose a press is. A start
// the core then refuses (insets too big) is not seen here: the next press goes to the core, as
// it would in a program with no Wayland surface.
bool coreRecords = false;
bool coreStartWaits = false;
// The connection of the last X11 frame, for the presses a Wayland frame hands the core.
std::atomic<Display *> frameDisplay{nullptr};

void noteCorePress() {
    if (!coreRecords)
        coreRecords = coreStartWaits = true;
    else if (!coreStartWaits)
        coreRecords = false;
}

// A program with an X11 window and a Wayland surface has one recording at a time: a press taken
// while the Wayland side records stops that recording and never reaches the core.
void eventUnderLock(Display *display, XEvent *event, Window recorded = None) {
    if (event->type == KeyPress) {
        const PressFate fate = admitPress(display, event->xkey, core->settings->hotkey, recorded);
        if (fate == PressFate::Late) return;
        if (fate == PressFate::Taken && waylandTakesPress()) return pressTakenElsewhere();
        if (fate == PressFate::Taken) noteCorePress();
    }
    core->event(display, event);
}

// Every frame comes through here: an empty queue costs one atomic load, not a lock.
void drainQueue() {
    if (!keyPressesQueued()) return;
    Display *display;
    XEvent event;
    while (core && nextQueuedKeyPress(&display, &event)) eventUnderLock(display, &event);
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

// A press of the hotkey asked for by `vorna run --record`, a toggle or the key watcher.
bool pressHotkey(Display *display, Time time, bool synthetic, Window recorded, const char **why) {
    XEvent press;
    if (!makeHotkeyPress(display, core->settings->hotkey, time, synthetic, &press, why)) return false;
    eventUnderLock(display, &press, recorded);
    return true;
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
        core = loadCore();
        state.store(core ? Loaded : Failed, std::memory_order_release);
    }
    return core != nullptr;
}

void windowGone(Window window) {
    forgetTarget(window);
    forgetReplayWindow(window);
}

void displayGone(Display *display) {
    Display *expected = display;
    if (display) frameDisplay.compare_exchange_strong(expected, nullptr);
}

bool coreTakesLinkPress(const LinkPress &press) {
    Display *display = frameDisplay.load();
    if (!core || !display || (!coreRecords && press.recorded == None)) return false;
    const char *why = nullptr;
    return pressHotkey(display, press.xTime ? press.xTime : toggleTime(), !press.xTime, press.recorded, &why);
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

void runUnderCoreLock(void (*body)(void *context), void *context) {
    Held held;
    body(context);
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
    const KeySym hotkey = core->settings->hotkey;
    mapHotkey(display, hotkey);
    if (frameDisplay.load(std::memory_order_relaxed) != display) frameDisplay = display;
    const char *why = nullptr;
    if (startPressDue() && !pressHotkey(display, kStartPressTime, true, None, &why)) sayNoStartPress(caller, why);
    // The buffer before the presses: one that starts a recording finds it to ride on, and a
    // program without `vorna run` has its buffer's server listening for the control link.
    feedReplay(*core, display, window);
    for (LinkPress press; controlLinkPress(display, window, hotkey, &press);)
        pressHotkey(display, press.xTime ? press.xTime : toggleTime(), !press.xTime, press.recorded, &why);
    const bool target = window != None && isTarget(window);
    if (target) {
        core->capture(display, window);
        coreStartWaits = false;
    }
    // The mark goes where the recording is: not here while a Wayland surface is recorded.
    Mark mark = markFor(target && !waylandRecords());
    if (mark.count && width && !markWindowSize(display, window, width, height)) mark.count = 0;
    return mark;
}
