// The SVT-AV1 backend: AV1 through libsvtav1. SVT-AV1 encodes on threads of its own and hands a
// picture's packet back some three pictures later, even in its low-delay structure with no
// lookahead; the shared body takes what has come out at each call, and the rest at settle()
// or the flush. It honours no keyframe asked of it in that structure (FFmpeg 5.1, SVT-AV1
// 1.4: "Force key frame is only supported with RA CRF/CQP mode"), so a keyframe it would not
// place itself restarts it.
#include "encode/lavc_encoder.h"

#include "encode/colour.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace server {
namespace {

// SVT-AV1's rate factor runs 0 to 63; a picture like x264's CRF 23 takes about 38. A number
// QUALITY gives is on x264's scale and stretched onto SVT-AV1's; FFmpeg reads 0 as unset.
constexpr RateFactors kRates{45, 38, 32, 26, 63, 1};

void configure(AVCodecContext *c, const Encoding &encoding) {
    // SVT-AV1 prints its banner and configuration to stderr at every open unless SVT_LOG says
    // otherwise, and reads the variable then; the messages that matter reach us as FFmpeg's
    // errors. Quiet, unless the user chose a level.
    static std::once_flag quiet;
    std::call_once(quiet, [] { setenv("SVT_LOG", "0", 0); });
    // Preset 12 keeps up with 1080p30 on one core; slower presets cost several times more.
    av_opt_set_int(c->priv_data, "preset", 12, 0);
    if (encoding.bitrateKbits == 0) av_opt_set_int(c->priv_data, "crf", rateFactor(encoding.quality, kRates), 0);
    // FFmpeg picks SVT-AV1's CBR when the peak equals the average, which SVT-AV1 refuses; its
    // own CBR with the buffer set below is the same promise.
    c->rc_max_rate = 0;
    // Low delay: every picture predicts from earlier ones only and comes out as one packet, in
    // order (random access reorders and hides pictures); no lookahead; one logical processor,
    // as x264 and x265 run on one thread. BITRATE is SVT-AV1's CBR, which is made for the
    // low-delay structure, with a buffer of two seconds.
    std::string params = "pred-struct=1:lookahead=0:lp=1";
    if (encoding.bitrateKbits > 0) params += ":rc=2:buf-sz=2000:tbr=" + std::to_string(encoding.bitrateKbits);
    // FFmpeg 5.1's wrapper passes no colour description on; SVT-AV1 takes it, by AV1's numbers:
    // BT.2020 primaries (9), PQ (16), BT.2020 non-constant luminance (9).
    if (encoding.hdr)
        params +=
            ":enable-hdr=1:color-primaries=9:transfer-characteristics=16:matrix-coefficients=9:" + svtAv1Mastering();
    av_opt_set(c->priv_data, "svtav1-params", params.c_str(), 0);
}

// Takes 10 bits; places its own keyframes only, so a keyframe asked of it is a restart.
const CodecRecipe kSvtAv1{"libsvtav1", "AV1", configure, true, true};

}  // namespace

std::unique_ptr<VideoEncoder> openSvtAv1(const VideoConfig &config, std::string *error) {
    return openLavcEncoder(kSvtAv1, config, error);
}

}  // namespace server
