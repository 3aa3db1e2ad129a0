// The x265 backend: HEVC through libx265, set up as x264 is: the fastest preset, no lookahead,
// no B-frames, one frame encoder and no thread pool, so each picture comes out before submit()
// returns. x265 still runs that one frame encoder on a thread of its own, which the submitting
// thread waits for: the CPU time is the same, spent on another thread.
#include "encode/lavc_encoder.h"

#include "encode/colour.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace server {
namespace {

// HEVC's rate factor for a picture like x264's is about 5 higher; a number QUALITY gives is
// taken as it stands.
constexpr RateFactors kRates{33, 28, 24, 20};

void configure(AVCodecContext *c, const Encoding &encoding) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (encoding.bitrateKbits == 0) av_opt_set_int(c->priv_data, "crf", rateFactor(encoding.quality, kRates), 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    // Closed GOPs, so every keyframe is one a file can start at; x265's own log stays quiet.
    std::string params =
        "pools=none:frame-threads=1:lookahead-slices=0:bframes=0:rc-lookahead=0:open-gop=0:log-level=error";
    // The colour tags come from the context; the mastering display and content light go into SEI
    // messages that x265 writes at every keyframe, so a clip cut anywhere keeps them.
    if (encoding.hdr) params += ":hdr10=1:repeat-headers=1:" + x265Mastering();
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
}

const CodecRecipe kX265{"libx265", "HEVC", configure, true};

}  // namespace

std::unique_ptr<VideoEncoder> openX265(const VideoConfig &config, std::string *error) {
    return openLavcEncoder(kX265, config, error);
}

}  // namespace server
