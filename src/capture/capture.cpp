#include <stdint.h>

#include <X11/Xlib.h>

#include "vorna.h"
#include "capture/press_rule.h"
#include "capture/recording.h"
#include "mivo.h"

static Recording recording;
static Time lastHotkeyTime;

static const RecordingCalls calls = {logMessage, mivoClientCreate, mivoClientCapture, mivoClientDestroy};

extern "C" void vornaCoreEvent(Display *display, XEvent *event) {
    if (event == nullptr || event->type != KeyPress) return;
    // Looked up at every press, so a reload that changes HOTKEY takes effect at once. Modifiers
    // are not looked at: the hotkey works with any of them held.
    KeyCode hotkeyCode = XKeysymToKeycode(display, vornaGlobal.hotkey);
    if (!takeHotkeyPress(event->xkey, hotkeyCode, &lastHotkeyTime)) return;
    pressRecording(&recording, calls);
}

static void startCapture(Display *display, Drawable drawable) {
    updateConfiguration();

    Window root;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    // With Xlib's default error handler a bad drawable ends the program before this returns; a
    // host that installed its own handler gets a zero status here instead.
    Status measured = XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth);
    CaptureParams params = {};
    params.scale = vornaGlobal.scale;
    params.fps = vornaGlobal.fps;
    params.output = vornaGlobal.output;
    startRecording(&recording, calls, measured != 0, width, height, vornaGlobal.insets, params);
}

extern "C" void vornaCoreCapture(Display *display, Drawable drawable) {
    if (recordingWaits(recording)) startCapture(display, drawable);
    captureRecording(recording, calls, vornaGlobal.insets);
}
