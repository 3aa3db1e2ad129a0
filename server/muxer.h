// The file half of a recording: H.264 packets in, Matroska or fragmented MP4 on disk. Used by
// the worker thread only.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "video_codec.h"

namespace mivo {

class SoundCodec;

// Whether `container` keeps the stream headers apart (codecs for it are opened with
// VideoConfig::globalHeader set to this).
bool keepsGlobalHeader(Container container);

class Muxer {
public:
    // Takes over `fd`, the empty file resolveOutput created as `path`, and writes the header
    // for the stream `codec` makes, then a sound track for each of `sound`, in that order. Null
    // and the cause in *error when it cannot (`fd` is closed).
    static std::unique_ptr<Muxer> open(int fd, const std::string &path, Container container,
                                       double fps, const VideoCodec &codec,
                                       const std::vector<const SoundCodec *> &sound, std::string *error);
    // The same for streams described by `video` and `sound` (the codecs' describe()): a clip
    // of packets encoded earlier.
    static std::unique_ptr<Muxer> open(int fd, const std::string &path, Container container, double fps,
                                       const AVCodecParameters &video,
                                       const std::vector<const AVCodecParameters *> &sound, std::string *error);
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
    // Whether the file has been removed from under us.
    bool fileRemoved();
    // Makes the last frame last until `stopMs` and writes the trailer. Done afterwards.
    bool finish(int64_t stopMs);

    const std::string &error() const { return error_; }  // why the last call failed
    uint64_t framesWritten() const { return framesWritten_; }
    int64_t endMs() const { return endMs_; }              // end of the last frame in the file

private:
    struct Impl;
    explicit Muxer(std::unique_ptr<Impl> impl);
    using Describe = std::function<bool(AVCodecParameters *)>;
    static std::unique_ptr<Muxer> open(int fd, const std::string &path, Container container, double fps,
                                       const Describe &video, const std::vector<Describe> &sound, std::string *error);
    bool writePending();
    bool fail(int code);

    std::unique_ptr<Impl> impl_;
    std::string error_;
    bool failed_ = false;
    bool finished_ = false;
    uint64_t framesWritten_ = 0;
    uint64_t framesSinceFlush_ = 0;
    int64_t endMs_ = 0;
    bool lastWrittenAhead_ = false;
    std::chrono::steady_clock::time_point pendingSince_{};
};

}  // namespace mivo
