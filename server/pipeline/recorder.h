// A recording on a pipeline of its own: one file sink from the first frame to the stop. What a
// session sees of it: start, frames in, the stop and what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "encode/encoding.h"
#include "pipeline/live.h"
#include "sinks/file_sink.h"
#include "base/frame.h"
#include "base/log.h"
#include "sinks/output.h"

namespace server {

struct RecorderSettings {
    uint32_t width = 0, height = 0;        // captured area, as the frame path delivers it
    uint32_t outWidth = 0, outHeight = 0;  // after SCALE; the encoder pads or crops as it needs
    double fps = 30.0;                     // valid, already checked
    Encoding encoding;
    std::string path;  // the file's name; chosen free by resolveOutput. Empty: no file (a stream alone)
    int fd = -1;       // the file, opened by resolveOutput; startRecorder owns it
    Container container = Container::Matroska;
    int64_t startTimeNs = 0;                 // CLOCK_MONOTONIC at creation: time zero of the video
    uint32_t queueCapacity = 6;              // frames the worker may hold; the frame path's pool size
    bool idleHelper = true;                  // encode on idle CPU time while there is some
    uint32_t idleHelperRetryMs = 1000;       // encode alone this long after the helper missed once
    uint32_t verbosity = kDefaultVerbosity;  // filters the recording's log lines
    SoundSettings sound;
    // Called once, on the worker, when a write error has ended the recording (after its ERROR
    // line, `line`, was logged).
    std::function<void(const std::string &line)> onFailure;
};

struct RecorderStats {
    uint64_t framesWritten = 0;
    uint64_t framesDropped = 0;
    double durationSeconds = 0;
    std::string path;
    bool failed = false;          // a write error ended the recording early
    bool discarded = false;       // no frame was written, so no file was kept
    uint64_t framesByHelper = 0;  // frames encoded on idle CPU time
    uint64_t takeovers = 0;       // frames the worker took back from a starved helper
    uint64_t restarts = 0;        // of them, the helper had begun: a spare encoder went on
    double batchCpuSeconds = 0;   // CPU time of the worker (SCHED_BATCH)
    double idleCpuSeconds = 0;    // CPU time of the idle-time helper (SCHED_IDLE)
};

// What a finished file sink says of its file, as a recording's result.
RecorderStats statsOf(const FileStats &file);

class Recorder;

// Sets up the encoder, opens the file and starts the worker. Null and why in *error when it
// cannot (the message names the file); the name resolveOutput reserved is then given back.
std::unique_ptr<Recorder> startRecorder(const RecorderSettings &settings, Error *error);

// Hands one frame over and returns at once. False when the worker's queue is full or the
// recording has failed; the frame then counts as dropped and is released here, so the caller
// must not call noteDropped for it as well.
bool submitFrame(Recorder &recorder, const FrameRef &frame);

// A frame that was due but could not be taken (no free slot); counted as dropped.
void noteDropped(Recorder &recorder);

// A chapter mark at `atNs` (CLOCK_MONOTONIC) titled `label` (empty: "Mark N"); returns at once.
// False when the recording no longer takes one.
bool markRecorder(Recorder &recorder, int64_t atNs, const std::string &label);

// The recording's live stream.
std::shared_ptr<Live> liveOf(Recorder &recorder);

// Whether a write error has ended the recording (the worker logged it when it happened).
bool recorderFailed(Recorder &recorder);

// Stops taking frames, encodes what is queued, finishes the file, joins the worker. The video
// lasts until `stopTimeNs` (CLOCK_MONOTONIC; 0 for now): the last frame is shown until then.
// The titles of the recording's sound tracks, in the file's order.
std::vector<std::string> soundTitles(const Recorder &recorder);

RecorderStats finishRecorder(std::unique_ptr<Recorder> recorder, int64_t stopTimeNs = 0);

}  // namespace server

// Recorder stays opaque to the frame path: deleting one happens in recorder.cpp, so a
// std::unique_ptr<Recorder> can be destroyed where the class is incomplete.
template <>
struct std::default_delete<server::Recorder> {
    void operator()(server::Recorder *recorder) const;
};
