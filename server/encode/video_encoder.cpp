/*
 * Chooses the libavcodec-backed encoder for a recording's codec, checks ahead whether this FFmpeg
 * build and the picture size allow that codec, and names codecs for messages; HEVC and AV1 get
 * their own backends and rules, while H.264 and any other value end at x264.
 */
#include "encode/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {

// A hardware backend goes first here once there is one, with x264 as the fallback when its
// device cannot be opened.
std::unique_ptr<VideoEncoder> openVideoEncoder(const VideoConfig &config, std::string *error) {
    switch (config.encoding.codec) {
        case wire::Codec::Hevc:
            return openX265(config, error);
        case wire::Codec::Av1:
            return openSvtAv1(config, error);
        case wire::Codec::H264:
            break;
    }
    // H.264 breaks out of the switch to reach this line, so any codec value no case matches also
    // opens x264.
    return openX264(config, error);
}

const char *codecRefuses(const VideoConfig &config) {
    switch (config.encoding.codec) {
        case wire::Codec::Hevc:
            return avcodec_find_encoder_by_name("libx265") ? nullptr : "this FFmpeg has no libx265 encoder";
        case wire::Codec::Av1:
            if (!avcodec_find_encoder_by_name("libsvtav1")) return "this FFmpeg has no libsvtav1 encoder";
            // Checks the output size before padding: 63x64 is refused, 64x64 passes.
            return config.outWidth < 64 || config.outHeight < 64 ? "SVT-AV1 needs a picture of 64x64 or more" : nullptr;
        case wire::Codec::H264:
            break;
    }
    return nullptr;
}

bool codecHasOwnThreads(wire::Codec codec) {
    return codec == wire::Codec::Av1;
}

const char *codecName(wire::Codec codec) {
    switch (codec) {
        case wire::Codec::Hevc:
            return "HEVC (x265)";
        case wire::Codec::Av1:
            return "AV1 (SVT-AV1)";
        case wire::Codec::H264:
            break;
    }
    // H.264 and unmatched values share this name.
    return "H.264 (x264)";
}

}  // namespace server
