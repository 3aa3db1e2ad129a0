// The core captures the current GL context at every frame call, whatever drawable it names, so a
// program with two GL windows would interleave both in one recording. Only the target's frames
// are passed on. A press starts or stops a recording in the core; either way the next recording
// begins at a press, and the target is chosen afresh at the swap that follows it. A press the
// server's key watcher saw names the window the key went to: it reaches us at whichever window's
// swap comes next, which with two windows need not be that one.
#include "recording_target.h"

#include <atomic>

namespace {

// Written under the core lock, except by forgetTarget, which only ever clears it.
std::atomic<Drawable> target{0};
// A target named by a press waits for its frames only so long: a window that had the focus but
// draws no more (a launcher's, a menu's) gives way to one that draws, as an unnamed target would.
bool namedAndUnseen = false;
unsigned othersMeanwhile = 0;
constexpr unsigned kNamedPatience = 16;

}  // namespace

void targetNamedBy(Drawable recorded) {
    target = recorded;
    namedAndUnseen = recorded != 0;
    othersMeanwhile = 0;
}

bool isTarget(Drawable drawable) {
    // A plain load on every frame; the exchange only when a target is to be chosen.
    Drawable now = target.load(std::memory_order_relaxed);
    if (now == drawable) {
        namedAndUnseen = false;
        return true;
    }
    const bool givenUp = namedAndUnseen && ++othersMeanwhile > kNamedPatience;
    if ((now == 0 || givenUp) && target.compare_exchange_strong(now, drawable, std::memory_order_relaxed)) {
        namedAndUnseen = false;
        return true;
    }
    return false;
}

void forgetTarget(Drawable window) {
    Drawable expected = window;
    if (window != 0) target.compare_exchange_strong(expected, 0);
}
