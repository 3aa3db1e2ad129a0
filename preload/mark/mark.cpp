// What the mark shows, from the Signs the server sends; and the window size the GL mark is
// placed with. Everything here runs under the core lock, so plain variables do, except the one
// flag a frame without a mark looks at.
#include "mark.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int64_t kSizeAgainNs = 500000000;

using GeometryFunction = Status (*)(Display *, Drawable, Window *, int *, int *, unsigned *, unsigned *, unsigned *,
                                    unsigned *);

// A forked child inherits what its parent showed; its own recordings are its own.
pid_t statePid = 0;
bool recording = false;
wire::SignKind flash = wire::SignKind::Stopped;
int64_t flashUntilNs = 0;
std::atomic<bool> showing{false};
extra::ExtraSettings settings;

Window sizedWindow = None;
uint32_t sizedWidth = 0, sizedHeight = 0;
int64_t sizedAtNs = 0;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// INDICATOR and INDICATOR_CORNER, read at each Sign, as the core reads its keys at each press.
// Bad values are said where the replay buffer and the capture client read the same files.
void readSettings() {
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
}

void update(int64_t now) {
    if (flashUntilNs && now >= flashUntilNs) flashUntilNs = 0;
    showing.store(settings.indicator && (recording || flashUntilNs), std::memory_order_relaxed);
}

// A dot: three rectangles that round off a square's corners.
const MarkRect kDot[] = {{9, 5, 6, 14}, {5, 9, 14, 6}, {6, 6, 12, 12}};
// The green sign: the whole box, rounded the same way.
const MarkRect kSaved[] = {{3, 0, 18, 24}, {0, 3, 24, 18}, {1, 1, 22, 22}};
// The red sign: a frame around the box.
const MarkRect kFailed[] = {{0, 0, 24, 5}, {0, 19, 24, 5}, {0, 5, 5, 14}, {19, 5, 5, 14}};
// The yellow sign of a chapter mark: a flag on its pole.
const MarkRect kMarked[] = {{4, 0, 5, 24}, {9, 0, 13, 12}};

template <int N>
Mark shaped(const MarkRect (&rects)[N], float red, float green) {
    Mark mark;
    mark.count = N;
    for (int i = 0; i < N; ++i) mark.rects[i] = rects[i];
    mark.corner = settings.indicatorCorner;
    mark.rgba[0] = red;
    mark.rgba[1] = green;
    return mark;
}

}  // namespace

MarkRect placedRect(const Mark &mark, int i, uint32_t width, uint32_t height) {
    const bool right = mark.corner == extra::Corner::TopRight || mark.corner == extra::Corner::BottomRight;
    const bool bottom = mark.corner == extra::Corner::BottomLeft || mark.corner == extra::Corner::BottomRight;
    const int64_t boxX = right ? int64_t(width) - kMarkMargin - kMarkBox : kMarkMargin;
    const int64_t boxY = bottom ? int64_t(height) - kMarkMargin - kMarkBox : kMarkMargin;
    MarkRect r = mark.rects[i];
    r.x = int32_t(boxX + r.x);
    r.y = int32_t(boxY + r.y);
    return r;
}

void markSign(wire::SignKind kind, uint32_t remainingMs) {
    statePid = getpid();
    readSettings();
    const int64_t now = nowNs();
    const auto shownFor = [remainingMs](uint32_t fullMs) {
        return int64_t(remainingMs && remainingMs < fullMs ? remainingMs : fullMs) * 1000000;
    };
    switch (kind) {
        case wire::SignKind::Recording:
            recording = true;
            break;
        case wire::SignKind::Stopped:
            recording = false;
            break;
        case wire::SignKind::Saved:
            flash = kind;
            flashUntilNs = now + shownFor(wire::kSavedSignMs);
            break;
        case wire::SignKind::Failed:
            recording = false;
            flash = kind;
            flashUntilNs = now + shownFor(wire::kFailedSignMs);
            break;
        case wire::SignKind::Marked:
            flash = kind;
            flashUntilNs = now + shownFor(wire::kMarkedSignMs);
            break;
    }
    // A sign that came while INDICATOR was off never shows later.
    if (!settings.indicator) flashUntilNs = 0;
    update(now);
}

void markServerGone() {
    if (recording) markSign(wire::SignKind::Failed);
}

bool markShowing() {
    return showing.load(std::memory_order_relaxed);
}

Mark markFor(bool recorded) {
    if (!markShowing() || !recorded) return Mark{};
    if (statePid != getpid()) {
        recording = false;
        flashUntilNs = 0;
    }
    update(nowNs());
    if (flashUntilNs) {
        if (flash == wire::SignKind::Saved) return shaped(kSaved, 0, 1);
        if (flash == wire::SignKind::Marked) return shaped(kMarked, 1, 1);
        return shaped(kFailed, 1, 0);
    }
    if (recording) return shaped(kDot, 1, 0);
    return Mark{};
}

bool markWindowSize(Display *display, Window window, uint32_t *width, uint32_t *height) {
    const int64_t now = nowNs();
    if (window != sizedWindow || now - sizedAtNs >= kSizeAgainNs) {
        auto geometry = reinterpret_cast<GeometryFunction>(realFunction(Real::XGetGeometry));
        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        sizedWindow = None;
        if (!geometry || !geometry(display, window, &root, &x, &y, &w, &h, &border, &depth)) return false;
        sizedWindow = window;
        sizedWidth = w;
        sizedHeight = h;
        sizedAtNs = now;
    }
    *width = sizedWidth;
    *height = sizedHeight;
    return true;
}
