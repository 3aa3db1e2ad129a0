// The replay buffer through the real encoder: frames whose capture times run ahead of the clock
// (a minute of a program's frames in a second or two of encoding), clips judged by ffprobe. The
// keep, trim and save rules hold alike with the packets in memory and on disk. At the disk's
// limits (full, a quota, a file-size limit) the ring is fed packets of known sizes.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "recording_support.h"
#include "pipeline/replay.h"
#include "sinks/ring_disk.h"
#include "sinks/ring_sink.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

using namespace test;

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr double kFps = 30;
constexpr int64_t kStartNs = 1000000000;
constexpr int64_t kPeriodNs = int64_t(1e9 / kFps);

// The blocks of the ring's file on disk (found among this process's descriptors as a deleted file
// in `folder`), or -1 when no such file is open.
int64_t ringFileBlocks(const std::string &folder) {
    int64_t found = -1;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        const std::string fd = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX + 1];
        const ssize_t n = readlink(fd.c_str(), target, PATH_MAX);
        if (n <= 0) continue;
        const std::string name(target, size_t(n));
        struct stat st {};
        if (name.rfind(folder + "/", 0) == 0 && name.find("(deleted)") != std::string::npos &&
            stat(fd.c_str(), &st) == 0)
            found = int64_t(st.st_blocks) * 512;
    }
    closedir(d);
    return found;
}

class ReplayFixture : public ::testing::Test {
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
        if (disk_) s.diskFolder = cache();
        s.clearOnSave = clearOnSave_;
        Error error;
        std::shared_ptr<Replay> replay = startReplay(s, &error);
        EXPECT_TRUE(replay) << error.message;
        if (replay) EXPECT_EQ(replayOnDisk(*replay), disk_);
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
    std::string cache() const { return cacheRoot_ + "/vorna"; }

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

    TempDir dir_, cacheDir_;
    std::string cacheRoot_ = cacheDir_.path();
    SyntheticFrame frame_{kWidth, kHeight, solid({0, 0, 0})};
    int64_t next_ = kStartNs;
    bool disk_ = false;
    bool clearOnSave_ = false;
};

using ReplayInMemory = ReplayFixture;
using ReplayOnDisk = ReplayFixture;

// REPLAY_STORAGE's two values, for the rules they share.
class ReplayTest : public ReplayFixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override { disk_ = std::string(GetParam()) == "disk"; }
};

TEST_P(ReplayTest, HoldsTheLastSecondsAndOneKeyframeIntervalWhateverTheRun) {
    std::shared_ptr<Replay> replay = start(2);
    uint64_t mostEarly = 0, mostLate = 0;
    int64_t mostOnDisk = 0;
    for (int second = 1; second <= 60; ++second) {
        run(*replay, 1.0);
        const double held = replayHeldSeconds(*replay);
        EXPECT_LE(held, 3.05) << "after " << second << " s";
        if (second >= 3) {
            EXPECT_GE(held, 2.0) << "after " << second << " s";
        }
        uint64_t &most = second <= 10 ? mostEarly : mostLate;
        most = std::max(most, replayHeldBytes(*replay));
        if (disk_) {
            // The file's blocks follow what the ring holds, plus the chunk not yet punched out.
            const int64_t blocks = ringFileBlocks(cache());
            ASSERT_GE(blocks, 0) << "no ring file open";
            EXPECT_LE(uint64_t(blocks), replayHeldBytes(*replay) + RingDisk::kChunkBytes + 4096)
                << "after " << second << " s";
            if (second > 10) mostOnDisk = std::max(mostOnDisk, blocks);
        }
    }
    // The ring holds 2 to 3 s as the keyframes fall: up to half as much again, never more.
    EXPECT_LE(mostLate, mostEarly * 3 / 2) << "the ring grew with the running time";
    if (disk_) {
        EXPECT_LE(uint64_t(mostOnDisk), mostEarly * 3 / 2 + RingDisk::kChunkBytes + 4096)
            << "the file grew with the running time";
    }
    stopReplay(*replay);
}

