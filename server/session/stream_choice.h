// STREAM as the settings files give it to a program, read by the server as it reads ON_SAVE, and
// what streaming asks of the encoder. A settings file that holds a stream URL (STREAM, or an
// OUTPUT that streams) and that others may read gets one WARN: the URL holds a key.
#pragma once

#include <cstdint>
#include <string>

#include "encode/encoding.h"

namespace server {

struct StreamChoice {
    std::string url;           // STREAM; empty: none
    bool keyframeSet = false;  // a file names KEYFRAME_INTERVAL
};

StreamChoice readStreamChoice(const std::string &program, uint32_t verbosity);

// A recording that streams: a constant bitrate (BITRATE, or kStreamKbits where it is 0) and a
// keyframe every kStreamKeyframeMs unless a file names KEYFRAME_INTERVAL.
constexpr uint32_t kStreamKbits = 6000;
constexpr int64_t kStreamKeyframeMs = 2000;
void encodeForStreaming(const StreamChoice &choice, Encoding *encoding);

}  // namespace server
