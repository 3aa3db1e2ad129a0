// The sound track's time line (mixing, silence, what comes too late or too far ahead) and the
// process tree that decides whose playback streams are the program's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "sound_capture.h"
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

TEST(SoundCapture, ProgramTreeByParents) {
    const pid_t self = getpid();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A grandchild, so that the walk goes up more than one parent.
        if (fork() == 0) {
            close(ready[0]);
            char c = 0;
            (void)!write(ready[1], &c, 1);
            pause();
        }
        pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The grandchild's pid is not known here; its parent's children are found through /proc.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", child, child);
    FILE *file = fopen(path, "re");
    int grandchild = 0;
    if (file) {
        if (fscanf(file, "%d", &grandchild) != 1) grandchild = 0;
        fclose(file);
    }

    EXPECT_TRUE(descendsFrom(self, self));
    EXPECT_TRUE(descendsFrom(child, self));
    if (grandchild > 0) {
        EXPECT_TRUE(descendsFrom(grandchild, self));
        EXPECT_TRUE(descendsFrom(grandchild, child));
    }
    EXPECT_FALSE(descendsFrom(getppid(), self));
    EXPECT_FALSE(descendsFrom(self, child));
    EXPECT_FALSE(descendsFrom(0, self));
    EXPECT_FALSE(descendsFrom(1, self));

    if (grandchild > 0) kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace mivo