TEST_P(ReplayTest, ClipsStartAtAKeyframeBeforeWhatWasAskedAndEndAtTheRequest) {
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

TEST_P(ReplayTest, ClipsAreNamedAfterTheRecordingsAndNeverOverwrite) {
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

TEST_P(ReplayTest, AFailedSaveSaysSoAndKeepsTheBuffer) {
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

// REPLAY_CLEAR_ON_SAVE: the clip after a save holds only what came after it; a save that
// failed empties nothing.
TEST_P(ReplayTest, WithClearOnSaveTheNextClipStartsAfterTheLastSave) {
    struct Case {
        bool clear;
        double shortest, longest;  // the second clip, 2 s after the first save of a 5 s buffer
    };
    for (const Case &c : {Case{true, 1.9, 2.05}, Case{false, 5, 6.05}}) {
        SCOPED_TRACE(c.clear ? "cleared" : "kept");
        clearOnSave_ = c.clear;
        next_ = kStartNs;
        std::shared_ptr<Replay> replay = start(5, c.clear ? "cleared.mkv" : "kept.mkv");
        run(*replay, 8);
        const SavedClip first = saveReplay(*replay, 0, now());
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_GE(first.seconds, 5);
        if (c.clear) {
            EXPECT_EQ(replayHeldSeconds(*replay), 0);
            EXPECT_FALSE(saveReplay(*replay, 0, now()).ok) << "an emptied buffer saved something";
        }
        run(*replay, 2);
        const SavedClip second = saveReplay(*replay, 0, now());
        ASSERT_TRUE(second.ok) << second.error;
        const Probe p = probe(second.path);
        ASSERT_TRUE(p.ok);
        EXPECT_GE(p.duration, c.shortest);
        EXPECT_LE(p.duration, c.longest);
        stopReplay(*replay);
    }
}

// (start, title) of each chapter ffprobe finds in `path`.
std::vector<std::pair<double, std::string>> chaptersOf(const std::string &path) {
    const test_support::ProgramResult r =
        test_support::runProgram({VORNA_FFPROBE, "-v", "error", "-show_entries",
                                  "chapter=start_time:chapter_tags=title", "-of", "csv=p=0", path});
    std::vector<std::pair<double, std::string>> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos) out.emplace_back(std::stod(line.substr(0, comma)), line.substr(comma + 1));
    }
    return out;
}

TEST_P(ReplayTest, AClipKeepsTheMarksInItsSpanFromItsStart) {
    std::shared_ptr<Replay> replay = start(5, "marked.mkv");
    run(*replay, 2);
    ASSERT_TRUE(markReplay(*replay, now(), "dropped"));
    run(*replay, 8);
    const int64_t keptNs = now();
    ASSERT_TRUE(markReplay(*replay, keptNs, ""));
    run(*replay, 0.5);
    ASSERT_TRUE(markReplay(*replay, now(), "second"));
    run(*replay, 0.5);
    const int64_t requestNs = now();
    ASSERT_TRUE(markReplay(*replay, requestNs + kPeriodNs, "after the request"));
    for (double last : {2.0, 0.0}) {
        SCOPED_TRACE(last);
        const SavedClip clip = saveReplay(*replay, last, requestNs);
        ASSERT_TRUE(clip.ok) << clip.error;
        const Probe p = probe(clip.path);
        ASSERT_TRUE(p.ok);
        // The clip ends at the request: its start lies its length before.
        const double startS = double(requestNs - kStartNs) / 1e9 - p.end;
        const auto chapters = chaptersOf(clip.path);
        ASSERT_EQ(chapters.size(), 2u);
        EXPECT_EQ(chapters[0].second, "Mark 1");
        EXPECT_EQ(chapters[1].second, "second");
        EXPECT_NEAR(chapters[0].first, double(keptNs - kStartNs) / 1e9 - startS, 1.5 / kFps);
        EXPECT_NEAR(chapters[1].first - chapters[0].first, 0.5, 1.5 / kFps);
    }
    stopReplay(*replay);
    EXPECT_FALSE(markReplay(*replay, now(), "ended")) << "a buffer that ended took a mark";
}

TEST_P(ReplayTest, WithClearOnSaveAFailedSaveKeepsTheBuffer) {
    clearOnSave_ = true;
    std::shared_ptr<Replay> replay = start(2, "clips/game-2026-12-13-05:42:58.mivo");
    run(*replay, 3.0);
    { std::ofstream blocker(dir_ / "clips"); }
    EXPECT_FALSE(saveReplay(*replay, 0, now()).ok);
    unlink((dir_ / "clips").c_str());
    const SavedClip saved = saveReplay(*replay, 0, now());
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_GE(saved.seconds, 2.0);
    stopReplay(*replay);
}

TEST_F(ReplayInMemory, AtItsCeilingTheOldestGoFirstAndTheWarnNamesTheDisk) {
    testing::internal::CaptureStderr();
    std::shared_ptr<Replay> replay = start(30, "game.mivo", 64 * 1024);
    run(*replay, 10.0);
    EXPECT_LE(replayHeldBytes(*replay), 64u * 1024);
    EXPECT_LT(replayHeldSeconds(*replay), 10.0);
    const SavedClip clip = saveReplay(*replay, 0, now());
    ASSERT_TRUE(clip.ok) << clip.error;
    EXPECT_EQ(probe(clip.path).packetStarts.front(), 0.0);
    stopReplay(*replay);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reached its ceiling of 0 MiB before 30 s"), std::string::npos) << err;
    EXPECT_NE(err.find("REPLAY_STORAGE = disk"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Storage, ReplayTest, ::testing::Values("memory", "disk"));

TEST_F(ReplayOnDisk, TheFileIsNamelessInAFolderOfTheUsersOwn) {
    struct Case {
        const char *name;
        int folderBefore;  // -1: none; else the mode of the folder made before
        bool blocker;      // a file stands where the folder should be
        bool onDisk;
    };
    const Case cases[] = {
        {"made when missing", -1, false, true},
        {"closed to others when it was open", 0755, false, true},
        {"a file in its place keeps the buffer in memory", -1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        cacheRoot_ = root.path() + "/cache";  // missing too: made on the way
        if (c.folderBefore >= 0) {
            ASSERT_EQ(mkdir(cacheRoot_.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(cache().c_str(), mode_t(c.folderBefore)), 0);
            ASSERT_EQ(chmod(cache().c_str(), mode_t(c.folderBefore)), 0);
        }
        if (c.blocker) {
            ASSERT_EQ(mkdir(cacheRoot_.c_str(), 0700), 0);
            std::ofstream(cache()) << "x";
        }
        disk_ = true;
        testing::internal::CaptureStderr();
        std::shared_ptr<Replay> replay;
        {
            ReplaySettings s;
            s.video.width = s.video.outWidth = kWidth;
            s.video.height = s.video.outHeight = kHeight;
            s.video.fps = kFps;
            s.seconds = 2;
            s.output = "file://" + dir_.path() + "/game.mivo";
            s.program = "game";
            s.startTimeNs = kStartNs;
            s.diskFolder = cache();
            Error error;
            replay = startReplay(s, &error);
            ASSERT_TRUE(replay) << error.message;
        }
        EXPECT_EQ(replayOnDisk(*replay), c.onDisk);
        next_ = kStartNs;
        run(*replay, 1.0);
        EXPECT_TRUE(saveReplay(*replay, 0, now()).ok);
        if (c.onDisk) {
            struct stat st {};
            ASSERT_EQ(stat(cache().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_GT(ringFileBlocks(cache()), 0) << "no deleted file of the ring is open";
            DIR *d = opendir(cache().c_str());
            ASSERT_TRUE(d);
            while (dirent *e = readdir(d)) EXPECT_EQ(e->d_name[0], '.') << "a name left in the folder: " << e->d_name;
            closedir(d);
        }
        stopReplay(*replay);
        replay.reset();
        EXPECT_EQ(ringFileBlocks(cache()), -1) << "the ring's file is still open";
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("stays in memory, as REPLAY_STORAGE = disk cannot be kept") != std::string::npos, !c.onDisk)
            << err;
    }
}

// A folder or an OUTPUT may hold any byte but NUL: the lines that name them stay one line each,
// their control characters escaped, while the files keep their own names.
TEST_F(ReplayOnDisk, NamesWithControlCharactersStayOnOneLine) {
    struct Case {
        const char *name, *inUrl, *printed;
    } cases[] = {
        {"line\nbreak", "line%0Abreak", "line\\nbreak"},
        {"\x1b[31mred", "%1B[31mred", "\\x1b[31mred"},
        {"tab\there\r", "tab%09here%0D", "tab\\there\\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        TempDir root;
        // A file where the folder should be: the WARN that keeps the buffer in memory names it.
        cacheRoot_ = root / c.name;
        ASSERT_EQ(mkdir(cacheRoot_.c_str(), 0700), 0);
        std::ofstream(cache()) << "x";
        testing::internal::CaptureStderr();
        ReplaySettings s;
        s.video.width = s.video.outWidth = kWidth;
        s.video.height = s.video.outHeight = kHeight;
        s.video.fps = kFps;
        s.seconds = 2;
        s.output = "file://" + dir_.path() + "/" + c.inUrl + ".mivo";
        s.program = "game";
        s.startTimeNs = kStartNs;
        s.diskFolder = cache();
        Error error;
        std::shared_ptr<Replay> replay = startReplay(s, &error);
        ASSERT_TRUE(replay) << error.message;
        next_ = kStartNs;
        run(*replay, 1.0);
        const SavedClip clip = saveReplay(*replay, 0, now());
        stopReplay(*replay);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(clip.ok) << clip.error;
        EXPECT_EQ(clip.path, dir_ / (std::string(c.name) + "-replay.mivo"));
        EXPECT_EQ(access(clip.path.c_str(), F_OK), 0) << clip.path;

        const std::string folderLine = root.path() + "/" + c.printed + "/vorna is not a folder of this user's own\n";
        const std::string savedLine = " s to " + dir_.path() + "/" + c.printed + "-replay.mivo\n";
        EXPECT_NE(err.find(folderLine), std::string::npos) << err;
        EXPECT_NE(err.find(savedLine), std::string::npos) << err;
        size_t lines = 0;
        for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1, ++lines)
            EXPECT_EQ(err.compare(at, 2, "[ "), 0) << "a line that is no log line: " << err.substr(at);
        EXPECT_EQ(lines, 2u) << err;
        for (unsigned char ch : err) {
            if (ch == '\n') continue;
            EXPECT_GE(ch, 0x20) << err;
        }
    }
}

// A full disk: the oldest part goes with one WARN; every frame still reaches the ring, and a
// clip saved then is whole from a keyframe on. A small tmpfs of a mount namespace of our own.
TEST_F(ReplayOnDisk, AFullDiskDropsTheOldestPartWithOneWarn) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of our own here: " << strerror(errno);
    ASSERT_EQ(mount("tmpfs", cacheRoot_.c_str(), "tmpfs", 0, "size=384k,mode=0700"), 0) << strerror(errno);
    disk_ = true;
    testing::internal::CaptureStderr();
    std::shared_ptr<Replay> replay = start(30);
    run(*replay, 2.0);
    const uint64_t before = replayHeldBytes(*replay);
    run(*replay, 10.0);
    const double held = replayHeldSeconds(*replay);
    EXPECT_LT(held, 10.0) << "the ring kept more than the disk holds";
    EXPECT_GT(held, 0.5);
    EXPECT_LE(ringFileBlocks(cache()), 384 * 1024);
    EXPECT_GT(before, 0u);
    const SavedClip clip = saveReplay(*replay, 0, now());
    ASSERT_TRUE(clip.ok) << clip.error;
    const Probe p = probe(clip.path);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.packetStarts.empty());
    EXPECT_EQ(p.packetStarts.front(), 0.0);
    EXPECT_NEAR(p.duration, held, 0.1);
    for (size_t i = 1; i < p.packetStarts.size(); ++i)
        EXPECT_LE(p.packetStarts[i] - p.packetStarts[i - 1], 0.04) << "after frame " << i;
    stopReplay(*replay);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t warns = 0;
    for (size_t at = 0;
         (at = err.find("is full: the replay buffer of game drops its oldest part", at)) != std::string::npos; ++at)
        ++warns;
    EXPECT_EQ(warns, 1u) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

// A file-size limit (ulimit -f) on this process while it lives, with SIGXFSZ ignored as the
// server does, so a write past it fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = before_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit before_ {};
    sighandler_t previous_;
    bool ok_ = false;
};

size_t countLines(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The bytes of data a file holds, holes left out: what it takes of a disk.
uint64_t dataBytes(int fd) {
    uint64_t total = 0;
    for (off_t at = 0;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) break;
        total += uint64_t(hole - data);
        at = hole;
    }
    return total;
}

// A disk with room for `*room` bytes of the ring's file: a write that would take more fails with
// `error`, as on a full disk (ENOSPC) or a quota used up (EDQUOT). Every write appends here.
RingDisk::Writer diskWithRoom(std::shared_ptr<uint64_t> room, int error = ENOSPC) {
    return [room, error](int fd, const void *data, size_t size, off_t at) -> ssize_t {
        if (dataBytes(fd) + size > *room) {
            errno = error;
            return -1;
        }
        return pwrite(fd, data, size, at);
    };
}

// Pictures of known sizes, as an encoder hands them over: a keyframe of 16 KiB, then P-frames of
// 4 KiB, ten a keyframe interval, at 30 a second.
constexpr size_t kKeyBytes = 16 * 1024, kPBytes = 4 * 1024, kInterval = 10;
constexpr uint64_t kIntervalBytes = kKeyBytes + (kInterval - 1) * kPBytes;

class PacketRing {
public:
    PacketRing(const std::string &folder, const std::string &clips, RingDisk::Writer writer = {}) {
        RingSettings s;
        s.seconds = 3600;
        s.fps = kFps;
        s.output = "file://" + clips + "/game.mivo";
        s.program = "game";
        s.diskFolder = folder;
        s.diskWriter = std::move(writer);
        ring_ = std::make_unique<RingSink>(s);
        EXPECT_TRUE(ring_->onDisk());
    }

    // The next picture; true when it is a keyframe.
    bool feed() {
        const bool key = frame_ % kInterval == 0;
        std::vector<uint8_t> bytes(key ? kKeyBytes : kPBytes, uint8_t(frame_ | 1));
        AVPacket *packet = av_packet_alloc();
        packet->data = bytes.data();
        packet->size = int(bytes.size());
        packet->pts = packet->dts = int64_t(frame_) * 33;
        packet->duration = 33;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        ring_->video(*packet);
        av_packet_free(&packet);
        ++frame_;
        return key;
    }

    // What a save answers; the parameters are not looked at when the ring holds no picture.
    SavedClip save() {
        AVCodecParameters *video = avcodec_parameters_alloc();
        const SavedClip clip = ring_->save(0, kStartNs + int64_t(frame_) * 33 * 1000000, *video, {});
        avcodec_parameters_free(&video);
        return clip;
    }

    RingSink &ring() { return *ring_; }

private:
    std::unique_ptr<RingSink> ring_;
    size_t frame_ = 0;
};

// Where the disk has room for less than two keyframe intervals, every interval has to make room
// for the next one: after the ring was dropped for a keyframe, what follows the keyframe is kept,
// as far as it fits, up to the next keyframe.
TEST(RingAtTheDisksLimits, AKeyframeThatFollowsADropKeepsWhatComesAfterIt) {
    struct Case {
        const char *name;
        uint64_t room;
        uint64_t heldBeforeAKeyframe;  // every time, once the disk is full
    } cases[] = {
        {"room for one interval and a bit", kIntervalBytes + 8 * 1024, kIntervalBytes},
        {"room for less than one interval", kKeyBytes + 6 * kPBytes, kKeyBytes + 6 * kPBytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache, clips;
        testing::internal::CaptureStderr();
        PacketRing ring(cache.path(), clips.path(), diskWithRoom(std::make_shared<uint64_t>(c.room)));
        for (int interval = 0; interval < 12; ++interval) {
            ASSERT_TRUE(ring.feed());
            if (interval >= 2) {
                EXPECT_EQ(ring.ring().heldBytes(), kKeyBytes) << "interval " << interval;
            }
            for (size_t i = 1; i < kInterval; ++i) ring.feed();
            if (interval >= 1) {
                EXPECT_EQ(ring.ring().heldBytes(), c.heldBeforeAKeyframe) << "interval " << interval;
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countLines(err, "is full: the replay buffer of game drops its oldest part"), 1u) << err;
    }
}

// A file-size limit bounds the ring: it holds what fits under the limit, less at most two
// keyframe intervals, from the moment it got there on; the WARN names the limit.
TEST(RingAtTheDisksLimits, AFileSizeLimitBoundsTheRingInsteadOfEmptyingIt) {
    TempDir cache, clips;
    constexpr rlim_t kLimit = 256 * 1024;
    testing::internal::CaptureStderr();
    {
        FileSizeLimit limit(kLimit);
        ASSERT_TRUE(limit.ok()) << strerror(errno);
        PacketRing ring(cache.path(), clips.path());
        uint64_t least = UINT64_MAX, most = 0;
        for (int frame = 0; frame < 60 * int(kInterval); ++frame) {
            ring.feed();
            if (frame < 10 * int(kInterval)) continue;  // the first time round, it fills
            least = std::min(least, ring.ring().heldBytes());
            most = std::max(most, ring.ring().heldBytes());
        }
        EXPECT_LE(most, kLimit);
        EXPECT_GE(least, kLimit - 2 * kIntervalBytes - kKeyBytes) << "the ring collapsed at the limit";
        EXPECT_LE(ringFileBlocks(cache.path()), int64_t(kLimit));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(err, "the file size limit of 256 KiB (ulimit -f) is reached in " + cache.path() +
                                  ": the replay buffer of game keeps what fits under it"),
              1u)
        << err;
    EXPECT_EQ(err.find("full"), std::string::npos) << err;
}

// Whatever was written round the file's start at a size limit reads back as it was written,
// however the ring releases (a chunk at a time, or block-tight as on a full disk).
TEST(RingAtTheDisksLimits, EveryPacketHeldReadsBackAsWrittenAcrossLaps) {
    TempDir cache;
    constexpr rlim_t kLimit = 3 * 1024 * 1024 + 1000;
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok()) << strerror(errno);
    std::string error;
    std::unique_ptr<RingDisk> disk = RingDisk::open(cache.path(), &error);
    ASSERT_TRUE(disk) << error;
    struct Held {
        uint64_t offset;
        size_t size;
        uint8_t fill;
    };
    std::deque<Held> held;
    uint64_t heldBytes = 0, written = 0;
    uint32_t state = 12345;
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    const auto check = [&](const Held &h) {
        std::vector<uint8_t> back(h.size);
        if (!disk->read(disk->place(h.offset), back.data(), back.size())) return false;
        return std::all_of(back.begin(), back.end(), [&](uint8_t b) { return b == h.fill; });
    };
    for (int step = 0; written < 8 * kLimit; ++step) {
        const size_t size = 1 + next() % 60000;
        const std::vector<uint8_t> bytes(size, uint8_t(1 + step % 255));
        uint64_t offset = 0;
        int result;
        while ((result = disk->append(bytes.data(), size, &offset)) == EFBIG && !held.empty()) {
            ASSERT_TRUE(check(held.front())) << "step " << step << ": the oldest packet was written over";
            heldBytes -= held.front().size;
            held.pop_front();
            if (held.empty())
                disk->restart();
            else
                disk->release(held.front().offset, next() % 2);
        }
        ASSERT_EQ(result, 0) << strerror(result);
        ASSERT_TRUE(held.empty() || offset > held.back().offset) << "offsets went back";
        held.push_back({offset, size, bytes[0]});
        heldBytes += size;
        written += size;
        if (written > 2 * kLimit) {
            EXPECT_GE(heldBytes, kLimit / 2) << "step " << step;
        }
        if (step % 16 != 0) continue;
        for (const Held &h : held) ASSERT_TRUE(check(h)) << "step " << step << ", offset " << h.offset;
    }
    EXPECT_LE(ringFileBlocks(cache.path()), int64_t(kLimit) + int64_t(RingDisk::kBlockBytes));
}

// A save from a ring the disk's limits emptied says so, with the folder, instead of "no picture
// yet"; the buffer is not said to be kept then.
TEST(RingAtTheDisksLimits, ASaveFromARingEmptiedForRoomSaysWhatHappened) {
    struct Case {
        const char *name;
        int error;         // what the disk answers once it has no room; EFBIG: a size limit
        const char *said;  // before " <folder>"
    } cases[] = {
        {"a full disk", ENOSPC, "the disk under"},
        {"a quota used up", EDQUOT, "the disk quota under"},
        {"a size limit below a keyframe", EFBIG, "the file size limit of 8 KiB (ulimit -f) is reached in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache, clips;
        auto room = std::make_shared<uint64_t>(uint64_t(1) << 30);
        testing::internal::CaptureStderr();
        {
            PacketRing ring(cache.path(), clips.path(), diskWithRoom(room, c.error == EFBIG ? ENOSPC : c.error));
            const SavedClip fresh = ring.save();
            EXPECT_NE(fresh.error.find("the buffer holds no picture yet"), std::string::npos) << fresh.error;
            for (size_t i = 0; i < 3 * kInterval; ++i) ring.feed();
            std::unique_ptr<FileSizeLimit> limit;
            if (c.error == EFBIG)
                limit = std::make_unique<FileSizeLimit>(8 * 1024);
            else
                *room = 0;  // something else took the disk
            for (size_t i = 0; i < 2 * kInterval; ++i) ring.feed();
            EXPECT_EQ(ring.ring().heldSeconds(), 0.0);
            const SavedClip clip = ring.save();
            EXPECT_FALSE(clip.ok);
            EXPECT_NE(clip.error.find(std::string(c.said) + " " + cache.path()), std::string::npos) << clip.error;
            EXPECT_NE(clip.error.find("the buffer was dropped to make room"), std::string::npos) << clip.error;
            EXPECT_EQ(clip.error.find("no picture yet"), std::string::npos) << clip.error;
            EXPECT_EQ(clip.error.find("kept for the next try"), std::string::npos) << clip.error;
        }
        testing::internal::GetCapturedStderr();
    }
}

// Through the real encoder: at a size limit the buffer keeps seconds, not a packet, and a clip
// saved after the file went round its start several times plays whole from a keyframe on.
TEST_F(ReplayOnDisk, AtAFileSizeLimitClipsStillPlayWhole) {
    constexpr rlim_t kLimit = 512 * 1024;
    disk_ = true;
    testing::internal::CaptureStderr();
    std::shared_ptr<Replay> replay = start(30);
    double least = 1e9, held = 0;
    {
        FileSizeLimit limit(kLimit);
        ASSERT_TRUE(limit.ok()) << strerror(errno);
        for (int step = 0; step < 40; ++step) {
            run(*replay, 0.5);
            held = replayHeldSeconds(*replay);
            if (step >= 10) least = std::min(least, held);
            EXPECT_LE(replayHeldBytes(*replay), kLimit);
        }
        EXPECT_LE(ringFileBlocks(cache()), int64_t(kLimit));
    }
    EXPECT_GE(least, 1.0) << "the ring collapsed at the limit";
    const SavedClip clip = saveReplay(*replay, 0, now());
    ASSERT_TRUE(clip.ok) << clip.error;
    const Probe p = probe(clip.path);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.packetStarts.empty());
    EXPECT_EQ(p.packetStarts.front(), 0.0);
    EXPECT_NEAR(p.duration, held, 0.1);
    for (size_t i = 1; i < p.packetStarts.size(); ++i)
        EXPECT_LE(p.packetStarts[i] - p.packetStarts[i - 1], 0.04) << "after frame " << i;
    EXPECT_FALSE(decodeFrame(clip.path, int(p.packetStarts.size()) - 1, kWidth, kHeight).empty());
    stopReplay(*replay);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the file size limit of 512 KiB (ulimit -f) is reached"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

}  // namespace
}  // namespace server
