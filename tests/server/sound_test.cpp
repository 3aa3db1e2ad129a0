// The sound track's time line (mixing, silence, what comes too late or too far ahead), and
// where a stream's fragments are placed on it, by their count and by the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "sound/sound_capture.h"
#include "sound/sound_timeline.h"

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

    // The whole track, once the fragments are all placed and the stream has ended.
    const std::vector<float> &take() {
        placement_.settle(&track_);
        if (out_.empty()) track_.take(SoundTimeline::kAheadSeconds * kSoundRate, &out_);
        return out_;
    }

    SoundTimeline track_;
    SoundPlacement placement_;
    std::vector<float> out_;
};

// A short sound read late, then nothing (the program corked its stream): nothing follows to tell
// a late burst from a hole, so the quiet check places it by its clock once it has waited twice
// kHoldFrames, and not before; the worker takes the track later than that.
TEST(SoundPlacement, ALateFragmentThatNothingFollowsIsPlacedByTheClockWhenQuiet) {
    constexpr int64_t kFragment = kSoundRate / 100, kLate = 60 * kFragment;
    for (const int64_t waited : {2 * SoundPlacement::kHoldFrames - 1, 2 * SoundPlacement::kHoldFrames}) {
        SoundTimeline track;
        SoundPlacement placement;
        const std::vector<float> quiet(size_t(kFragment) * kSoundChannels, 0.1f),
            loud(size_t(kFragment) * kSoundChannels, 0.5f);
        for (int64_t i = 0; i < 30; ++i) placement.place(&track, quiet.data(), kFragment, i * kFragment);
        placement.place(&track, loud.data(), kFragment, kLate);
        placement.settleQuiet(&track, kLate + waited);
        std::vector<float> out;
        track.take(kLate + kFragment, &out);
        int64_t onset = -1;
        for (int64_t i = 0; i < int64_t(out.size()) / kSoundChannels && onset < 0; ++i)
            if (out[size_t(i) * kSoundChannels] >= 0.5f) onset = i;
        if (waited < 2 * SoundPlacement::kHoldFrames)
            EXPECT_EQ(onset, -1) << "placed after " << waited << " frames of quiet";
        else
            EXPECT_EQ(onset, kLate) << "not placed by its clock after " << waited << " frames of quiet";
    }
}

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

