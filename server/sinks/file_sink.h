// A recording's file as a sink: it starts at the first keyframe it is given, which becomes its
// time zero; flushes what it has every tick, writes a frame held back in a stall, notices its
// file removed; and at the end writes the trailer. Every recording is one of these, whether its
// pipeline is its own or the replay buffer's, and so is every clip a save writes.
//
// A write error ends it with one ERROR line: the file is cut back to the last flush, a whole
// cluster or fragment, so every frame it reports as written plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "sinks/chapters.h"
#include "sinks/muxer.h"
#include "sinks/output.h"
#include "sinks/sink.h"

namespace server {

struct FileSinkSettings {
    double fps = 30.0;
    bool constantRate = false;  // FRAME_RATE_MODE = constant
    int64_t timeZeroNs = 0;     // CLOCK_MONOTONIC of the pipeline's time zero
    // The file's own time zero in the pipeline's milliseconds; -1: its first keyframe's. A
    // recording on a pipeline of its own starts with the pipeline, sound before its first
    // frame included.
    int64_t zeroMs = -1;
    uint32_t verbosity = kDefaultVerbosity;
    bool logFailure = true;        // a failure gets its ERROR line here; a save words its own
    bool removeOnFailure = false;  // a clip that could not be written whole is not kept
    bool sidecar = true;           // chapters go to FILE.chapters.txt as they come (a clip: written at once)
    // Called once, on the worker, when a write error has ended the file (after its ERROR line,
    // `line`, was logged).
    std::function<void(const std::string &line)> onFailure;
};

struct FileStats {
    std::string path;
    uint64_t framesWritten = 0;
    double durationSeconds = 0;
    bool failed = false;     // a write error ended it early
    bool discarded = false;  // no frame was written, so the file was removed
    std::string error;       // why it failed
};

class FileSink : public Sink {
public:
    // Takes `target`'s file and writes the header for the streams. Null and the cause in *error
    // (the file is then given back as resolveOutput's name).
    static std::shared_ptr<FileSink> open(OutputTarget &target, const AVCodecParameters &video,
                                          const SoundStreams &sound, const FileSinkSettings &settings,
                                          std::string *error);

    void video(const AVPacket &packet) override;
    void sound(size_t track, const AVPacket &packet) override;
    void tick(int64_t nowNs) override;
    int64_t lastPictureAgainAt(int64_t stopNs) const override;
    void broken(const std::string &cause, bool soundOnly) override;
    void finish(int64_t stopNs) override;
    // A chapter at `ms`; while the file is written its sidecar holds the chapters so far.
    void mark(int64_t ms, const std::string &label) override;

    // Whether a write error has ended it; from any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // After finish().
    const FileStats &stats() const { return stats_; }

private:
    FileSink(std::unique_ptr<Muxer> muxer, const std::string &path, const FileSinkSettings &settings);
    int64_t fileMs(int64_t ns) const;
    void fail(const std::string &cause, const char *who);
    void writeSidecar(int64_t endMs);

    std::unique_ptr<Muxer> muxer_;
    FileSinkSettings settings_;
    FileStats stats_;
    bool started_ = false;
    bool firstFlushed_ = false;
    int64_t zeroMs_ = 0;  // the first keyframe's pts: the file's time zero
    std::atomic<bool> failed_{false};
    std::vector<Chapter> chapters_;
    bool sidecarSaid_ = false;
};

}  // namespace server
