// The x264 backend: H.264 through libx264.
#include "encode/lavc_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace server {
namespace {

// Speed first: the encoder shares the machine with the program it records, so every level keeps
// the fastest preset and QUALITY moves the rate factor alone. A slower preset would buy more
// picture per bit with CPU time the program needs; a lower CRF costs mostly the bits it writes.
constexpr RateFactors kRates{28, 23, 19, 15};

void configure(AVCodecContext *c, const Encoding &encoding) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);  // no lookahead, no B-frames, no frame delay
    if (encoding.bitrateKbits == 0) av_opt_set_int(c->priv_data, "crf", rateFactor(encoding.quality, kRates), 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
}

const CodecRecipe kX264{"libx264", "H.264", configure, false};

}  // namespace

std::unique_ptr<VideoEncoder> openX264(const VideoConfig &config, std::string *error) {
    return openLavcEncoder(kX264, config, error);
}

}  // namespace server
