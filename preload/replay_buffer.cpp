// The buffer is the first capture client the process makes while REPLAY is on (the client
// library counts), so it is made here, at the first frame, before the core can make one for F8.
// From then on the core's recordings are clients of their own.
#include "replay_buffer.h"

#include "capture/inset_area.h"
#include "extra_settings.h"
#include "real_functions.h"
#include "wayland_recording.h"
#include "wire.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

using GeometryFunction = Status (*)(Display *, Drawable, Window *, int *, int *, unsigned *, unsigned *, unsigned *,
                                    unsigned *);

pid_t decidedIn = 0;
MivoClient *buffer = nullptr;
// Cleared without the core lock when the window goes: the next window drawn takes its place.
std::atomic<Window> bufferWindow{None};

const CoreEntries *core = nullptr;

void coreWarn(const char *line) {
    core->log(VORNA_LOG_WARN, "%s", line);
}

void startBuffer(Display *display, Window window) {
    if (!core->clientCreate || !core->clientCapture || !core->log || !replayWanted(coreWarn)) return;
    auto geometry = reinterpret_cast<GeometryFunction>(realFunction(Real::XGetGeometry));
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (!geometry || !geometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return;
    bufferWindow = window;
    CaptureParams params = {};
    params.scale = core->settings->scale;
    params.fps = core->settings->fps;
    params.output = core->settings->output;
    buffer = makeReplayBuffer(width, height, core->settings->insets, params, core->clientCreate, coreWarn);
}

}  // namespace

bool replayWanted(void (*warn)(const char *line)) {
    extra::ExtraSettings settings;
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
    if (settings.replaySeconds > 0) return true;
    extra::LogSink log{warn};
    extra::readExtraSettings(&settings, nullptr, extra::sayBadValue, &log);
    return false;
}

MivoClient *makeReplayBuffer(uint32_t width, uint32_t height, const uint32_t insets[4], CaptureParams params,
                             MivoClient *(*create)(const CaptureParams *), void (*warn)(const char *line)) {
    if (!insetArea(width, height, insets, &params.width, &params.height) || params.width == 0 || params.height == 0) {
        char line[128];
        snprintf(line, sizeof line, "INSETS leave nothing of the %ux%u window, so no replay buffer is kept\n", width,
                 height);
        warn(line);
        return nullptr;
    }
    return create(&params);
}

void feedReplay(const CoreEntries &entries, Display *display, Window window) {
    core = &entries;
    // A forked child decides for itself; the client library ignores its parent's handle there.
    if (decidedIn != getpid() && window != None) {
        decidedIn = getpid();
        buffer = nullptr;
        // A second buffer would be a second client while REPLAY is on: a recording nobody asked for.
        if (!waylandReplayBufferKept()) startBuffer(display, window);
    }
    if (!buffer || window == None) return;
    Window expected = None;
    bufferWindow.compare_exchange_strong(expected, window);
    if (window == bufferWindow.load())
        core->clientCapture(buffer, core->settings->insets[3], core->settings->insets[2]);
}

bool replayBufferKept() {
    return x11ReplayBufferKept() || waylandReplayBufferKept();
}

bool x11ReplayBufferKept() {
    return buffer != nullptr && decidedIn == getpid();
}

void forgetReplayWindow(Window window) {
    Window expected = window;
    if (window != None) bufferWindow.compare_exchange_strong(expected, None);
}
