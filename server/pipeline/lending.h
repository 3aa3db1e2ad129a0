// The worker's encoder and what it lends: each frame goes to the idle-time helper with the
// encoder while the helper keeps up; after it misses a deadline the worker encodes alone for a
// while, longer while misses follow each other closely, with a spare encoder opened alike ready
// so that the next miss costs no time to set one up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/frame.h"
#include "base/packet.h"
#include "encode/encode_helper.h"
#include "encode/video_encoder.h"

namespace server {

struct LendingSettings {
    VideoConfig video;
    uint32_t queueCapacity = 6;         // the frame path's slots: how long the helper may keep one
    bool idleHelper = true;             // encode on idle CPU time while there is some
    uint32_t idleHelperRetryMs = 1000;  // encode alone this long after the helper missed once
};

class Lending {
public:
    explicit Lending(const LendingSettings &settings);
    ~Lending();
    Lending(const Lending &) = delete;
    Lending &operator=(const Lending &) = delete;

    // Opens the encoder, and the helper with a spare when idle priority can be had. False and
    // the cause in *cause when the encoder cannot open.
    bool open(std::string *cause);
    // Encodes `frame` at `ptsMs`, on idle time or here, appends its packets to *out and releases
    // the frame. False when the encoder failed (error() says why).
    bool encode(const FrameRef &frame, int64_t ptsMs, Packets *out);
    // The encoder the worker holds between frames: for a picture again, a keyframe, the flush.
    VideoEncoder &encoder() { return *encoder_; }
    bool opened() const { return encoder_ != nullptr; }
    // Lets the helper, the spare and the encoder go; the helper's CPU time is kept.
    void close();

    uint64_t framesByHelper() const { return framesByHelper_; }
    uint64_t takeovers() const { return takeovers_; }
    uint64_t restarts() const { return restarts_; }
    int64_t helperCpuNs() const { return helperCpuNs_; }

private:
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<VideoEncoder> openEncoder(std::string *cause) const;
    std::chrono::milliseconds firstHold() const;
    bool helperTakes(Clock::time_point now);
    void missed(Clock::time_point now);
    Clock::time_point deadlineFor(const FrameRef &frame) const;

    LendingSettings settings_;
    // The worker's alone, but for the encoder while it is lent to the helper for one frame.
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<VideoEncoder> spare_;  // ready for when the helper keeps one
    std::unique_ptr<EncodeHelper> helper_;
    Clock::time_point directUntil_{};
    uint64_t helperRun_ = 0;  // frames the helper encoded since its last miss
    std::chrono::milliseconds hold_{1000};
    uint64_t framesByHelper_ = 0, takeovers_ = 0, restarts_ = 0;
    int64_t helperCpuNs_ = 0;
};

}  // namespace server
