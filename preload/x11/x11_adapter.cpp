/*
 * Forwards the controller's requests to the core's entries, which loadX11Core resolves into one
 * shared pointer. Every other function here dereferences that pointer, so loadX11Core must have
 * returned true first. Settings such as HOTKEY and INSETS are read from the core's Settings at
 * each call rather than copied.
 */
#include "x11_adapter.h"

#include "core_loader.h"
#include "hotkey_presses.h"
#include "real_functions.h"

namespace {

using GeometryFunction = Status (*)(Display *, Drawable, Window *, int *, int *, unsigned *, unsigned *, unsigned *,
                                    unsigned *);

const CoreEntries *core = nullptr;

bool measure(Display *display, Window window, unsigned *width, unsigned *height) {
    auto geometry = reinterpret_cast<GeometryFunction>(realFunction(Real::XGetGeometry));
    Window root;
    int x, y;
    unsigned border, depth;
    // False when the real XGetGeometry was not found or returned a zero Status; the replay buffer
    // is then not started.
    return geometry && geometry(display, window, &root, &x, &y, width, height, &border, &depth);
}

void warn(const char *line) {
    core->log(VORNA_LOG_WARN, "%s", line);
}

}  // namespace

bool loadX11Core() {
    if (!core) core = loadCore();
    return core != nullptr;
}

KeySym x11Hotkey() {
    return core->settings->hotkey;
}

PressFate admitX11Press(Display *display, const XKeyEvent &press) {
    return admitPress(display, press, core->settings->hotkey);
}

void handToCore(Display *display, XEvent *event) {
    core->event(display, event);
}

bool makeX11Press(Display *display, Time time, bool synthetic, XEvent *press, const char **why) {
    return makeHotkeyPress(display, core->settings->hotkey, time, synthetic, press, why);
}

bool captureX11Frame(Display *display, Window window, bool startWaits) {
    core->capture(display, window);
    // True for a plain capture. For a start it asks the client, and a core without clientRecording
    // counts every start as made.
    return !startWaits || !core->clientRecording || core->clientRecording();
}

void startX11ReplayBuffer(Display *display, Window window, BufferWindow named) {
    // If any of the three optional entries is missing, the buffer is off. log is checked because
    // warn writes through it.
    if (!core->clientCreate || !core->clientCapture || !core->log || !replayWanted(warn)) return;
    unsigned width = 0, height = 0;
    if (!measure(display, window, &width, &height)) return;
    CaptureParams params = {};
    params.scale = core->settings->scale;
    params.fps = core->settings->fps;
    params.output = core->settings->output;
    startReplayBuffer(named, width, height, core->settings->insets, params,
                      BufferCalls{core->clientCreate, core->clientCapture, warn});
}

const uint32_t *x11Insets() {
    return core->settings->insets;
}
