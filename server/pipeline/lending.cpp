#include "pipeline/lending.h"

#include <algorithm>
#include <new>

namespace server {
namespace {

// After the idle-time helper missed a deadline, the worker encodes alone for a while
// (idleHelperRetryMs). A helper that misses again soon after, before it has encoded a second's
// worth of frames, finds the machine as busy as before: the spell alone doubles, up to
// kLongestHold. One that had been keeping up hit a passing peak: the first spell again.
constexpr std::chrono::milliseconds kLongestHold(32000);

}  // namespace

Lending::Lending(const LendingSettings &settings) : settings_(settings), hold_(firstHold()) {}

Lending::~Lending() {
    close();
}

std::chrono::milliseconds Lending::firstHold() const {
    return std::chrono::milliseconds(std::max<uint32_t>(1, settings_.idleHelperRetryMs));
}

std::unique_ptr<VideoEncoder> Lending::openEncoder(std::string *cause) const {
    try {
        return openVideoEncoder(settings_.video, cause);
    } catch (const std::bad_alloc &) {
        *cause = "out of memory";
        return nullptr;
    }
}

bool Lending::open(std::string *cause) {
    encoder_ = openEncoder(cause);
    if (!encoder_) return false;
    // Without the helper (no idle priority to be had) the worker encodes every frame itself. A
    // codec that encodes on threads of its own gains nothing from it, and one the helper is
    // left holding would lose the pictures it holds.
    std::string unused;
    if (settings_.idleHelper && !codecHasOwnThreads(settings_.video.encoding.codec))
        helper_ = EncodeHelper::start(&unused);
    if (helper_) spare_ = openEncoder(&unused);
    if (!spare_) helper_.reset();
    return true;
}

void Lending::close() {
    if (helper_) helperCpuNs_ = helper_->cpuNs();
    helper_.reset();
    spare_.reset();
    encoder_.reset();
}

// The helper gets the frame while it is keeping up, and not for a while after it missed.
bool Lending::helperTakes(Clock::time_point now) {
    if (!helper_ || now < directUntil_ || !helper_->available()) return false;
    if (!spare_) {
        std::string unused;
        spare_ = openEncoder(&unused);
        if (!spare_) return false;
    }
    return true;
}

void Lending::missed(Clock::time_point now) {
    ++takeovers_;
    if (double(helperRun_) >= settings_.video.fps)
        hold_ = firstHold();
    else if (takeovers_ > 1)
        hold_ = std::min(hold_ * 2, kLongestHold);
    helperRun_ = 0;
    directUntil_ = now + hold_;
}

Lending::Clock::time_point Lending::deadlineFor(const FrameRef &frame) const {
    // The frame path has queueCapacity slots: one for the frame it reads next, one the helper
    // may be left holding, this frame's, and those behind it. The helper may keep the frame
    // while all but two of those fill up, no longer: a worker that takes it back then has to
    // encode it and the frames behind it at its share of a busy machine (20-25 ms a frame
    // for a heavy 1920x1080 scene) before the frame path runs out; with one period of grace
    // client_bench dropped 2 frames in 300. Two periods (66 ms at 30 fps) with six slots:
    // glxgears at 1280x720 leaves its idle time in bursts, and one period was too short for
    // the helper to keep up there.
    const double slots = std::max<double>(1, double(settings_.queueCapacity) - 4);
    const auto budget = std::chrono::nanoseconds(int64_t(slots * 1e9 / settings_.video.fps));
    // steady_clock is CLOCK_MONOTONIC, the clock capture times are taken on.
    return Clock::time_point(std::chrono::nanoseconds(frame.captureTimeNs)) + budget;
}

bool Lending::encode(const FrameRef &frame, int64_t ptsMs, Packets *out) {
    bool encoded = false, ok = false;
    const bool lent = helperTakes(Clock::now());
    if (lent) {
        helper_->post(std::move(encoder_), frame, ptsMs);
        switch (helper_->wait(deadlineFor(frame), &encoder_, out, &ok)) {
            case EncodeHelper::Outcome::Done:
                encoded = true;
                ++framesByHelper_;
                ++helperRun_;
                break;
            case EncodeHelper::Outcome::Reclaimed:
                missed(Clock::now());
                break;
            case EncodeHelper::Outcome::Abandoned:
                missed(Clock::now());
                ++restarts_;
                encoder_ = std::move(spare_);
                break;
        }
    }
    if (!encoded) {
        ok = encoder_->submit(frame, ptsMs);
        encoder_->takePackets(out);
    }
    if (lent)
        helper_->doneWithFrame();
    else
        releaseFrame(frame);
    return ok;
}

}  // namespace server
