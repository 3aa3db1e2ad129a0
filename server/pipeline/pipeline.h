// A program's frames through one conversion and one encoder, and the packets out to its sinks.
// The session hands frames over and returns at once; the worker (its own thread, under
// SCHED_BATCH) encodes them, lending each with the encoder to the idle-time helper while that
// keeps up, pumps the sound tracks a little behind the clock, and hands every packet to every
// sink attached. A recording is one file sink on a pipeline of its own; the replay buffer is a
// ring sink, and a recording while it runs one more file sink on the same pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/frame.h"
#include "base/log.h"
#include "sinks/muxer.h"
#include "sinks/sink.h"
#include "encode/video_encoder.h"

struct AVCodecParameters;

namespace server {

struct PipelineSettings {
    VideoConfig video;                  // globalHeader follows the sinks' container
    int64_t startTimeNs = 0;            // CLOCK_MONOTONIC: time zero of every packet
    uint32_t queueCapacity = 6;         // frames the worker may hold; the frame path's pool size
    bool idleHelper = true;             // encode on idle CPU time while there is some
    uint32_t idleHelperRetryMs = 1000;  // encode alone this long after the helper missed once
    uint32_t verbosity = kDefaultVerbosity;
    SoundSettings sound;
    std::string withoutSound;  // ends the WARN line when there is no sound server
    const char *threadName = "vorna-encode";
};

struct PipelineStats {
    uint64_t framesDropped = 0;
    uint64_t framesByHelper = 0;  // frames encoded on idle CPU time
    uint64_t takeovers = 0;       // frames the worker took back from a starved helper
    uint64_t restarts = 0;        // of them, the helper had begun: a spare encoder went on
    double batchCpuSeconds = 0;   // CPU time of the worker (SCHED_BATCH)
    double idleCpuSeconds = 0;    // CPU time of the idle-time helper (SCHED_IDLE)
};

class Pipeline {
public:
    // Opens the encoder and the sound tracks on a new worker. Null and the cause in *error.
    static std::unique_ptr<Pipeline> start(const PipelineSettings &settings, std::string *error);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The streams the sinks get, for their muxers.
    const AVCodecParameters &videoParameters() const;
    SoundStreams soundParameters() const;
    const PipelineSettings &settings() const;

    // Hands one frame over and returns at once. False when the worker's queue is full: the
    // frame is then released here and counted as noteDropped() counts it.
    bool submit(const FrameRef &frame);
    // A frame that was due but could not be taken; counted as dropped, the first named in one WARN.
    void noteDropped();

    // `sink` gets the packets from the next frame on, which is made a keyframe. False once the
    // pipeline has finished.
    bool attach(std::shared_ptr<Sink> sink);
    // `sink` gets what was captured up to `stopNs` (the frames submitted so far, the sound up
    // to then, waited for a moment at most), then its finish(); returns once that is done.
    void detach(const std::shared_ptr<Sink> &sink, int64_t stopNs);
    // The next frame is made a keyframe.
    void forceKeyframe();
    // A chapter mark at `atNs` (CLOCK_MONOTONIC) titled `label` (empty: "Mark N") for every sink:
    // the file's chapters, the ring's marks. Returns at once; false once the pipeline has finished.
    bool mark(int64_t atNs, const std::string &label);
    // Waits, a moment at most, until the frames submitted so far have reached the sinks, as have
    // the marks asked for and the sound up to `untilNs`.
    void catchUp(int64_t untilNs);

    // Stops taking frames, encodes what is queued, ends every sink still attached at `stopNs`
    // (0: now) and joins the worker. Every frame handed over has been released when it returns.
    PipelineStats finish(int64_t stopNs = 0);

    class Worker;

private:
    explicit Pipeline(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> worker_;
};

}  // namespace server
