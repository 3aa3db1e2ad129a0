// A file's container: H.264 and Opus packets in, Matroska or fragmented MP4 on disk. One thread
// at a time; a file sink's, on the pipeline's worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sinks/output.h"
#include "base/packet.h"
#include "sinks/chapters.h"

struct AVCodecParameters;

namespace server {

// Whether `container` keeps the stream headers apart (codecs for it are opened with
// VideoConfig::globalHeader set to this).
bool keepsGlobalHeader(Container container);

// A sound track as a file holds it: the encoder's description and the title the file gives it.
struct SoundStream {
    const AVCodecParameters *parameters = nullptr;
    std::string title;
};
using SoundStreams = std::vector<SoundStream>;

class Muxer {
public:
    // Takes over `fd`, the empty file resolveOutput created as `path`, and writes the header
    // for the stream `video` describes, then a sound track for each of `sound`, in that order, titled.
    // Null and the cause in *error when it cannot (`fd` is closed).
    // With `constantRate` the video's time base is 1/fps: every frame's time is a whole frame.
    static std::unique_ptr<Muxer> open(int fd, const std::string &path, Container container, double fps,
                                       bool constantRate, const AVCodecParameters &video, const SoundStreams &sound,
                                       std::string *error);
    ~Muxer();
    Muxer(const Muxer &) = delete;
    Muxer &operator=(const Muxer &) = delete;

    // Takes one packet (pts in milliseconds). Each is written once the next one has told how
    // long it lasts, or once it has waited longer than writeStalled allows.
    bool write(PacketPtr packet);
    // Takes one packet of sound track `track` (pts in samples at 48 kHz), written as it comes.
    bool writeSound(size_t track, PacketPtr packet);
    // A packet held back for longer than `patience` (the program stopped drawing) is written
    // now, lasting until `nowMs`, so that the file shows it while the stall lasts. That
    // duration is final: a recording that ends in the stall needs its picture once more.
    bool writeStalled(int64_t nowMs, std::chrono::milliseconds patience);
    // Whether the last frame was written ahead by writeStalled and nothing came after it.
    bool wroteAhead() const;
    // Puts everything muxed so far into the file: ends the current cluster or fragment.
    bool flushToDisk();
    // After a failed write: the file is cut back to where the last flush left it, a whole
    // cluster or fragment, and the counts go back with it. Nothing is written afterwards.
    void cutToLastFlush();
    // Whether the file has been removed from under us.
    bool fileRemoved();
    // Removes the file if its name still names it (a file with no frame is no video).
    bool removeFile();
    // Makes the last frame last until `stopMs` and writes the trailer with `chapters`, which
    // `*chaptersKept` says the file holds (Matroska does; fragmented MP4, its index written at the
    // start, cannot). Done afterwards.
    bool finish(int64_t stopMs, const std::vector<Chapter> &chapters = {}, bool *chaptersKept = nullptr);

    const std::string &error() const { return error_; }  // why the last call failed
    uint64_t framesWritten() const { return framesWritten_; }
    int64_t endMs() const { return endMs_; }  // end of the last frame in the file

private:
    struct Impl;
    explicit Muxer(std::unique_ptr<Impl> impl);
    bool writePending();
    bool fail(int code);

    std::unique_ptr<Impl> impl_;
    std::string error_;
    bool failed_ = false;
    bool finished_ = false;
    uint64_t framesWritten_ = 0;
    uint64_t framesSinceFlush_ = 0;
    int64_t endMs_ = 0;
    int64_t flushedBytes_ = 0;    // the file's size after the last flush
    uint64_t framesFlushed_ = 0;  // frames in the file then
    int64_t endFlushedMs_ = 0;
    bool lastWrittenAhead_ = false;
    std::chrono::steady_clock::time_point pendingSince_{};
};

}  // namespace server
