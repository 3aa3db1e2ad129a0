// What every recording's file owes its user, whichever pipeline it rides on: a recording of its
// own or one riding the replay buffer, and the buffer's clips. Real encoder, real files judged
// by ffprobe and ffmpeg, a real PulseAudio for the sound's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sinks/file_sink.h"
#include "sinks/output.h"
#include "pipeline/recorder.h"
#include "recording_support.h"
#include "pipeline/replay.h"

namespace server {
namespace {

using namespace test;

constexpr int64_t kMs = 1000000;
constexpr double kFps = 30;
constexpr int64_t kPeriodNs = int64_t(1e9 / kFps);

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t countLines(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void fillNoise(SyntheticFrame &frame, uint32_t state) {
    for (uint8_t &byte : frame.pixels()) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
}

// Both kinds of recording through one face: on a pipeline of its own, or riding a replay
// buffer that was started with it.
class Recording {
public:
    enum Kind { Own, Riding };

    Recording(Kind kind, const TempDir &dir, const std::string &name, uint32_t width, uint32_t height, int64_t startNs,
              SoundSettings sound = {}) {
        OutputTarget target;
        Error refused;
        EXPECT_TRUE(resolveOutput(("file://" + (dir / name)).c_str(), &target, &refused)) << refused.message;
        std::string error;
        path_ = target.path;
        if (kind == Own) {
            RecorderSettings s;
            s.width = s.outWidth = width;
            s.height = s.outHeight = height;
            s.fps = kFps;
            s.path = target.path;
            s.container = target.container;
            s.fd = target.releaseFd();
            s.startTimeNs = startNs;
            s.sound = sound;
            recorder_ = startRecorder(s, &refused);
            EXPECT_TRUE(recorder_) << refused.message;
            return;
        }
        ReplaySettings s;
        s.video.width = s.video.outWidth = width;
        s.video.height = s.video.outHeight = height;
        s.video.fps = kFps;
        s.seconds = 10;
        s.output = "file://" + (dir / "game-2026-12-13-05:42:58.mivo");
        s.program = "game";
        s.startTimeNs = startNs;
        s.sound = sound;
        replay_ = startReplay(s, &refused);
        EXPECT_TRUE(replay_) << refused.message;
        if (!replay_) return;
        file_ = startReplayRecording(*replay_, target, nullptr, &error);
        EXPECT_TRUE(file_) << error;
    }

    ~Recording() {
        if (replay_) stopReplay(*replay_);
    }

    bool ok() const { return recorder_ || file_; }
    const std::string &path() const { return path_; }
    Replay *replay() const { return replay_.get(); }

    void feed(SyntheticFrame &frame, int64_t captureNs) {
        if (recorder_)
            submitFrame(*recorder_, frame.ref(captureNs));
        else
            submitToReplay(*replay_, frame.ref(captureNs));
        frame.waitReleased();
    }

    bool failed() const {
        if (recorder_) return recorderFailed(*recorder_);
        return stats_.failed || (file_ && file_->failed());
    }

    RecorderStats stop(int64_t stopNs) {
        if (recorder_) return stats_ = finishRecorder(std::move(recorder_), stopNs);
        return stats_ = stopReplayRecording(*replay_, file_, stopNs);
    }

private:
    std::string path_;
    std::unique_ptr<Recorder> recorder_;
    std::shared_ptr<Replay> replay_;
    std::shared_ptr<FileSink> file_;
    RecorderStats stats_;
};

const char *kindName(Recording::Kind kind) {
    return kind == Recording::Own ? "own pipeline" : "riding the buffer";
}

// Every recording owns its file from start to finish: two riding one buffer, in any order of
// starts and stops, a start at once after a stop included.
TEST(Sinks, RecordingsRidingOneBufferKeepTheirOwnFiles) {
    struct Step {
        char recording;  // 'A' or 'B'
        bool start;
        int framesAfter;  // fed before the next step
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"overlapping", {{'A', true, 20}, {'B', true, 20}, {'A', false, 20}, {'B', false, 0}}},
        {"nested", {{'A', true, 20}, {'B', true, 20}, {'B', false, 20}, {'A', false, 0}}},
        {"a start at once after a stop", {{'A', true, 30}, {'A', false, 0}, {'B', true, 30}, {'B', false, 0}}},
        {"stop and start with one frame between", {{'A', true, 30}, {'A', false, 1}, {'B', true, 30}, {'B', false, 0}}},
    };
    // SVT-AV1 holds pictures and restarts for a keyframe: each recording still gets its every frame.
    for (const wire::Codec codec : {wire::Codec::H264, wire::Codec::Av1})
        for (const Case &c : cases) {
            SCOPED_TRACE(codec == wire::Codec::Av1 ? "av1" : "h264");
            TempDir dir;
            ReplaySettings s;
            s.video.width = s.video.outWidth = 64;
            s.video.height = s.video.outHeight = 64;
            s.video.fps = kFps;
            s.video.encoding.codec = codec;
            s.seconds = 10;
            s.output = "file://" + (dir / "game.mivo");
            s.program = "game";
            s.startTimeNs = 1000 * kMs;
            std::string error;
            Error notStarted;
            std::shared_ptr<Replay> replay = startReplay(s, &notStarted);
            ASSERT_TRUE(replay) << notStarted.message;
            SyntheticFrame frame(64, 64, quadrants(64, 64));
            int64_t next = s.startTimeNs;
            struct Running {
                std::string path;
                std::shared_ptr<FileSink> file;
                int frames = 0;
                int64_t startNs = 0;
                RecorderStats stats;
                bool stopped = false;
            } running[2];
            for (const Step &step : c.steps) {
                Running &r = running[step.recording - 'A'];
                if (step.start) {
                    OutputTarget target;
                    Error refused;
                    ASSERT_TRUE(resolveOutput(("file://" + (dir / std::string(1, step.recording)) + ".mivo").c_str(),
                                              &target, &refused))
                        << refused.message;
                    r.path = target.path;
                    r.startNs = next;
                    r.file = startReplayRecording(*replay, target, nullptr, &error);
                    ASSERT_TRUE(r.file) << c.name << ": " << error;
                } else {
                    r.stats = stopReplayRecording(*replay, r.file, next);
                    r.stopped = true;
                }
                for (int i = 0; i < step.framesAfter; ++i, next += kPeriodNs) {
                    submitToReplay(*replay, frame.ref(next));
                    ASSERT_TRUE(frame.waitReleased());
                    for (Running &each : running)
                        if (each.file && !each.stopped) ++each.frames;
                }
            }
            stopReplay(*replay);
            for (const Running &r : running) {
                SCOPED_TRACE(std::string(c.name) + ", " + r.path);
                EXPECT_EQ(r.stats.path, r.path);
                EXPECT_FALSE(r.stats.failed);
                EXPECT_EQ(r.stats.framesWritten, uint64_t(r.frames));
                Probe p = probe(r.path);
                ASSERT_TRUE(p.ok) << "the file was not finished";
                EXPECT_EQ(p.packetStarts.size(), size_t(r.frames));
                EXPECT_GT(p.duration, 0) << "no index, no duration: the trailer is missing";
            }
        }
}

// A recording that took no frame leaves no file behind; but only the file it made goes: one
// renamed meanwhile stays, and whatever now has its name is never touched.
TEST(Sinks, AFileWithNoFrameIsRemovedOnlyWhileItIsStillOurs) {
    for (Recording::Kind kind : {Recording::Own, Recording::Riding}) {
        SCOPED_TRACE(kindName(kind));
        TempDir dir;
        {
            Recording untouched(kind, dir, "plain.mivo", 64, 48, monotonicNowNs());
            ASSERT_TRUE(untouched.ok());
            const RecorderStats stats = untouched.stop(monotonicNowNs());
            EXPECT_TRUE(stats.discarded);
            EXPECT_NE(access(untouched.path().c_str(), F_OK), 0) << "an empty recording was kept";
        }
        Recording moved(kind, dir, "moved.mivo", 64, 48, monotonicNowNs());
        ASSERT_TRUE(moved.ok());
        const std::string elsewhere = dir / "renamed.mivo";
        ASSERT_EQ(rename(moved.path().c_str(), elsewhere.c_str()), 0);
        {
            std::ofstream other(moved.path());
            other << "someone else's file";
        }
        const RecorderStats stats = moved.stop(monotonicNowNs());
        EXPECT_FALSE(stats.discarded);
        EXPECT_EQ(readFile(moved.path()), "someone else's file") << "a file of the same name was removed";
    }
}

// The buffer's end waits for the saves under way, as the server's exit waits for the buffer:
// a save asked for by a key press is never cut off.
TEST(Sinks, TheBufferEndsOnlyAfterItsSavesAreWritten) {
    TempDir dir;
    ReplaySettings s;
    s.video.width = s.video.outWidth = 320;
    s.video.height = s.video.outHeight = 240;
    s.video.fps = kFps;
    s.seconds = 10;
    s.output = "file://" + (dir / "game-2026-12-13-05:42:58.mivo");
    s.program = "game";
    s.startTimeNs = 1000 * kMs;
    std::string error;
    Error notStarted;
    std::shared_ptr<Replay> replay = startReplay(s, &notStarted);
    ASSERT_TRUE(replay) << notStarted.message;
    SyntheticFrame frame(320, 240, solid({0, 0, 0}));
    int64_t next = s.startTimeNs;
    // Noise, so that the clip has megabytes to write.
    for (int i = 0; i < 300; ++i, next += kPeriodNs) {
        fillNoise(frame, uint32_t(i) + 1);
        submitToReplay(*replay, frame.ref(next));
        ASSERT_TRUE(frame.waitReleased());
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(saveReplayInBackground(replay, 0, next, nullptr));
    stopReplay(*replay);
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find("Vorna saved the last ");
    ASSERT_NE(at, std::string::npos) << "the buffer ended before its save: " << log;
    const size_t to = log.find(" to ", at);
    const std::string path = log.substr(to + 4, log.find('\n', to) - to - 4);
    Probe p = probe(path);
    ASSERT_TRUE(p.ok) << path;
    EXPECT_EQ(p.packetStarts.size(), 300u);
    EXPECT_GT(p.duration, 9.9);
}

// The removed-file check and the stall check hold for every recording: a riding one's file
// removed from under it ends it with one ERROR line; a program that stops drawing has its
// last frame in the file within a second.
TEST(Sinks, EveryRecordingHasTheRemovedFileAndStallChecks) {
    for (Recording::Kind kind : {Recording::Own, Recording::Riding}) {
        SCOPED_TRACE(kindName(kind));
        {
            TempDir dir;
            testing::internal::CaptureStderr();
            Recording r(kind, dir, "removed.mivo", 64, 48, monotonicNowNs());
            ASSERT_TRUE(r.ok());
            SyntheticFrame frame(64, 48, quadrants(64, 48));
            r.feed(frame, monotonicNowNs());
            ASSERT_EQ(unlink(r.path().c_str()), 0);
            const int64_t deadline = monotonicNowNs() + 5000 * kMs;
            while (!r.failed() && monotonicNowNs() < deadline) {
                r.feed(frame, monotonicNowNs());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(r.failed());
            const RecorderStats stats = r.stop(monotonicNowNs());
            const std::string text = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(stats.failed) << "a removed file was reported as written";
            EXPECT_EQ(countLines(text, "| ERROR ]:"), 1u) << text;
            EXPECT_NE(text.find(r.path() + " failed: the file was removed"), std::string::npos) << text;
        }
        {
            TempDir dir;
            const int64_t startNs = monotonicNowNs();
            Recording r(kind, dir, "stalled.mkv", 64, 48, startNs);
            ASSERT_TRUE(r.ok());
            SyntheticFrame frame(64, 48, quadrants(64, 48));
            for (int i = 0; i < 5; ++i) {
                r.feed(frame, monotonicNowNs());
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
            // The program stops drawing; within a second its last frame is on disk.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            Probe during = probe(r.path());
            EXPECT_TRUE(during.ok);
            EXPECT_EQ(during.packetStarts.size(), 5u) << "the last frame before the stall is not in the file";
            EXPECT_FALSE(r.stop(monotonicNowNs()).failed);
        }
    }
}

// On a file-size limit (SIGXFSZ ignored, as the server does) the file ends at the last whole
// cluster or fragment: every frame reported as written is in the file and decodes.
TEST(Sinks, AWriteErrorLeavesEveryFrameReportedWrittenPlayable) {
    for (Recording::Kind kind : {Recording::Own, Recording::Riding})
        for (const char *name : {"limited.mivo", "limited.mp4"}) {
            SCOPED_TRACE(std::string(kindName(kind)) + ", " + name);
            TempDir dir;
            const std::string count = dir / "written.txt", log = dir / "stderr.txt";
            const std::string path = dir / name;
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 2);
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {1024 * 1024, 1024 * 1024};
                setrlimit(RLIMIT_FSIZE, &limit);
                Recording r(kind, dir, name, 320, 240, monotonicNowNs());
                if (!r.ok()) _exit(1);
                SyntheticFrame frame(320, 240, solid({0, 0, 0}));
                const int64_t deadline = monotonicNowNs() + 20000 * kMs;
                for (uint32_t i = 1; !r.failed() && monotonicNowNs() < deadline; ++i) {
                    // Noise, but a picture that changes slowly enough to pass a flush or two.
                    fillNoise(frame, i);
                    r.feed(frame, monotonicNowNs());
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                const RecorderStats stats = r.stop(monotonicNowNs());
                std::ofstream(count) << stats.framesWritten;
                _exit(stats.failed ? 0 : 2);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status)) << readFile(log);
            ASSERT_EQ(WEXITSTATUS(status), 0) << readFile(log);
            EXPECT_NE(readFile(log).find("failed: File too large"), std::string::npos) << readFile(log);
            const int written = std::atoi(readFile(count).c_str());
            ASSERT_GT(written, 0);
            Probe p = probe(path);
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(p.packetStarts.size(), size_t(written)) << "frames reported written that are not in the file";
            EXPECT_FALSE(decodeFrame(path, written - 1, 320, 240).empty()) << "the last frame reported does not decode";
        }
}

// A PulseAudio of the test's own, on a runtime folder of its own, with a null sink as the default
// output: AUDIO = desktop records its monitor. It ends with the test.
class PulseAudio {
public:
    explicit PulseAudio(const TempDir &dir) : runtime_(dir / "runtime") {
        mkdir(runtime_.c_str(), 0700);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            setenv("HOME", runtime_.c_str(), 1);
            unsetenv("PULSE_SERVER");
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                   "--disable-shm=yes", "--load=module-native-protocol-unix", nullptr);
            _exit(127);
        }
        server_ = "unix:" + runtime_ + "/pulse/native";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pactl({"info"}) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready_ =
            pactl({"load-module", "module-null-sink", "sink_name=speakers"}) && pactl({"set-default-sink", "speakers"});
        if (ready_) setenv("PULSE_SERVER", server_.c_str(), 1);
    }

