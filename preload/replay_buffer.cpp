// The buffer is the first capture client the process makes while REPLAY is on (the client
// library counts), so it is made here, at the first frame, before the core can make one for F8.
// From then on the core's recordings are clients of their own.
#include "replay_buffer.h"

#include "capture/inset_area.h"
#include "extra_settings.h"
#include "real_functions.h"
#include "wayland_recording.h"
#include "wire.h"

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

void sayBadValue(void *context, const char *key, const char *value, const char *defaultText) {
    const CoreEntries &core = *static_cast<const CoreEntries *>(context);
    core.log(VORNA_LOG_WARN, "%s = %s is not a value %s takes, so it is %s; see the README for its values\n", key,
             value, key, defaultText);
}

void startBuffer(const CoreEntries &core, Display *display, Window window) {
    if (!core.clientCreate || !core.clientCapture || !core.log) return;
    extra::ExtraSettings settings;
    // With a buffer, the client reads the keys again for its start and says what is wrong with
    // them; said here as well, each bad value would WARN twice.
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
    if (settings.replaySeconds == 0) {
        extra::readExtraSettings(&settings, nullptr, sayBadValue, const_cast<CoreEntries *>(&core));
        return;
    }
    auto geometry = reinterpret_cast<GeometryFunction>(realFunction(Real::XGetGeometry));
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (!geometry || !geometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return;
    bufferWindow = window;
    CaptureParams params = {};
    if (!insetArea(width, height, core.settings->insets, &params.width, &params.height) || params.width == 0 ||
        params.height == 0) {
        core.log(VORNA_LOG_WARN, "INSETS leave nothing of the %ux%u window, so no replay buffer is kept\n", width,
                 height);
        return;
    }
    params.scale = core.settings->scale;
    params.fps = core.settings->fps;
    params.output = core.settings->output;
    buffer = core.clientCreate(&params);
}

}  // namespace

void feedReplay(const CoreEntries &core, Display *display, Window window) {
    // A forked child decides for itself; the client library ignores its parent's handle there.
    if (decidedIn != getpid() && window != None) {
        decidedIn = getpid();
        buffer = nullptr;
        // A second buffer would be a second client while REPLAY is on: a recording nobody asked for.
        if (!waylandReplayBufferKept()) startBuffer(core, display, window);
    }
    if (!buffer || window == None) return;
    Window expected = None;
    bufferWindow.compare_exchange_strong(expected, window);
    if (window == bufferWindow.load()) core.clientCapture(buffer, core.settings->insets[3], core.settings->insets[2]);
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
