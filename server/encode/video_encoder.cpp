#include "encode/video_encoder.h"

namespace server {

// A hardware backend goes first here once there is one, with x264 as the fallback when its
// device cannot be opened.
std::unique_ptr<VideoEncoder> openVideoEncoder(const VideoConfig &config, std::string *error) {
    if (config.encoding.codec == wire::Codec::Hevc) return openX265(config, error);
    return openX264(config, error);
}

}  // namespace server
