// An encoder backend: a program's frames in, packets of CODEC's stream out. The pipeline owns
// one, lends it to the idle-time helper for a frame at a time, and hands its packets to the
// sinks. Backends live in a file each (encoder_x264.cpp, encoder_x265.cpp, encoder_svtav1.cpp);
// openVideoEncoder chooses one.
//
// What every backend promises, because the pipeline and the sinks rely on it:
// - One thread at a time calls it, and it may move between threads from one call to the next.
//   It starts no threads of its own: a frame costs the priority of the thread that submits it.
//   (x265 runs its one frame encoder on a thread of its own, made when it opens, which the
//   caller waits for; SVT-AV1 runs its own threads, made by the thread that opens it, and
//   holds pictures: see held().)
// - Backends opened alike (the same VideoConfig) describe the same stream, headers included, so
//   the packets of a spare one opened alike continue another's stream: its first picture is a
//   keyframe, and a muxer opened with the first one's parameters takes them.
// - Each picture submitted comes out as its own packet, in the order submitted: no reordering,
//   no lookahead. A sink may start at any keyframe and stop anywhere. Most backends hand the
//   packet out before submit() returns; one that holds pictures (held() above 0) hands them out
//   as later pictures push them through, at settle() or at the flush, and never makes its
//   caller wait for a picture it holds while it takes the next.
// - Packets carry the pts given (milliseconds) and the keyframe flag; a keyframe comes at least
//   once every encoding.keyframeIntervalMs of pts, and whenever forceKeyframe() asked for one.
// - Pictures are 8-bit yuv420p at the padded output size, BT.601 limited range, tagged so; with
//   encoding.hdr, where the backend takes it, 10-bit yuv420p10le, BT.2020 and PQ, tagged so and
//   with the mastering display's and content light's metadata (encode/colour.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/frame.h"
#include "base/packet.h"
#include "encode/encoding.h"

struct AVCodecParameters;

namespace server {

struct VideoConfig {
    uint32_t width = 0, height = 0;        // frames as they come in
    uint32_t outWidth = 0, outHeight = 0;  // picture in the file, before padding to even sizes
    double fps = 30.0;
    bool globalHeader = true;  // the container keeps the stream headers apart
    Encoding encoding;
};

// Encoded sizes: yuv420p halves the colour planes, so an odd dimension gets one more column or
// row, a copy of the last one.
inline uint32_t paddedToEven(uint32_t n) {
    return n + (n & 1u);
}

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // Flips, converts and scales `frame` into the backend's picture; done with the pixels when
    // it returns.
    virtual bool load(const FrameRef &frame) = 0;
    // Encodes the picture loaded last at `ptsMs` (milliseconds from time zero, strictly
    // increasing); nothing when none was loaded yet.
    virtual bool submit(int64_t ptsMs) = 0;
    // Moves the packets made so far to the end of *out, those that came out since included.
    virtual void takePackets(Packets *out) = 0;
    // Pictures submitted whose packets have not come out yet.
    virtual uint64_t held() const = 0;
    // Every picture held comes out now (the stream goes on; its next picture may be a keyframe).
    virtual bool settle() = 0;
    // The next picture submitted is a keyframe, whatever the interval says.
    virtual void forceKeyframe() = 0;
    // Whatever the backend still holds comes out as packets. Done afterwards.
    virtual bool flush() = 0;
    // The stream's parameters, headers included, for a muxer.
    virtual bool describe(AVCodecParameters *parameters) const = 0;
    // Why the last call failed; a failed backend fails every later call.
    virtual const std::string &error() const = 0;

    // load() and submit() in one.
    bool submit(const FrameRef &frame, int64_t ptsMs) { return load(frame) && submit(ptsMs); }
};

// The backend for `config`'s codec. Null and the cause in *error when none can open.
std::unique_ptr<VideoEncoder> openVideoEncoder(const VideoConfig &config, std::string *error);
// Why `config`'s codec cannot record it here (this FFmpeg lacks its encoder, the picture is too
// small for it); null when it can.
const char *codecRefuses(const VideoConfig &config);
// Whether `codec`'s encoder works on threads of its own and holds pictures (SVT-AV1).
bool codecHasOwnThreads(wire::Codec codec);
// The codec and its encoder, for messages: "AV1 (SVT-AV1)".
const char *codecName(wire::Codec codec);

// The backends.
std::unique_ptr<VideoEncoder> openX264(const VideoConfig &config, std::string *error);
std::unique_ptr<VideoEncoder> openX265(const VideoConfig &config, std::string *error);
std::unique_ptr<VideoEncoder> openSvtAv1(const VideoConfig &config, std::string *error);

}  // namespace server
