// The replay buffer through the real encoder: frames whose capture times run ahead of the clock
// (a minute of a program's frames in a second or two of encoding), clips judged by ffprobe.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "recording_support.h"
#include "replay.h"

namespace mivo {
namespace {

using namespace test;

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr double kFps = 30;
constexpr int64_t kStartNs = 1000000000;
constexpr int64_t kPeriodNs = int64_t(1e9 / kFps);

class ReplayTest : public ::testing::Test {
protected:
    std::shared_ptr<Replay> start(uint32_t seconds, const std::string &name = "game-2026-12-13-05:42:58.mivo",
                                  uint64_t ceiling = uint64_t(1) << 30) {
        ReplaySettings s;
        s.video.width = s.video.outWidth = kWidth;
        s.video.height = s.video.outHeight = kHeight;
        s.video.fps = kFps;
        s.seconds = seconds;
        s.output = "file://" + dir_.path() + "/" + name;
        s.program = "game";
        s.startTimeNs = kStartNs;
        s.ceilingBytes = ceiling;
        std::string error;
        std::shared_ptr<Replay> replay = startReplay(s, &error);
        EXPECT_TRUE(replay) << error;
        return replay;
    }

    // `seconds` more of frames, each of new noise: the encoder's worst, so sizes count.
    void run(Replay &replay, double seconds) {
        for (const int64_t end = next_ + int64_t(seconds * 1e9); next_ < end; next_ += kPeriodNs) {
            for (uint8_t &byte : frame_.pixels()) byte = uint8_t(std::rand());
            submitToReplay(replay, frame_.ref(next_));
            frame_.waitReleased();
        }
    }

    int64_t now() const { return next_; }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.path().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    SyntheticFrame frame_{kWidth, kHeight, solid({0, 0, 0})};
    int64_t next_ = kStartNs;
};

TEST_F(ReplayTest, HoldsTheLastSecondsAndOneKeyframeIntervalWhateverTheRun) {
    std::shared_ptr<Replay> replay = start(2);
    uint64_t mostEarly = 0, mostLate = 0;
    for (int second = 1; second <= 60; ++second) {
        run(*replay, 1.0);
        const double held = replayHeldSeconds(*replay);
        EXPECT_LE(held, 3.05) << "after " << second << " s";
        if (second >= 3) {
            EXPECT_GE(held, 2.0) << "after " << second << " s";
        }
        uint64_t &most = second <= 10 ? mostEarly : mostLate;
        most = std::max(most, replayHeldBytes(*replay));
    }
    // The ring holds 2 to 3 s as the keyframes fall: up to half as much again, never more.
    EXPECT_LE(mostLate, mostEarly * 3 / 2) << "the ring grew with the running time";
    stopReplay(*replay);
}

TEST_F(ReplayTest, ClipsStartAtAKeyframeBeforeWhatWasAskedAndEndAtTheRequest) {
    struct Case {
        const char *name;
        uint32_t replay;
        double ran;
        double last;
        double shortest, longest;  // the clip's length
    };
    const Case cases[] = {
        {"all the buffer", 5, 12, 0, 5, 6.05},
        {"the last part", 5, 12, 2, 2, 3.05},
        {"more than it keeps", 5, 12, 9, 5, 6.05},
        {"a program younger than asked", 5, 3, 0, 2.95, 3.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next_ = kStartNs;
        std::shared_ptr<Replay> replay = start(c.replay);
        run(*replay, c.ran);
        const SavedClip clip = saveReplay(*replay, c.last, now());
        ASSERT_TRUE(clip.ok) << clip.error;
        const Probe p = probe(clip.path);
        ASSERT_TRUE(p.ok);
        EXPECT_GE(p.duration, c.shortest);
        EXPECT_LE(p.duration, c.longest);
        EXPECT_NEAR(clip.seconds, p.duration, 0.05);
        ASSERT_FALSE(p.packetStarts.empty());
        EXPECT_EQ(p.packetStarts.front(), 0.0);
        // Frames every period, none missing in the middle.
        for (size_t i = 1; i < p.packetStarts.size(); ++i)
            EXPECT_LE(p.packetStarts[i] - p.packetStarts[i - 1], 0.04) << "after frame " << i;
        stopReplay(*replay);
    }
}

TEST_F(ReplayTest, ClipsAreNamedAfterTheRecordingsAndNeverOverwrite) {
    struct Case {
        const char *output;
        const char *pattern;
    };
    const Case cases[] = {
        {"game-2026-12-13-05:42:58.mivo", R"(game-replay-\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d(-2)?\.mivo)"},
        {"clip.mkv", R"(clip-replay(-2)?\.mkv)"},
        {"clip", R"(clip-replay(-2)?\.mivo)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        std::shared_ptr<Replay> replay = start(2, c.output);
        run(*replay, 1.0);
        const SavedClip first = saveReplay(*replay, 0, now());
        const SavedClip second = saveReplay(*replay, 0, now());
        ASSERT_TRUE(first.ok && second.ok) << first.error << second.error;
        EXPECT_NE(first.path, second.path);
        for (const SavedClip *clip : {&first, &second})
            EXPECT_TRUE(std::regex_match(clip->path.substr(clip->path.rfind('/') + 1), std::regex(c.pattern)))
                << clip->path;
        stopReplay(*replay);
    }
}

TEST_F(ReplayTest, AFailedSaveSaysSoAndKeepsTheBuffer) {
    std::shared_ptr<Replay> replay = start(2, "clips/game-2026-12-13-05:42:58.mivo");
    EXPECT_FALSE(saveReplay(*replay, 0, now()).ok) << "a buffer without a frame saved something";
    run(*replay, 3.0);
    const double held = replayHeldSeconds(*replay);
    {
        std::ofstream blocker(dir_ / "clips");  // a file where the folder should be
    }
    const SavedClip failed = saveReplay(*replay, 0, now());
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("the buffer is kept"), std::string::npos) << failed.error;
    EXPECT_EQ(replayHeldSeconds(*replay), held);
    unlink((dir_ / "clips").c_str());
    const SavedClip saved = saveReplay(*replay, 0, now());
    EXPECT_TRUE(saved.ok) << saved.error;
    EXPECT_GE(saved.seconds, 2.0);
    stopReplay(*replay);
}

TEST_F(ReplayTest, AtItsCeilingTheOldestGoFirst) {
    std::shared_ptr<Replay> replay = start(30, "game.mivo", 64 * 1024);
    run(*replay, 10.0);
    EXPECT_LE(replayHeldBytes(*replay), 64u * 1024);
    EXPECT_LT(replayHeldSeconds(*replay), 10.0);
    const SavedClip clip = saveReplay(*replay, 0, now());
    ASSERT_TRUE(clip.ok) << clip.error;
    EXPECT_EQ(probe(clip.path).packetStarts.front(), 0.0);
    stopReplay(*replay);
}

}  // namespace
}  // namespace mivo
