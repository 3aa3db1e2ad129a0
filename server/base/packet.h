// Encoded packets as they leave an encoder and go to the sinks: FFmpeg's reference-counted
// AVPacket, so that a packet going to several sinks shares one buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct AVPacket;
struct AVCodecContext;

namespace server {

struct PacketFree {
    void operator()(AVPacket *p) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using Packets = std::vector<PacketPtr>;

// A new reference to `packet`'s data, with its times and flags; null when out of memory.
PacketPtr sharePacket(const AVPacket &packet);

// Appends every packet `codec` has ready to *out: 0 once it has no more for now, or FFmpeg's
// error code.
int receivePackets(AVCodecContext *codec, Packets *out);

// FFmpeg's text for an error code.
std::string avErrorText(int code);

}  // namespace server
