// Which window's frames reach the core after each press, frame by frame; and which presses reach
// the core at all.
// gtest first: Xlib's headers define None, Bool and the like as macros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "press_order.h"
#include "recording_target.h"

namespace {

constexpr Drawable A = 0x200002, B = 0x200010, C = 0x400002;

// A press the core takes (press_order.h decides which).
void press(Drawable named) {
    targetNamedBy(named);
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

TEST(RecordingTarget, ADestroyedTargetGivesWayToTheNextWindowDrawn) {
    press(A);
    EXPECT_EQ(frames({A}), "A");
    forgetTarget(A);
    EXPECT_EQ(frames({C, A}), "Ca");
}

// Each case is a run of presses, each ours or with an X time, and what the core may make of each:
// '-' passed by, 'L' dropped as late, 'T' taken.
TEST(PressOrder, APressReachesTheCoreOnceAndNeverLate) {
    constexpr KeyCode kHotkey = 74, kOther = 38;
    struct Press {
        Time time;
        bool ours;
        KeyCode keycode = kHotkey;
    };
    struct Case {
        const char *what;
        std::vector<Press> presses;
        const char *fates;
    };
    const Case cases[] = {
        {"each new press", {{1000, false}, {1200, false}, {1500, false}}, "TTT"},
        {"a press seen twice (peeked, then taken; or through Xlib and the key watcher)",
         {{1000, false}, {1000, false}},
         "T-"},
        {"the key watcher's copy of an older press, after a newer one was taken",
         {{1000, false}, {1200, false}, {1000, false}, {1300, false}},
         "TTLT"},
        {"other keys pass by, whatever their time", {{1000, false}, {900, false, kOther}}, "T-"},
        {"X times wrap after 49 days", {{0xfffffff0, false}, {0x10, false}, {0xfffffff8, false}}, "TTL"},
        {"ours (vorna run --record, vorna toggle) between real ones",
         {{0xffffffff, true}, {1000, false}, {0xfffffffe, true}, {1200, false}, {0xfffffffd, true}},
         "TTTTT"},
        {"CurrentTime, as tools that send events put it", {{1000, false}, {CurrentTime, false}}, "TT"},
        {"the key watcher's copy of a press after one of ours",
         {{1000, false}, {0xffffffff, true}, {1000, false}, {1200, false}},
         "TTLT"},
    };
    for (const Case &c : cases) {
        PressOrder order;
        std::string fates;
        for (const Press &p : c.presses) {
            XKeyEvent event{};
            event.type = KeyPress;
            event.keycode = p.keycode;
            event.time = p.time;
            event.send_event = p.ours;
            const PressFate fate = judgePress(order, event, kHotkey);
            fates += fate == PressFate::Taken ? 'T' : fate == PressFate::Late ? 'L' : '-';
        }
        EXPECT_EQ(fates, c.fates) << c.what;
    }
}

}  // namespace
