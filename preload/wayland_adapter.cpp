// The capture client is loaded from beside this library, privately, as the core loads it for
// X11 programs; without a core its lines go to stderr in the same format.
#include "wayland_recording.h"

#include "control_link.h"
#include "core_calls.h"
#include "capture/inset_area.h"
#include "library_beside.h"
#include "log_line.h"
#include "mivo.h"
#include "real_dlsym.h"
#include "replay_buffer.h"
#include "start_press.h"
#include "wayland_keyboard.h"
#include "wayland_settings.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

// What the control link keeps a Wayland program's registration under; the server is told of no
// X window, and of the surface's size (controlLinkSurfaceSize).
constexpr Window kWaylandWindow = 0xe0000000u;

struct Client {
    MivoClient *(*create)(const CaptureParams *);
    int (*capture)(MivoClient *, uint32_t, uint32_t);
    void (*destroy)(MivoClient *);
};

enum State { NotTried, Ready, Failed };

State state = NotTried;
Client client;
WaylandSettings settings;
std::atomic<uint64_t> logLevel{LogInfo};
pid_t setUpIn = 0;
MivoClient *recording = nullptr;
bool requested = false;
// Cleared without the core lock when the surface goes.
std::atomic<const void *> target{nullptr};
// The replay buffer, the first client the process makes (see replay_buffer.cpp), and its surface.
MivoClient *buffer = nullptr;
pid_t bufferDecidedIn = 0;
std::atomic<const void *> bufferSurface{nullptr};
std::atomic<bool> loadSaid{false};
// The first surface drawn, while it lives: `vorna status` shows it when neither a recording nor
// the replay buffer names one.
std::atomic<const void *> firstSurface{nullptr};

const char clientName[] = "libmivo.so.0";

// The settings files again, and the log level the capture client's lines follow.
void readSettings() {
    readWaylandSettings(&settings);
    logLevel = settings.verbosity;
}

bool loadClient() {
    DlsymFunction lookup = realDlsym();
    static char path[kLibraryPathSize];
    const char *why = nullptr;
    void *library = lookup ? openBeside(clientName, path, &why) : nullptr;
    if (!library && why) reportOnce(loadSaid, "couldn't load %s (%s); Wayland frames are not recorded\n", path, why);
    if (!library) return false;
    client.create = reinterpret_cast<MivoClient *(*)(const CaptureParams *)>(lookup(library, "mivoClientCreate"));
    client.capture = reinterpret_cast<int (*)(MivoClient *, uint32_t, uint32_t)>(lookup(library, "mivoClientCapture"));
    client.destroy = reinterpret_cast<void (*)(MivoClient *)>(lookup(library, "mivoClientDestroy"));
    if (client.create && client.capture && client.destroy) return true;
    reportOnce(loadSaid, "%s lacks the capture client's calls; reinstall Vorna\n", path);
    return false;
}

// A forked child is a program of its own: its parent's recording is not its to go on with.
bool setUp() {
    if (state == NotTried) state = loadClient() ? Ready : Failed;
    if (state != Ready) return false;
    if (setUpIn != getpid()) {
        setUpIn = getpid();
        readSettings();
        recording = nullptr;
        requested = false;
        target = nullptr;
    }
    return true;
}

void press() {
    requested = recording == nullptr;
    target = nullptr;
    if (recording) {
        client.destroy(recording);
        waylandLog(settings, 3, "Vorna stopped capturing\n");
        recording = nullptr;
    } else {
        waylandLog(settings, 3, "Vorna is starting to capture\n");
    }
}

void warn(const char *line) {
    waylandLog(settings, 2, "%s", line);
}

CaptureParams paramsFromSettings() {
    CaptureParams params = {};
    params.scale = settings.scale;
    params.fps = settings.fps;
    params.output = settings.output;
    return params;
}

void start(uint32_t width, uint32_t height) {
    requested = false;
    readSettings();
    CaptureParams params = paramsFromSettings();
    if (!insetArea(width, height, settings.insets, &params.width, &params.height)) {
        waylandLog(settings, 2, "%s(): insets too big, fix it!\n", "vornaCoreCapture");
        return;
    }
    recording = client.create(&params);
    if (!recording) waylandLog(settings, 1, "%s(): couldn't create mivo client\n", "vornaCoreCapture");
}

struct Frame {
    const void *surface;
    uint32_t width, height;
    Mark mark;
};

void startBuffer(const Frame &frame) {
    if (!replayWanted(warn)) return;
    bufferSurface = frame.surface;
    buffer = makeReplayBuffer(frame.width, frame.height, settings.insets, paramsFromSettings(), client.create, warn);
}

// First, as for X11: a press below that starts a recording finds the buffer to ride on, and a
// program without `vorna run` has its buffer's server listening for the control link.
void feedBuffer(const Frame &frame) {
    if (bufferDecidedIn != getpid()) {
        bufferDecidedIn = getpid();
        buffer = nullptr;
        // A second buffer would be a second client while REPLAY is on: a recording nobody asked for.
        if (!x11ReplayBufferKept()) startBuffer(frame);
    }
    if (!buffer) return;
    const void *expected = nullptr;
    bufferSurface.compare_exchange_strong(expected, frame.surface);
    if (frame.surface == bufferSurface.load()) client.capture(buffer, settings.insets[3], settings.insets[2]);
}

void frameUnderLock(void *context) {
    Frame &frame = *static_cast<Frame *>(context);
    if (!setUp()) return;
    feedBuffer(frame);
    // The start press and the server's presses are shared with the X11 side of a program that
    // has both: whichever window presents first after a press takes it, unless the X11 side
    // records (the press stops that) or the key watcher named one of its windows.
    if (startPressDue()) press();
    for (LinkPress linked; controlLinkPress(nullptr, kWaylandWindow, NoSymbol, &linked);)
        if (!coreTakesLinkPress(linked)) press();
    sendWaylandKeys(settings.hotkey);
    const void *expected = nullptr;
    if (recording || requested) target.compare_exchange_strong(expected, frame.surface);
    const void *recorded = target.load(), *buffered = bufferSurface.load();
    expected = nullptr;
    firstSurface.compare_exchange_strong(expected, frame.surface);
    if (frame.surface == (recorded ? recorded : buffered ? buffered : firstSurface.load()))
        controlLinkSurfaceSize(frame.width, frame.height);
    if (frame.surface == recorded) {
        if (!recording && requested) start(frame.width, frame.height);
        if (recording) client.capture(recording, settings.insets[3], settings.insets[2]);
    }
    frame.mark = markFor(recorded ? frame.surface == recorded : !buffered || frame.surface == buffered);
}

}  // namespace

Mark passWaylandFrame(const void *surface, uint32_t width, uint32_t height, const char *) {
    if (insideCore() || !surface) return Mark{};
    Frame frame{surface, width, height, Mark{}};
    runUnderCoreLock(frameUnderLock, &frame);
    return frame.mark;
}

void waylandSurfaceGone(const void *surface) {
    if (!surface) return;
    const void *expected = surface;
    target.compare_exchange_strong(expected, nullptr);
    expected = surface;
    bufferSurface.compare_exchange_strong(expected, nullptr);
    expected = surface;
    firstSurface.compare_exchange_strong(expected, nullptr);
}

bool waylandReplayBufferKept() {
    return buffer != nullptr && bufferDecidedIn == getpid();
}

bool waylandRecords() {
    return state == Ready && setUpIn == getpid() && (recording || requested);
}

bool waylandTakesPress() {
    if (!waylandRecords()) return false;
    press();
    return true;
}

uint64_t waylandLogLevel() {
    return logLevel.load(std::memory_order_relaxed);
}
