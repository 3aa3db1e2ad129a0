#include "sound/sound_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace server {

void SoundTimeline::add(int64_t at, const float *samples, int64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    if (at < base_) {
        const int64_t late = std::min(frames, base_ - at);
        samples += late * kSoundChannels;
        frames -= late;
        at = base_;
    }
    const int64_t limit = base_ + kAheadSeconds * kSoundRate;
    if (at + frames > limit) frames = std::max<int64_t>(0, limit - at);
    if (frames == 0) return;
    const size_t from = size_t(at - base_) * kSoundChannels;
    const size_t count = size_t(frames) * kSoundChannels;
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

namespace {

// Below the smallest step of 16-bit samples, or a hole.
bool silent(const float *samples, int64_t frames) {
    if (!samples) return true;
    for (int64_t i = 0; i < frames * kSoundChannels; ++i)
        if (std::fabs(samples[i]) >= 1.0f / 32768) return false;
    return true;
}

}  // namespace

int64_t SoundPlacement::leastLead() const {
    const uint64_t n = std::min<uint64_t>(received_, kLeadWindow);
    return *std::min_element(lead_, lead_ + n);
}

void SoundPlacement::place(SoundTimeline *track, const float *samples, int64_t frames, int64_t byClock) {
    if (held_.empty() && (!placed_ || byClock - next_ <= kResyncFrames)) {
        put(track, samples, frames, byClock);
        return;
    }
    held_.push_back({samples ? std::vector<float>(samples, samples + frames * kSoundChannels) : std::vector<float>(),
                     frames, byClock});
    heldFrames_ += frames;
    const int64_t late = byClock - (next_ + heldFrames_ - frames);
    const int64_t waited = byClock - held_.front().byClock;
    heldLeast_ = held_.size() == 1 ? late : std::min(heldLeast_, late);
    const int64_t gained = held_.front().byClock - next_ - heldLeast_;
    if (late <= kCaughtUpFrames) {
        for (Held &h : held_) put(track, h.samples.empty() ? nullptr : h.samples.data(), h.frames, next_);
        held_.clear();
        heldFrames_ = 0;
    } else if (waited >= 2 * kHoldFrames || (waited >= kHoldFrames && gained < kCaughtUpFrames)) {
        settle(track);
    }
}

void SoundPlacement::settleQuiet(SoundTimeline *track, int64_t clockNow) {
    if (!held_.empty() && clockNow - held_.front().byClock >= 2 * kHoldFrames) settle(track);
}

void SoundPlacement::settle(SoundTimeline *track) {
    for (Held &h : held_) put(track, h.samples.empty() ? nullptr : h.samples.data(), h.frames, h.byClock);
    held_.clear();
    heldFrames_ = 0;
}

// A playback stream that runs dry between the program's sounds hands its monitor fewer samples
// than the time that passed (PulseAudio several per cent, PipeWire over a tenth), so the count
// falls behind the clock while the program is quiet. A silent fragment goes to the clock at
// once, forward by a gap of silence or back by leaving its own samples out: neither is heard,
// and the next sound starts where the clock puts it, not early by what went missing since the
// last nudge. A fragment read late
// reads the clock late as well, so the clock's lead over the count may grow past its least
// over the last few fragments by a quarter of their length at most: enough for what the count
// falls behind in that time, and a read later than that is not followed.
void SoundPlacement::put(SoundTimeline *track, const float *samples, int64_t frames, int64_t byClock) {
    const int64_t countedBefore = counted_;
    lead_[received_ % kLeadWindow] = byClock - countedBefore;
    counted_ += frames;
    ++received_;
    int64_t move = 0;
    if (!placed_) {
        next_ = byClock;
        placed_ = true;
    } else {
        const int64_t off = byClock - next_;
        const int64_t lead = std::min(byClock - countedBefore, leastLead() + frames * int64_t(kLeadWindow) / 4);
        const int64_t leadOff = countedBefore + lead - next_;
        if (llabs(off) > kResyncFrames) {
            move = off;
            drift_ = 0;
        } else if (llabs(leadOff) > kNudgeFrames && silent(samples, frames)) {
            move = std::max(leadOff, -frames);
            drift_ = 0;
        } else {
            drift_ += (off - drift_) / kSmoothing;
            if (llabs(drift_) > kNudgeFrames) {
                move = drift_;
                drift_ = 0;
            }
        }
    }
    if (move > 0) {
        const int64_t undone = std::min(move, skip_);
        skip_ -= undone;
        next_ += move - undone;
    } else {
        skip_ -= move;
    }
    const int64_t skipped = std::min(skip_, frames);
    skip_ -= skipped;
    frames -= skipped;
    if (samples && frames > 0) track->add(next_, samples + skipped * kSoundChannels, frames);
    next_ += frames;
}

}  // namespace server
