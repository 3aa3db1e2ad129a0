// One sound track as it is put together: stereo 48 kHz float samples at their places on the
// recording's time line (sample 0 is the recording's time zero). The sound sources add to it
// from the sound server's thread, mixing whatever overlaps, each stream placed by its
// SoundPlacement; the worker takes it out in order, with silence where nothing was added.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace server {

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

// Where one stream's fragments go on its track: after the one before, by the sample count,
// drawn towards the clock. Forward it leaves a gap of silence; back it leaves samples out
// instead of laying them over ones already placed, which would sound twice.
class SoundPlacement {
public:
    // Puts `frames` frames on `track` (none when `samples` is null: a hole the sound server
    // reported) that began at frame `byClock` as the clock reads it.
    void place(SoundTimeline *track, const float *samples, int64_t frames, int64_t byClock);
    // Places what place() still holds back, each fragment by its own clock: the stream ended.
    void settle(SoundTimeline *track);
    // Called now and then with the clock's reading: a stream that falls quiet right after a late
    // fragment (a short sound, then corked) brings nothing more to decide by, and what it holds
    // is placed by the clock once twice kHoldFrames have passed, before the worker takes that part.
    void settleQuiet(SoundTimeline *track, int64_t clockNow);

    // A count this far from the clock is placed by the clock anew: the sound server dropped
    // samples (an overrun, a suspended sink, a stream that was corked).
    static constexpr int64_t kResyncFrames = kSoundRate / 10;
    // Below that, the count is trusted and drawn towards the clock: the clock's reading of each
    // fragment jitters by a few milliseconds with the scheduling, so it is averaged over about
    // kSmoothing fragments, and the placement moves once the average is more than kNudgeFrames
    // off.
    static constexpr int64_t kSmoothing = 32;
    static constexpr int64_t kNudgeFrames = kSoundRate / 500;
    // Fragments over which the clock's lead over the count is taken at its least.
    static constexpr uint64_t kLeadWindow = 16;
    // A fragment the clock puts more than kResyncFrames past the count is held back, with those
    // after it, until they show which it was. A sound server or a reader that got no time
    // delivers late and all at once: the first fragment is read late with little waiting, the
    // rest of the burst right after it, and the count catches up with the clock to within
    // kCaughtUpFrames; those are laid end to end by the count. A stream that resumed after a
    // hole goes on at the clock's pace: once the clock has moved kHoldFrames on since its first
    // fragment and the count has not once gained on it by kCaughtUpFrames, that one is placed by the
    // clock. A burst can come in waves, the reader stalled again in between; one that has not
    // caught up after twice kHoldFrames is placed by the clock as well. The worker takes the
    // track kSoundLagNs behind the clock, later than that.
    static constexpr int64_t kHoldFrames = kResyncFrames;
    static constexpr int64_t kCaughtUpFrames = kResyncFrames / 4;

private:
    struct Held {
        std::vector<float> samples;  // empty for a hole the sound server reported
        int64_t frames;
        int64_t byClock;
    };

    void put(SoundTimeline *track, const float *samples, int64_t frames, int64_t byClock);
    int64_t leastLead() const;

    bool placed_ = false;
    int64_t next_ = 0;                // where the next sample goes on the time line
    int64_t drift_ = 0;               // the clock's position less the count's, averaged
    int64_t skip_ = 0;                // samples still to leave out, to move back
    int64_t counted_ = 0;             // samples received
    uint64_t received_ = 0;           // fragments received
    int64_t lead_[kLeadWindow] = {};  // the clock's position less the count's, by fragment
    std::vector<Held> held_;          // fragments not placed yet, see kHoldFrames
    int64_t heldFrames_ = 0;
    int64_t heldLeast_ = 0;  // the clock's lead over the count, at its least since held
};

}  // namespace server
