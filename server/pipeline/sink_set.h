// The sinks of one pipeline as they join and leave. Other threads ask (attach, detach); the
// worker takes the requests at its next turn, hands every packet to the sinks that want it, and
// finishes a leaving sink once the worker says all it is owed has come.
//
// A sink that joins gets the packets from the next frame on, which the worker makes a keyframe.
// A sink that leaves at `stopNs` gets what was captured up to then: the video packets up to its
// stop, the sound packets that begin before it (and, at the pipeline's own end, the encoders'
// last packets), then its finish().
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sinks/sink.h"

struct AVPacket;

namespace server {

class SinkSet {
public:
    using Clock = std::chrono::steady_clock;

    // A sink on its way out.
    struct Leaving {
        std::shared_ptr<Sink> sink;
        int64_t stopNs = 0;
        Clock::time_point requested;
        uint64_t framesBefore = 0;  // frames submitted before the request: all of them are owed
        std::promise<void> done;
    };

    // Packet times count from `startTimeNs` (CLOCK_MONOTONIC).
    explicit SinkSet(int64_t startTimeNs) : startTimeNs_(startTimeNs) {}

    // From any thread. False once the set was closed.
    bool attach(std::shared_ptr<Sink> sink);
    // From any thread: `sink` is to leave at `stopNs`. The future is ready once it has
    // finished; invalid when the set was closed (every sink was finished with it).
    std::future<void> detach(const std::shared_ptr<Sink> &sink, int64_t stopNs, uint64_t framesBefore);
    // From any thread: a chapter mark at `atNs`, for every sink that takes what was captured then.
    // False once the set was closed.
    bool mark(int64_t atNs, std::string label);

    // The worker's own, from here on.

    // Takes the requests: the number of sinks that joined (the next frame must be a keyframe).
    // Those that join take no packet at or before `lastMs`, the last frame's, which an encoder
    // that holds pictures may still hand out. The marks asked for go to the sinks; how many in
    // all so far, in `*marksTaken`.
    size_t takeRequests(int64_t lastMs = -1, uint64_t *marksTaken = nullptr);
    // The packets, to every sink that wants them.
    void video(const AVPacket &packet);
    void sound(size_t track, const AVPacket &packet, bool last, int64_t untilNs);
    void tick(int64_t nowNs);
    void broken(const std::string &cause, bool soundOnly);
    bool empty() const { return sinks_.empty(); }
    // Every sink attached, for a last look before it goes (its picture once more).
    template <typename Fn>
    void forEach(Fn fn) {
        for (Attached &a : sinks_) fn(*a.sink, a.stopNs);
    }

    std::vector<Leaving> &leaving() { return leaving_; }
    const std::vector<Leaving> &leaving() const { return leaving_; }
    // Finishes the leaving sink at `index` and lets it go.
    void letGo(size_t index);

    // The pipeline ends at `stopNs`: sinks still taking everything stop there.
    void stopAllAt(int64_t stopNs);
    // Finishes every sink attached or leaving, then closes the set to requests: a sink attached
    // meanwhile that never saw a frame is finished too.
    void finishAll(int64_t stopNs);

private:
    struct Attached {
        std::shared_ptr<Sink> sink;
        int64_t stopNs = 0;    // 0 while it takes everything
        int64_t afterMs = -1;  // takes the video packets after this time
    };
    int64_t msSinceStart(int64_t ns) const { return ns > startTimeNs_ ? (ns - startTimeNs_) / 1000000 : 0; }

    const int64_t startTimeNs_;
    std::vector<Attached> sinks_;
    std::vector<Leaving> leaving_;

    // Requests from other threads.
    std::mutex lock_;
    std::vector<std::shared_ptr<Sink>> attaching_;
    std::vector<Leaving> detaching_;
    struct Mark {
        int64_t ns;
        std::string label;
    };
    std::vector<Mark> marks_;
    uint64_t marksTaken_ = 0;
    bool closed_ = false;
};

}  // namespace server
