// The sound track's time line (mixing, silence, what comes too late or too far ahead), and
// where a stream's fragments are placed on it, by their count and by the clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "sound_capture.h"
#include "sound_timeline.h"

namespace server {
namespace {

// A process names itself (prctl), control characters included: the WARN line that names a
// program playing past the sound server stays one line.
TEST(SoundCapture, APlaybackPastTheServerIsNamedOnOneLine) {
    struct Case {
        const char *name, *printed;
    } cases[] = {
        {"vorna-flashbeep", "vorna-flashbeep"},
        {"game\nfake line", "game\\nfake line"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\there\r", "tab\\there\\r"},
    };
    for (const Case &c : cases) {
        HeldDevice held;
        held.pid = 4711;
        held.name = c.name;
        held.device = "/dev/snd/pcmC0D0p";
        const std::string line = playsPastTheServer(held);
        EXPECT_NE(line.find(std::string(c.printed) + " (pid 4711) plays to /dev/snd/pcmC0D0p directly"),
                  std::string::npos)
            << line;
        for (unsigned char ch : line) EXPECT_GE(ch, 0x20) << line;
    }
}

std::vector<float> frames(std::initializer_list<float> left) {
    std::vector<float> out;
    for (float v : left) {
        out.push_back(v);
        out.push_back(-v);
    }
    return out;
}

std::vector<float> taken(SoundTimeline &track, int64_t upTo) {
    std::vector<float> out;
    track.take(upTo, &out);
    return out;
}

TEST(SoundTimeline, MixesOverlapsAndFillsGapsWithSilence) {
    SoundTimeline track;
    const auto a = frames({0.1f, 0.2f, 0.3f});
    const auto b = frames({0.5f, 0.5f});
    track.add(1, a.data(), 3);
    track.add(2, b.data(), 2);
    EXPECT_EQ(taken(track, 6), frames({0, 0.1f, 0.7f, 0.8f, 0, 0}));
    EXPECT_EQ(track.taken(), 6);
    EXPECT_TRUE(taken(track, 6).empty());
    EXPECT_EQ(taken(track, 8), frames({0, 0}));
}

TEST(SoundTimeline, TooLateIsLeftOutTooFarAheadIsCut) {
    SoundTimeline track;
    taken(track, 4);
    const auto a = frames({0.1f, 0.2f, 0.3f, 0.4f});
    track.add(2, a.data(), 4);  // frames 2 and 3 were taken already
    EXPECT_EQ(taken(track, 7), frames({0.3f, 0.4f, 0}));

    const int64_t limit = 7 + SoundTimeline::kAheadSeconds * kSoundRate;
    track.add(limit - 1, a.data(), 4);
    std::vector<float> rest;
    track.take(limit + 3, &rest);
    ASSERT_EQ(rest.size(), size_t(limit + 3 - 7) * kSoundChannels);
    EXPECT_EQ(std::vector<float>(rest.end() - 8, rest.end()), frames({0.1f, 0, 0, 0}));
}

// One stream's fragments of 10 ms, each with the frame at which the clock says it began, and
// what ends up on the track.
class Placement : public ::testing::Test {
protected:
    static constexpr int64_t kFragment = kSoundRate / 100;

    void fragment(int64_t byClock, float level, int64_t frames = kFragment) {
        const std::vector<float> samples(size_t(frames) * kSoundChannels, level);
        placement_.place(&track_, samples.data(), frames, byClock);
    }

    // The track's first frame of that level or louder, from `from` on; -1 if none. Once the
    // fragments are all placed.
    int64_t onset(float level, int64_t from = 0) {
        take();
        for (int64_t i = from; i < int64_t(out_.size()) / kSoundChannels; ++i)
            if (std::fabs(out_[size_t(i) * kSoundChannels]) >= level) return i;
        return -1;
    }

    // The whole track, once the fragments are all placed.
    const std::vector<float> &take() {
        if (out_.empty()) track_.take(SoundTimeline::kAheadSeconds * kSoundRate, &out_);
        return out_;
    }

    SoundTimeline track_;
    SoundPlacement placement_;
    std::vector<float> out_;
};

TEST_F(Placement, SteadyStreamIsLaidEndToEndThroughTheClocksJitter) {
    const int64_t jitter[] = {0, 90, -60, 30, -90, 60, 0, -30};
    for (int i = 0; i < 200; ++i) fragment(kSoundRate / 10 + i * kFragment + jitter[i % 8], 0.5f);
    const std::vector<float> &out = take();
    const int64_t first = kSoundRate / 10;
    ASSERT_GE(int64_t(out.size()), (first + 200 * kFragment) * kSoundChannels);
    int64_t off = 0;
    for (int64_t i = first * kSoundChannels; i < (first + 200 * kFragment) * kSoundChannels; ++i)
        if (out[size_t(i)] != 0.5f) ++off;
    EXPECT_EQ(off, 0) << "samples left as gaps or laid twice";
}

TEST_F(Placement, SoundAfterADryStretchStartsAtItsClock) {
    // The monitor of a stream that runs dry gets 480 frames for every 540 that pass.
    int64_t clock = 0;
    for (int i = 0; i < 60; ++i, clock += 540) fragment(clock, 0.0f);
    fragment(clock, 0.5f);
    EXPECT_NEAR(onset(0.5f), clock, 2 * SoundPlacement::kNudgeFrames);
}

TEST_F(Placement, LateReadOfSilenceIsFollowedAQuarterWindowAtMostThenLetGo) {
    int64_t clock = 0;
    for (int i = 0; i < 30; ++i, clock += kFragment) fragment(clock, 0.0f);
    fragment(clock + kSoundRate / 20, 0.0f);  // read 50 ms late
    clock += kFragment;
    const int64_t cap = int64_t(SoundPlacement::kLeadWindow) * kFragment / 4;
    const int64_t first = clock;
    fragment(clock, 0.5f);
    clock += kFragment;
    for (int i = 0; i < 60; ++i, clock += kFragment) fragment(clock, 0.0f);
    fragment(clock, 0.25f);
    const int64_t soon = onset(0.5f) - first;
    EXPECT_GE(soon, 0);
    EXPECT_LE(soon, cap);
    EXPECT_NEAR(onset(0.25f, first + cap + kFragment), clock, SoundPlacement::kNudgeFrames);
}

TEST_F(Placement, DroppedSamplesArePlacedByTheClockAnew) {
    int64_t clock = 0;
    for (int i = 0; i < 20; ++i, clock += kFragment) fragment(clock, 0.5f);
    clock += kSoundRate / 5;  // the server lost 200 ms
    fragment(clock, 0.25f);
    EXPECT_EQ(onset(0.25f, 20 * kFragment), clock);
}

TEST_F(Placement, CountAheadOfTheClockLeavesSamplesOutNeverLaysThemTwice) {
    // A backlog read in a burst: 480 frames for every 400 that pass.
    int64_t clock = 0;
    for (int i = 0; i < 200; ++i, clock += 400) fragment(clock, 0.5f);
    const std::vector<float> &out = take();
    for (float v : out) ASSERT_LE(v, 0.5f);
    int64_t end = int64_t(out.size()) / kSoundChannels;
    while (end > 0 && out[size_t(end - 1) * kSoundChannels] == 0.0f) --end;
    EXPECT_LT(std::llabs(end - clock), SoundPlacement::kResyncFrames);
}

}  // namespace
}  // namespace server
