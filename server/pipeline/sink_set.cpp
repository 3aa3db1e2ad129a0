#include "pipeline/sink_set.h"

#include <algorithm>

#include "sound/sound_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

constexpr int64_t kSamplesPerMs = kSoundRate / 1000;

}  // namespace

bool SinkSet::attach(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    attaching_.push_back(std::move(sink));
    return true;
}

std::future<void> SinkSet::detach(const std::shared_ptr<Sink> &sink, int64_t stopNs, uint64_t framesBefore) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return {};
    Leaving l;
    l.sink = sink;
    l.stopNs = stopNs;
    l.requested = Clock::now();
    l.framesBefore = framesBefore;
    std::future<void> done = l.done.get_future();
    detaching_.push_back(std::move(l));
    return done;
}

bool SinkSet::mark(int64_t atNs, std::string label) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    marks_.push_back({atNs, std::move(label)});
    return true;
}

size_t SinkSet::takeRequests(int64_t lastMs, uint64_t *marksTaken) {
    std::vector<Mark> marks;
    size_t joined;
    {
        std::lock_guard<std::mutex> hold(lock_);
        joined = attaching_.size();
        for (std::shared_ptr<Sink> &sink : attaching_) sinks_.push_back({std::move(sink), 0, lastMs});
        attaching_.clear();
        for (Leaving &l : detaching_) {
            for (Attached &a : sinks_)
                if (a.sink == l.sink) a.stopNs = l.stopNs;
            leaving_.push_back(std::move(l));
        }
        detaching_.clear();
        marks.swap(marks_);
    }
    // A sink that stops before the mark never shows its moment.
    for (const Mark &m : marks)
        for (Attached &a : sinks_)
            if (!a.stopNs || m.ns <= a.stopNs) a.sink->mark(msSinceStart(m.ns), m.label);
    marksTaken_ += marks.size();
    if (marksTaken) *marksTaken = marksTaken_;
    return joined;
}

void SinkSet::video(const AVPacket &packet) {
    for (Attached &a : sinks_)
        if (packet.pts > a.afterMs && (!a.stopNs || packet.pts <= msSinceStart(a.stopNs))) a.sink->video(packet);
}

void SinkSet::sound(size_t track, const AVPacket &packet, bool last, int64_t untilNs) {
    // A sink that stops earlier than the pipeline gets the packets that begin before its stop.
    // At the pipeline's own end the encoders are emptied: their last packets carry the sound up
    // to the stop, whatever their time says, and go to every sink ending there.
    for (Attached &a : sinks_)
        if (!a.stopNs || (last && a.stopNs >= untilNs) ||
            packet.pts < (a.stopNs - startTimeNs_) / 1000000 * kSamplesPerMs)
            a.sink->sound(track, packet);
}

void SinkSet::tick(int64_t nowNs) {
    for (Attached &a : sinks_) a.sink->tick(nowNs);
}

void SinkSet::broken(const std::string &cause, bool soundOnly) {
    for (Attached &a : sinks_) a.sink->broken(cause, soundOnly);
}

void SinkSet::letGo(size_t index) {
    Leaving &l = leaving_[index];
    l.sink->finish(l.stopNs);
    sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [&](const Attached &a) { return a.sink == l.sink; }),
                 sinks_.end());
    l.done.set_value();
    leaving_.erase(leaving_.begin() + ptrdiff_t(index));
}

void SinkSet::stopAllAt(int64_t stopNs) {
    for (Attached &a : sinks_)
        if (!a.stopNs) a.stopNs = stopNs;
}

void SinkSet::finishAll(int64_t stopNs) {
    takeRequests();
    for (Attached &a : sinks_) a.sink->finish(a.stopNs);
    sinks_.clear();
    for (Leaving &l : leaving_) l.done.set_value();
    leaving_.clear();
    // What came in meanwhile: a sink that never saw a frame, a stop for one finished above.
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    for (std::shared_ptr<Sink> &sink : attaching_) sink->finish(stopNs);
    attaching_.clear();
    for (Leaving &l : detaching_) l.done.set_value();
    detaching_.clear();
}

}  // namespace server
