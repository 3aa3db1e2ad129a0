// One sound track as it is put together: stereo 48 kHz float samples at their places on the
// recording's time line (sample 0 is the recording's time zero). The sound sources add to it
// from the sound server's thread, mixing whatever overlaps; the worker takes it out in order,
// with silence where nothing was added.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace mivo {

constexpr int kSoundRate = 48000;
constexpr int kSoundChannels = 2;

class SoundTimeline {
public:
    // Mixes `frames` stereo frames into the track from frame `at` on. What lies before the part
    // already taken is too late and left out, as is what lies more than kAheadSeconds beyond it.
    void add(int64_t at, const float *samples, int64_t frames);
    // Appends frames [taken(), upTo) to *out, interleaved, and moves on to `upTo`.
    void take(int64_t upTo, std::vector<float> *out);
    int64_t taken() const;

    static constexpr int64_t kAheadSeconds = 10;

private:
    mutable std::mutex lock_;
    int64_t base_ = 0;          // the first frame not taken yet
    std::vector<float> ahead_;  // frames from base_ on
};

}  // namespace mivo
