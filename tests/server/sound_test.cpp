// The sound track's time line: mixing, silence, what comes too late or too far ahead.
#include <gtest/gtest.h>

#include <vector>

#include "sound_timeline.h"

namespace mivo {
namespace {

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

}  // namespace
}  // namespace mivo
