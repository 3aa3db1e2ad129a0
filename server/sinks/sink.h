// Where a pipeline's encoded packets go. A pipeline has one encoder and any number of sinks: the
// file of a recording (file_sink.h), the replay buffer's ring in memory or on disk
// (ring_sink.h); a network stream would be one more class here. Every sink passes the suite in
// tests/server/sinks/.
//
// Every call comes from one thread, in time order: the pipeline's worker (or, for a clip's file
// sink, the thread that saves it), so a sink needs no lock for what only these calls touch.
// Packets are lent: a sink that keeps one takes a reference of its own (sharePacket). Video packets carry milliseconds, sound packets samples at kSoundRate, both
// from the pipeline's time zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AVPacket;

namespace server {

class Sink {
public:
    virtual ~Sink() = default;

    // One packet of the picture. The first a sink sees after it was attached is a keyframe.
    virtual void video(const AVPacket &packet) = 0;
    // One packet of sound track `track`.
    virtual void sound(size_t track, const AVPacket &packet) = 0;
    // Every flush interval, at `nowNs` (CLOCK_MONOTONIC): the sink's own checks and flushes.
    virtual void tick(int64_t /*nowNs*/) {}
    // Where it wants the last picture once more (milliseconds from time zero), or -1: its last
    // frame was written ahead during a stall and ends before `stopNs`. The pipeline then
    // encodes the last picture again, and every sink gets it.
    virtual int64_t lastPictureAgainAt(int64_t /*stopNs*/) const { return -1; }
    // The encoder (or, with `soundOnly`, a sound encoder) failed with `cause`: no more of it comes.
    virtual void broken(const std::string &cause, bool soundOnly) = 0;
    // A chapter mark at `ms` from time zero, titled `label` (empty: "Mark N").
    virtual void mark(int64_t /*ms*/, const std::string & /*label*/) {}
    // Detached at `stopNs`: every packet up to then has come. What it does with them now is its
    // own (a file sink writes its trailer).
    virtual void finish(int64_t /*stopNs*/) {}
};

}  // namespace server
