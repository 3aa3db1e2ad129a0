#include <stdint.h>

#include <X11/Xlib.h>

#include "vorna.h"
#include "capture/inset_area.h"
#include "capture/press_rule.h"
#include "mivo.h"

// Idle: no client, no request. Pending: a request waits for the next frame. Capturing: a client.
static MivoClient *captureClient;
static int captureRequested;
static Time lastHotkeyTime;

extern "C" void vornaCoreEvent(Display *display, XEvent *event) {
    if (event == nullptr || event->type != KeyPress) return;
    // Looked up at every press, so a reload that changes HOTKEY takes effect at once. Modifiers
    // are not looked at: the hotkey works with any of them held.
    KeyCode hotkeyCode = XKeysymToKeycode(display, vornaGlobal.hotkey);
    if (!takeHotkeyPress(event->xkey, hotkeyCode, &lastHotkeyTime)) return;

    captureRequested = captureClient == nullptr;
    if (captureClient != nullptr) {
        mivoClientDestroy(captureClient);
        logMessage(VORNA_LOG_INFO, "Vorna stopped capturing\n");
        captureClient = nullptr;
    } else {
        logMessage(VORNA_LOG_INFO, "Vorna is starting to capture\n");
    }
}

static void startCapture(Display *display, Drawable drawable) {
    captureRequested = 0;
    updateConfiguration();

    Window root;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    // With Xlib's default error handler a bad drawable ends the program before this returns; a
    // host that installed its own handler gets a zero status here instead.
    Status measured = XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth);
    CaptureParams params = {};
    if (measured == 0 || !insetArea(width, height, vornaGlobal.insets, &params.width, &params.height)) {
        logMessage(VORNA_LOG_WARN, "%s(): insets too big, fix it!\n", "vornaCoreCapture");
        return;
    }

    params.scale = vornaGlobal.scale;
    params.fps = vornaGlobal.fps;
    params.output = vornaGlobal.output;
    captureClient = mivoClientCreate(&params);
    if (captureClient == nullptr)
        logMessage(VORNA_LOG_ERROR, "%s(): couldn't create mivo client\n", "vornaCoreCapture");
}

extern "C" void vornaCoreCapture(Display *display, Drawable drawable) {
    if (captureClient == nullptr && captureRequested) startCapture(display, drawable);
    if (captureClient != nullptr) mivoClientCapture(captureClient, vornaGlobal.insets[3], vornaGlobal.insets[2]);
}
