// What the mark shows after each Sign from the server, where it sits in each corner, and how
// often the window's size is asked of X.
// gtest first: Xlib's headers define None, Bool and the like as macros.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "mark.h"

namespace {

int geometryAsked = 0;

Status fakeGeometry(Display *, Drawable, Window *, int *, int *, unsigned *width, unsigned *height, unsigned *,
                    unsigned *) {
    ++geometryAsked;
    *width = 320;
    *height = 240;
    return 1;
}

// What a mark looks like, in a word: none, dot, saved, failed or marked.
std::string look(const Mark &mark) {
    if (mark.count == 0) return "none";
    if (mark.rgba[0] == 1 && mark.rgba[1] == 1 && mark.rgba[2] == 0 && mark.count == 2) return "marked";
    if (mark.rgba[1] == 1 && mark.rgba[0] == 0) return "saved";
    if (mark.rgba[0] == 1 && mark.count == 3) return "dot";
    if (mark.rgba[0] == 1 && mark.count == 4) return "failed";
    return "odd";
}

class MarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorna-mark-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        mkdir((home_ + "/.vorna").c_str(), 0700);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("VORNA");
        conf("");
        markSign(wire::SignKind::Stopped);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + home_ + "'").c_str()), 0); }
    void conf(const std::string &text) { std::ofstream(home_ + "/.vorna/conf") << text; }

    std::string home_;
};

TEST_F(MarkTest, EachSignAndWhatFollows) {
    struct Step {
        wire::SignKind sign;
        const char *target;  // on the recording's window
        const char *other;   // on any other
    };
    const Step steps[] = {
        {wire::SignKind::Recording, "dot", "none"},
        {wire::SignKind::Saved, "saved", "none"},    // a clip saved during a recording
        {wire::SignKind::Stopped, "saved", "none"},  // the green sign outlasts the stop
        {wire::SignKind::Recording, "saved", "none"},
        {wire::SignKind::Failed, "failed", "none"},  // and the dot is gone with the recording
        {wire::SignKind::Stopped, "failed", "none"},
        {wire::SignKind(99), "failed", "none"},  // a kind this build does not know changes nothing
    };
    for (const Step &s : steps) {
        markSign(s.sign);
        EXPECT_EQ(look(markFor(true)), s.target) << "after sign " << int(s.sign);
        EXPECT_EQ(look(markFor(false)), s.other) << "after sign " << int(s.sign);
        EXPECT_TRUE(markShowing());
    }
}

// A chapter mark's flag shows for a moment over whatever showed, which comes back after it.
TEST_F(MarkTest, AChapterMarkFlagsForAMoment) {
    markSign(wire::SignKind::Recording);
    markSign(wire::SignKind::Marked);
    EXPECT_EQ(look(markFor(true)), "marked");
    EXPECT_EQ(look(markFor(false)), "none");
    usleep((wire::kMarkedSignMs + 100) * 1000);
    EXPECT_EQ(look(markFor(true)), "dot") << "the recording's dot after the flag";
    markSign(wire::SignKind::Stopped);
    markSign(wire::SignKind::Marked);
    EXPECT_EQ(look(markFor(true)), "marked") << "a mark in the replay buffer alone";
    usleep((wire::kMarkedSignMs + 100) * 1000);
    EXPECT_EQ(look(markFor(true)), "none");
}

// A sign a link hears late shows only for the time it has left; the time a sign has is the
// most it shows.
TEST_F(MarkTest, ASignHeardLateShowsForTheTimeItHasLeft) {
    struct Case {
        wire::SignKind sign;
        uint32_t remainingMs;
        const char *after50Ms;
    } cases[] = {
        {wire::SignKind::Saved, 20, "none"},           {wire::SignKind::Failed, 20, "none"},
        {wire::SignKind::Saved, 0, "saved"},           {wire::SignKind::Failed, 800, "failed"},
        {wire::SignKind::Saved, 4000000000u, "saved"},
    };
    for (const Case &c : cases) {
        markSign(c.sign, c.remainingMs);
        usleep(50000);
        EXPECT_EQ(look(markFor(true)), c.after50Ms) << int(c.sign) << " with " << c.remainingMs << " ms left";
    }
    markSign(wire::SignKind::Saved, 4000000000u);
    usleep((wire::kSavedSignMs + 100) * 1000);
    EXPECT_EQ(look(markFor(true)), "none") << "no longer than a sign's own time";
}

