// The mark Vorna draws into the program's own picture, after the frame was taken for the
// recording and before it is shown: a red dot while recording, a green sign for a second after
// a clip was saved, a red one after a save or a recording failed. The recording never holds it.
//
// The state comes from the recording server over the control link (Sign messages); without a
// link (no `vorna run`, no replay buffer) no mark is drawn. The shape is a few rectangles, so a
// GL scissored clear and a Vulkan clear draw it alike.
#ifndef VORNA_PRELOAD_MARK_H
#define VORNA_PRELOAD_MARK_H

#include <X11/Xlib.h>
#include <stdint.h>

#include "extra_settings.h"
#include "real_functions.h"
#include "wire.h"

constexpr int kMarkRects = 4;
// The mark fits in a square of this side, this far from the window's edges.
constexpr uint32_t kMarkBox = 24;
constexpr uint32_t kMarkMargin = 12;

// One rectangle of the mark, in pixels from a top-left origin, rows down.
struct MarkRect {
    int32_t x, y;
    uint32_t width, height;
};

struct Mark {
    int count = 0;               // 0: nothing to draw
    MarkRect rects[kMarkRects];  // inside the box, from its top-left corner
    extra::Corner corner = extra::Corner::TopRight;
    // Pure 0 and 1: the same in an sRGB framebuffer as in a linear one, so GL's sRGB state never
    // matters to the clear.
    float rgba[4] = {0, 0, 0, 1};
};

// Rectangle `i` of `mark` in a picture of `width` x `height`, from its top-left corner, rows
// down; parts off the picture are for the caller to clip.
MarkRect placedRect(const Mark &mark, int i, uint32_t width, uint32_t height);

// Under the core lock, as the control link hears it; a sign heard late shows only for the
// `remainingMs` left of its time (0: all of it).
void markSign(wire::SignKind kind, uint32_t remainingMs = 0);
// Under the core lock: the link to the server went away; a recording in progress has ended.
void markServerGone();

// Under the core lock, at a frame of a window: what to draw on it. `recorded` says whether it is
// the recording's window (or, between recordings, the one the next would take); the others get
// nothing.
Mark markFor(bool recorded);

// Whether any mark is to be drawn now: frames without one pay for nothing else.
bool markShowing();

// The window's size for the GL mark, asked of the X server at most twice a second while a mark
// shows; under the core lock, with the display the frame came on.
bool markWindowSize(Display *display, Window window, uint32_t *width, uint32_t *height);

// Draws `mark` with the GL context current on this thread, into its default framebuffer's back
// buffer, with every piece of GL state it touches put back. `swap` says whether the frame came
// through GLX or EGL, whose GetProcAddress finds the GL functions. Outside the core lock.
void drawGlMark(const Mark &mark, Real swap, uint32_t width, uint32_t height);

// Has Vorna's Vulkan layer put `mark` into the image being presented, after its copy of it.
// Outside the core lock, inside the present that came through one of the layer's doors.
void drawVulkanMark(const Mark &mark);

#endif
