/*
 * Runs the core's recording for Wayland surfaces. The capture client is loaded once from beside
 * this library, and waylandReady must come first, since it fills `calls` and, in each new process,
 * re-reads the settings and drops the parent's recording. Atomics hold the recording's surface and
 * the first surface, so waylandSurfaceGone can clear them without the core lock. The replay buffer
 * gets the same client calls and settings.
 */
#include "wayland_adapter.h"

#include "capture/recording.h"
#include "library_beside.h"
#include "log_line.h"
#include "real_dlsym.h"
#include "wayland_settings.h"

#include <stdarg.h>
#include <unistd.h>

#include <atomic>

namespace {

// The load is tried once per address space; Failed also holds in forked children, so they never
// retry.
enum State { NotTried, Ready, Failed };

State state = NotTried;
RecordingCalls calls;
WaylandSettings current;
// Atomic because the capture client logs from its own thread; INFO until readSettings first runs.
std::atomic<uint64_t> logLevel{LogInfo};
// The process whose settings and recording are current; a forked child's pid differs, so
// waylandReady resets them there.
pid_t setUpIn = 0;
Recording recording;
// Cleared without the core lock when the surface goes.
std::atomic<const void *> target{nullptr};
// One report covers both a failed load and a library missing its calls.
std::atomic<bool> loadSaid{false};
// The first surface drawn, while it lives: `vorna status` shows it when neither a recording nor
// the replay buffer names one.
std::atomic<const void *> firstSurface{nullptr};

const char clientName[] = "libmivo.so.0";

// The settings files again, and the log level the capture client's lines follow.
void readSettings() {
    readWaylandSettings(&current);
    logLevel = current.verbosity;
}

void log(uint64_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log(uint64_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    waylandLogV(current, level, format, arguments);
    va_end(arguments);
}

void warn(const char *line) {
    log(LogWarn, "%s", line);
}

bool loadClient() {
    DlsymFunction lookup = realDlsym();
    static char path[kLibraryPathSize];
    const char *why = nullptr;
    // Without a real dlsym no load is tried, and with `why` left null nothing is reported.
    void *library = lookup ? openBeside(clientName, path, &why) : nullptr;
    if (!library && why) reportOnce(loadSaid, "couldn't load %s (%s); Wayland frames are not recorded\n", path, why);
    if (!library) return false;
    calls.log = log;
    calls.create = reinterpret_cast<MivoClient *(*)(const CaptureParams *)>(lookup(library, "mivoClientCreate"));
    calls.capture = reinterpret_cast<int (*)(MivoClient *, uint32_t, uint32_t)>(lookup(library, "mivoClientCapture"));
    calls.destroy = reinterpret_cast<void (*)(MivoClient *)>(lookup(library, "mivoClientDestroy"));
    if (calls.create && calls.capture && calls.destroy) return true;
    reportOnce(loadSaid, "%s lacks the capture client's calls; reinstall Vorna\n", path);
    return false;
}

CaptureParams paramsFromSettings() {
    CaptureParams params = {};
    params.scale = current.scale;
    params.fps = current.fps;
    params.output = current.output;
    return params;
}

}  // namespace

bool waylandReady() {
    if (state == NotTried) state = loadClient() ? Ready : Failed;
    if (state != Ready) return false;
    if (setUpIn != getpid()) {
        setUpIn = getpid();
        readSettings();
        // Cleared so a child's recording doesn't go on with its parent's surface.
        recording = Recording{};
        target = nullptr;
    }
    return true;
}

void pressWayland() {
    target = nullptr;
    pressRecording(&recording, calls);
}

bool waylandRecords() {
    return state == Ready && setUpIn == getpid() && (recording.client || recording.requested);
}

const void *waylandTarget(const void *surface) {
    const void *expected = nullptr;
    // Only a running or requested recording claims a surface, and only while none is held: the
    // first surface drawn wins.
    if (recording.client || recording.requested) target.compare_exchange_strong(expected, surface);
    return target.load();
}

void captureWaylandFrame(uint32_t width, uint32_t height) {
    if (recordingWaits(recording)) {
        // Settings are read again at the start so INSETS, scale and rate are current for this
        // recording.
        readSettings();
        startRecording(&recording, calls, true, width, height, current.insets, paramsFromSettings());
    }
    captureRecording(recording, calls, current.insets);
}

const void *firstWaylandSurface(const void *surface) {
    const void *expected = nullptr;
    firstSurface.compare_exchange_strong(expected, surface);
    return firstSurface.load();
}

void startWaylandReplayBuffer(uint32_t width, uint32_t height, BufferWindow named) {
    if (!replayWanted(warn)) return;
    startReplayBuffer(named, width, height, current.insets, paramsFromSettings(),
                      BufferCalls{calls.create, calls.capture, warn});
}

const uint32_t *waylandInsets() {
    return current.insets;
}

const char *waylandHotkey() {
    return current.hotkey;
}

void waylandSurfaceGone(const void *surface) {
    if (!surface) return;
    const void *expected = surface;
    // Each compare-exchange clears its slot only when it still holds this surface; a slot holding
    // another surface is kept.
    target.compare_exchange_strong(expected, nullptr);
    expected = surface;
    firstSurface.compare_exchange_strong(expected, nullptr);
}

uint64_t waylandLogLevel() {
    return logLevel.load(std::memory_order_relaxed);
}