TEST_F(MarkTest, TheServerGoneEndsARecordingOnAnError) {
    markServerGone();
    EXPECT_EQ(look(markFor(true)), "none") << "nothing was recorded, nothing failed";
    markSign(wire::SignKind::Recording);
    markServerGone();
    EXPECT_EQ(look(markFor(true)), "failed");
}

TEST_F(MarkTest, IndicatorOffShowsNothing) {
    conf("INDICATOR = off\n");
    for (wire::SignKind kind : {wire::SignKind::Recording, wire::SignKind::Saved, wire::SignKind::Failed}) {
        markSign(kind);
        EXPECT_FALSE(markShowing());
        EXPECT_EQ(look(markFor(true)), "none");
    }
    conf("");
    markSign(wire::SignKind::Recording);
    EXPECT_EQ(look(markFor(true)), "dot") << "read again at the next sign";
}

TEST_F(MarkTest, TheBoxSitsInTheCornerAskedFor) {
    struct Case {
        const char *corner;
        int32_t x, y;  // the box's top-left corner in a 320x240 window
    };
    const Case cases[] = {
        {"", 320 - 12 - 24, 12},
        {"INDICATOR_CORNER = top-left\n", 12, 12},
        {"INDICATOR_CORNER = bottom-left\n", 12, 240 - 12 - 24},
        {"INDICATOR_CORNER = bottom-right\n", 320 - 12 - 24, 240 - 12 - 24},
        {"INDICATOR_CORNER = nowhere\n", 320 - 12 - 24, 12},
    };
    for (const Case &c : cases) {
        conf(c.corner);
        markSign(wire::SignKind::Failed);
        const Mark mark = markFor(true);
        ASSERT_EQ(look(mark), "failed") << c.corner;
        // The red frame's first rectangle is the box's top edge.
        const MarkRect top = placedRect(mark, 0, 320, 240);
        EXPECT_EQ(top.x, c.x) << c.corner;
        EXPECT_EQ(top.y, c.y) << c.corner;
        EXPECT_EQ(top.width, kMarkBox) << c.corner;
        for (int i = 0; i < mark.count; ++i) {
            const MarkRect r = placedRect(mark, i, 320, 240);
            EXPECT_GE(r.x, c.x);
            EXPECT_GE(r.y, c.y);
            EXPECT_LE(r.x + int32_t(r.width), c.x + int32_t(kMarkBox));
            EXPECT_LE(r.y + int32_t(r.height), c.y + int32_t(kMarkBox));
        }
    }
}

TEST_F(MarkTest, TheWindowSizeIsAskedOnceForFramesInARow) {
    uint32_t width = 0, height = 0;
    const int before = geometryAsked;
    ASSERT_TRUE(markWindowSize(nullptr, 0x200002, &width, &height));
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    for (int i = 0; i < 10; ++i) markWindowSize(nullptr, 0x200002, &width, &height);
    EXPECT_EQ(geometryAsked - before, 1);
    markWindowSize(nullptr, 0x400002, &width, &height);
    EXPECT_EQ(geometryAsked - before, 2) << "another window is asked about at once";
}

}  // namespace

// The real XGetGeometry is the program's; here it is a stand-in that counts.
void *realFunction(Real which) {
    return which == Real::XGetGeometry ? reinterpret_cast<void *>(&fakeGeometry) : nullptr;
}
