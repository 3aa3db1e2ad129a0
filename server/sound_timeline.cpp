/*
 * Keeps the part of the track not yet taken in ahead_, indexed from base_. add mixes into it and
 * take hands it out in order, filling gaps with zeros and moving base_ on; both hold the lock.
 */
#include "sound_timeline.h"

#include <algorithm>

namespace mivo {

void SoundTimeline::add(int64_t at, const float *samples, int64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    // This trims frames that come before base_. For example, with base_ 1000, at 990 and 30
    // frames, it skips 10 frames (20 floats) and mixes 20 frames from 1000. Input that lies wholly
    // before base_ ends up as 0 frames and returns.
    if (at < base_) {
        const int64_t late = std::min(frames, base_ - at);
        samples += late * kSoundChannels;
        frames -= late;
        at = base_;
    }
    const int64_t limit = base_ + kAheadSeconds * kSoundRate;
    // Input that starts past the ten-second window gets a negative difference here, which is
    // clamped to 0 frames.
    if (at + frames > limit) frames = std::max<int64_t>(0, limit - at);
    if (frames == 0) return;
    const size_t from = size_t(at - base_) * kSoundChannels;
    const size_t count = size_t(frames) * kSoundChannels;
    // New room is zero-filled, so adding into it mixes with silence.
    if (ahead_.size() < from + count) ahead_.resize(from + count, 0.0f);
    for (size_t i = 0; i < count; ++i) ahead_[from + i] += samples[i];
}

void SoundTimeline::take(int64_t upTo, std::vector<float> *out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (upTo <= base_) return;
    const size_t count = size_t(upTo - base_) * kSoundChannels;
    const size_t have = std::min(count, ahead_.size());
    out->insert(out->end(), ahead_.begin(), ahead_.begin() + ptrdiff_t(have));
    out->resize(out->size() + (count - have), 0.0f);
    ahead_.erase(ahead_.begin(), ahead_.begin() + ptrdiff_t(have));
    base_ = upTo;
}

int64_t SoundTimeline::taken() const {
    std::lock_guard<std::mutex> hold(lock_);
    return base_;
}

}  // namespace mivo
