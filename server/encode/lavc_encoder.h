// What the libavcodec backends share: the picture's conversion and scaling, the stream's
// shape (no B-frames, a keyframe by pts, BITRATE's average and buffer) and the packets. A
// backend is its recipe: the encoder's name and the options of its own.
#pragma once

#include <memory>
#include <string>

#include "encode/video_encoder.h"

struct AVCodecContext;

namespace server {

struct CodecRecipe {
    const char *encoder;  // libavcodec's name for it
    const char *name;     // the codec, for messages
    // Sets the encoder's own options on the context before it opens: the rate factor QUALITY
    // maps to when the bitrate is 0, and whatever keeps the promises of video_encoder.h.
    void (*configure)(AVCodecContext *context, const Encoding &encoding);
    // Whether it takes 10-bit pictures: an HDR recording is made only by a backend that does, and
    // configure() then sees encoding.hdr set. The others record SDR.
    bool hdr = false;
    // The codec places keyframes every gop_size pictures itself but takes no keyframe asked of
    // it once it runs: one it would not place there starts a fresh instance, whose first picture
    // is one. The old instance's pictures come out first.
    bool keyframeByRestart = false;
};

// A codec's rate factors for QUALITY's levels, and its scale. A number QUALITY gives is on
// x264's scale, 0 to 51, and is stretched onto the codec's, 0 to `top`, kept at `lowest` or above.
struct RateFactors {
    int low, medium, high, veryHigh;
    int top = 51;
    int lowest = 0;
};
int rateFactor(uint32_t quality, const RateFactors &factors);

std::unique_ptr<VideoEncoder> openLavcEncoder(const CodecRecipe &recipe, const VideoConfig &config, std::string *error);

}  // namespace server