// Deliveries under load, each a stream of 10 ms fragments at the level 0.1 with one of 0.5, the
// beep, which belongs at `beep`. A reader or a sound server that gets no time delivers what
// piled up at once: the first fragment of it is read late with little waiting (its clock reading
// as late as the stall), the rest right after it. A stream that was stopped (corked, its sink
// suspended) resumes at the clock's pace, with nothing for the time between.
TEST(SoundPlacement, LateDeliveryKeepsItsPlaceAHoleGoesToTheClock) {
    constexpr int64_t kFragment = kSoundRate / 100;
    struct Fragment {
        int64_t byClock;
        bool beep;
        int64_t frames = kFragment;
    };
    struct Case {
        const char *what;
        std::vector<Fragment> fragments;
        int64_t beep;
        int64_t within;
    };
    auto steady = [](std::vector<Fragment> *f, int64_t from, int64_t count, int64_t beepAt = -1) {
        for (int64_t i = 0; i < count; ++i) f->push_back({from + i * kFragment, i == beepAt});
    };
    // The next `count` fragments, all read once the clock stands at `readAt`, one waiting each.
    auto burst = [](std::vector<Fragment> *f, int64_t readAt, int64_t count, int64_t beepAt = -1) {
        for (int64_t i = 0; i < count; ++i) f->push_back({readAt - kFragment + i, i == beepAt});
    };
    // The samples from `from` to `upTo` in the uneven pieces PulseAudio hands out, from a frame
    // to a fragment, all read once the clock stands at `readAt`; the beep is the piece that holds
    // frame *beep, which is moved to where that piece begins.
    auto uneven = [](std::vector<Fragment> *f, int64_t from, int64_t upTo, int64_t readAt, int64_t *beep) {
        const int64_t sizes[] = {180, 1, 958, 778, 2, 958, 4, 514, 442};
        for (int64_t at = from, i = 0; at < upTo; at += f->back().frames, ++i) {
            const int64_t frames = std::min(sizes[i % 9], upTo - at);
            const bool beeps = at <= *beep && *beep < at + frames;
            if (beeps) *beep = at;
            f->push_back({readAt - frames + i, beeps, frames});
        }
    };
    std::vector<Case> cases;
    {
        // As seen under load: no read for 262 ms, then 148 ms of samples at once, the rest 7 ms on.
        const int64_t stall = 30 * kFragment + kSoundRate * 262 / 1000, wave = 30 * kFragment + kSoundRate * 148 / 1000;
        const int64_t rest = stall + kSoundRate * 7 / 1000;
        Case c{"a burst in two waves of uneven pieces", {}, 30 * kFragment + 9000, SoundPlacement::kNudgeFrames};
        steady(&c.fragments, 0, 30);
        uneven(&c.fragments, 30 * kFragment, wave, stall, &c.beep);
        uneven(&c.fragments, wave, rest, rest, &c.beep);
        steady(&c.fragments, rest, 30);
        cases.push_back(c);
    }
    {
        // The reader stalls again for 150 ms between the waves.
        const int64_t stall = 30 * kFragment + kSoundRate * 262 / 1000, wave = 30 * kFragment + kSoundRate * 148 / 1000;
        const int64_t rest = stall + kSoundRate * 150 / 1000;
        Case c{"a burst in two waves 150 ms apart", {}, 30 * kFragment + 9000, SoundPlacement::kNudgeFrames};
        steady(&c.fragments, 0, 30);
        uneven(&c.fragments, 30 * kFragment, wave, stall, &c.beep);
        uneven(&c.fragments, wave, rest, rest, &c.beep);
        steady(&c.fragments, rest, 30);
        cases.push_back(c);
    }
    {
        Case c{"a burst 200 ms late, the beep in its middle", {}, 40 * kFragment, SoundPlacement::kNudgeFrames};
        steady(&c.fragments, 0, 30);
        burst(&c.fragments, 50 * kFragment, 20, 10);
        steady(&c.fragments, 50 * kFragment, 30);
        cases.push_back(c);
    }
    {
        Case c{"a burst 550 ms late, the beep at its end", {}, 90 * kFragment, SoundPlacement::kNudgeFrames};
        steady(&c.fragments, 0, 35);
        burst(&c.fragments, 91 * kFragment, 56, 55);
        steady(&c.fragments, 91 * kFragment, 30);
        cases.push_back(c);
    }
    {
        Case c{"two bursts in a row", {}, 62 * kFragment, SoundPlacement::kNudgeFrames};
        steady(&c.fragments, 0, 30);
        burst(&c.fragments, 45 * kFragment, 15);
        burst(&c.fragments, 64 * kFragment, 19, 17);
        steady(&c.fragments, 64 * kFragment, 30);
        cases.push_back(c);
    }
    {
        Case c{"a hole of 300 ms, the beep as the stream resumes", {}, 60 * kFragment, 0};
        steady(&c.fragments, 0, 30);
        steady(&c.fragments, 60 * kFragment, 30, 0);
        cases.push_back(c);
    }
    {
        Case c{"a hole of 150 ms, the beep soon after", {}, 48 * kFragment, 0};
        steady(&c.fragments, 0, 30);
        steady(&c.fragments, 45 * kFragment, 30, 3);
        cases.push_back(c);
    }
    {
        // Its first three fragments come together, read 20 ms late.
        Case c{"a stream corked for a second, resumed", {}, 130 * kFragment, 2 * kFragment};
        steady(&c.fragments, 0, 30);
        burst(&c.fragments, 133 * kFragment, 3, 0);
        steady(&c.fragments, 133 * kFragment, 30);
        cases.push_back(c);
    }
    {
        Case c{"reads that jitter", {}, 70 * kFragment, SoundPlacement::kNudgeFrames};
        const int64_t jitter[] = {0, 90, -60, 30, -90, 60, 0, -30};
        for (int64_t i = 0; i < 100; ++i) c.fragments.push_back({i * kFragment + jitter[i % 8], i == 70});
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoundTimeline track;
        SoundPlacement placement;
        for (const Fragment &f : c.fragments) {
            const std::vector<float> samples(size_t(f.frames) * kSoundChannels, f.beep ? 0.5f : 0.1f);
            placement.place(&track, samples.data(), f.frames, f.byClock);
        }
        placement.settle(&track);
        std::vector<float> out;
        track.take(SoundTimeline::kAheadSeconds * kSoundRate, &out);
        int64_t onset = 0;
        while (onset < int64_t(out.size()) / kSoundChannels && out[size_t(onset) * kSoundChannels] < 0.5f) ++onset;
        EXPECT_NEAR(onset, c.beep, c.within);
    }
}

}  // namespace
}  // namespace server
