// Which window's frames reach the core after each press, frame by frame.
// gtest first: Xlib's headers define None, Bool and the like as macros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_target.h"

namespace {

constexpr KeyCode kHotkey = 74;
constexpr Drawable A = 0x200002, B = 0x200010, C = 0x400002;

KeyCode toKeycode(Display *, KeySym) { return kHotkey; }

Time nextTime = 1000;

void press(Drawable named, Time time = 0) {
    XEvent event{};
    event.type = KeyPress;
    event.xkey.keycode = kHotkey;
    event.xkey.time = time ? time : ++nextTime;
    noteEvent(nullptr, &event, 0, toKeycode, named);
}

// One letter a frame: upper case when it reached the core.
std::string frames(const std::vector<Drawable> &presented) {
    std::string out;
    for (Drawable d : presented) {
        const char name = d == A ? 'a' : d == B ? 'b' : 'c';
        out += isTarget(d) ? char(name - 'a' + 'A') : name;
    }
    return out;
}

std::vector<Drawable> repeat(std::vector<Drawable> pattern, int times) {
    std::vector<Drawable> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

TEST(RecordingTarget, APressWithoutAWindowTakesTheNextOneDrawn) {
    press(None);
    EXPECT_EQ(frames({B, A, B, A, C}), "BaBac");
}

TEST(RecordingTarget, APressNamingAWindowWaitsForItsFrame) {
    // Two windows drawn in turn; the press reaches us at the other one's frame.
    press(B);
    EXPECT_EQ(frames({A, B, A, B}), "aBaB");
}

TEST(RecordingTarget, ANamedWindowThatDrawsNoMoreGivesWayAfterSixteenFrames) {
    press(B);
    EXPECT_EQ(frames(repeat({A}, 16)), std::string(16, 'a'));
    EXPECT_EQ(frames({A, B, A}), "AbA") << "the window that draws takes over, and keeps it";
}

TEST(RecordingTarget, TheSamePressSeenTwiceCountsOnce) {
    // A program that peeks its events and then takes them hands us the same press twice, and a
    // press the key watcher saw comes again through the program's Xlib calls.
    press(None, 50);
    EXPECT_EQ(frames({A}), "A");
    press(B, 50);
    EXPECT_EQ(frames({B, A}), "bA");
}

TEST(RecordingTarget, ADestroyedTargetGivesWayToTheNextWindowDrawn) {
    press(A);
    EXPECT_EQ(frames({A}), "A");
    forgetTarget(A);
    EXPECT_EQ(frames({C, A}), "Ca");
}

}  // namespace