    ~PulseAudio() {
        unsetenv("PULSE_SERVER");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }

private:
    bool pactl(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "PULSE_SERVER=" + server_, "pactl"});
        return runProgram(args).status == 0;
    }

    std::string runtime_, server_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Where the file's first sound track stops playing, in seconds, as decoded (what an Opus packet
// pads at its end is left out); -1 without one.
double soundEnd(const std::string &path) {
    const ProgramResult r = runProgram({VORNA_FFPROBE, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "frame=pts_time,nb_samples", "-of", "csv=p=0", path});
    double end = -1;
    std::istringstream rows(r.out);
    for (std::string row; std::getline(rows, row);) {
        const size_t comma = row.find(',');
        if (comma == std::string::npos) continue;
        end = std::max(end, std::atof(row.c_str()) + std::atof(row.c_str() + comma + 1) / 48000);
    }
    return end;
}

// Sound is encoded a little behind the clock; at a stop it is flushed up to the stop, so a
// recording's tracks, a riding one's and a clip's end with the picture, within a frame.
TEST(Sinks, SoundEndsWithThePicture) {
    TempDir dir;
    PulseAudio pulse(dir);
    if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio to be started here";
    SoundSettings sound;
    sound.tracks.push_back({{SoundSourceChoice::Desktop, {}}});
    enum What { Own, Riding, Clip };
    for (What what : {Own, Riding, Clip}) {
        const char *name = what == Own ? "own.mkv" : what == Riding ? "riding.mkv" : "clip";
        SCOPED_TRACE(name);
        Recording r(what == Own ? Recording::Own : Recording::Riding, dir, name, 64, 48, monotonicNowNs(), sound);
        ASSERT_TRUE(r.ok());
        SyntheticFrame frame(64, 48, quadrants(64, 48));
        for (int i = 0; i < 45; ++i) {
            r.feed(frame, monotonicNowNs());
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        std::string path = r.path();
        if (what == Clip) {
            const SavedClip clip = saveReplay(*r.replay(), 0, monotonicNowNs());
            ASSERT_TRUE(clip.ok) << clip.error;
            path = clip.path;
        } else {
            r.stop(monotonicNowNs());
        }
        const Probe p = probe(path);
        ASSERT_TRUE(p.ok) << path;
        const double end = soundEnd(path);
        EXPECT_GT(end, 0) << path << " has no sound track";
        EXPECT_NEAR(end, p.end, 1.0 / kFps) << path << ": the sound ends at " << end << " s, the picture at " << p.end;
    }
}

}  // namespace
}  // namespace server
