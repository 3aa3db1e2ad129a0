/*
 * Wraps FFmpeg's packet calls: an owning pointer that frees through av_packet_free, clones that
 * share a buffer, draining an encoder, and error text.
 */
#include "base/packet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace server {

void PacketFree::operator()(AVPacket *p) const {
    av_packet_free(&p);
}

PacketPtr sharePacket(const AVPacket &packet) {
    return PacketPtr(av_packet_clone(&packet));
}

int receivePackets(AVCodecContext *codec, Packets *out) {
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return AVERROR(ENOMEM);
        int rc = avcodec_receive_packet(codec, packet.get());
        // EAGAIN means the encoder wants more input and EOF means it is drained. Both end the loop
        // as success, with the packets already collected left in *out.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return rc;
        out->push_back(std::move(packet));
    }
}

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace server
