// How a recording's video is encoded: CODEC, QUALITY, BITRATE and KEYFRAME_INTERVAL as the Start
// record carries them, already checked. Each backend turns them into its codec's own options.
#pragma once

#include <cstdint>

#include "wire.h"

namespace server {

constexpr int64_t kKeyframeIntervalMs = 1000;

struct Encoding {
    wire::Codec codec = wire::Codec::H264;
    uint32_t quality = uint32_t(wire::Quality::Medium);  // a CRF 0 to 51, or a wire::Quality level
    uint32_t bitrateKbits = 0;                           // 0: quality-driven
    int64_t keyframeIntervalMs = kKeyframeIntervalMs;    // at most this much pts between keyframes
    bool hdr = false;  // 10-bit BT.2020 PQ with its metadata, where the backend can; else SDR
    // FRAME_RATE_MODE = constant: every frame lasts 1/fps, the file's time base is 1/fps, and the
    // pipeline repeats or leaves out frames to keep to the clock.
    bool constantRate = false;

    bool operator==(const Encoding &o) const {
        return codec == o.codec && quality == o.quality && bitrateKbits == o.bitrateKbits &&
               keyframeIntervalMs == o.keyframeIntervalMs && hdr == o.hdr && constantRate == o.constantRate;
    }
};

}  // namespace server
