// The sound half of a recording: stereo 48 kHz float samples in, Opus packets (libopus through
// FFmpeg, about 128 kb/s) out, timed in samples from the recording's time zero. Worker only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"

struct AVCodecParameters;

namespace server {

class SoundCodec {
public:
    // Null and the cause in *error when libopus is missing.
    static std::unique_ptr<SoundCodec> open(bool globalHeader, std::string *error);
    ~SoundCodec();
    SoundCodec(const SoundCodec &) = delete;
    SoundCodec &operator=(const SoundCodec &) = delete;

    // Frames a packet covers; encode() takes whole packets' worth.
    int frameSize() const;
    // Encodes frameSize() interleaved stereo frames, the next ones in the track.
    bool encode(const float *samples, Packets *out);
    // What the encoder still holds. Done afterwards.
    bool finish(Packets *out);
    bool describe(AVCodecParameters *parameters) const;
    const std::string &error() const { return error_; }

private:
    struct Impl;
    explicit SoundCodec(std::unique_ptr<Impl> impl);
    bool drain(Packets *out);
    bool fail(int code);

    std::unique_ptr<Impl> impl_;
    std::string error_;
    int64_t nextPts_ = 0;
};

}  // namespace server
