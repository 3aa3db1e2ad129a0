// The seam between whoever delivers frames (a session reading them from a client's shared
// pool) and the worker (conversion, scaling, encoding, muxing, writing). The deliverer owns the
// pixel memory; the worker reads it and hands each slot back through the frame's release.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "log.h"
#include "output.h"
#include "wire.h"

namespace mivo {

enum class PixelFormat {
    Bgra,  // 4 bytes a pixel, B G R A in memory (GL_BGRA / GL_UNSIGNED_BYTE)
    Rgba,  // 4 bytes a pixel, R G B A in memory (GL_RGBA / GL_UNSIGNED_BYTE)
};

enum class Orientation {
    BottomUp,  // the first row in memory is the picture's bottom row (OpenGL)
    TopDown,
};

// How the worker gives a frame's memory back: fn(context, slot), called exactly once per frame
// handed over, from whichever of the worker's threads is the last to read the pixels. It must
// not block.
struct FrameRelease {
    void (*fn)(void *context, uint32_t slot) = nullptr;
    void *context = nullptr;
    uint32_t slot = 0;
};

// One frame, ready to be read.
struct FrameRef {
    const uint8_t *pixels = nullptr;
    ptrdiff_t stride = 0;                  // bytes from one row in memory to the next
    PixelFormat format = PixelFormat::Bgra;
    Orientation orientation = Orientation::BottomUp;
    int64_t captureTimeNs = 0;             // CLOCK_MONOTONIC, when the frame was taken
    FrameRelease release;
};

inline void releaseFrame(const FrameRef &frame) {
    if (frame.release.fn) frame.release.fn(frame.release.context, frame.release.slot);
}

// Which sound goes into the file: see sound_capture.h.
struct SoundSettings {
    wire::Audio audio = wire::Audio::Nothing;
    int programPid = 0;      // whose playback streams AUDIO=program takes, with its descendants'
    std::string microphone;  // a source's name, "default", or empty for none
};

struct RecorderSettings {
    uint32_t width = 0, height = 0;        // captured area, as the frame path delivers it
    uint32_t outWidth = 0, outHeight = 0;  // after SCALE; the encoder pads or crops as it needs
    double fps = 30.0;                     // valid, already checked
    std::string path;                      // the file's name; chosen free by resolveOutput
    int fd = -1;                           // the file, opened by resolveOutput; startRecorder owns it
    Container container = Container::Matroska;
    int64_t startTimeNs = 0;               // CLOCK_MONOTONIC at creation: time zero of the video
    uint32_t queueCapacity = 6;            // frames the worker may hold; the frame path's pool size
    bool idleHelper = true;                // encode on idle CPU time while there is some
    uint32_t idleHelperRetryMs = 1000;     // encode alone this long after the helper missed once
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
    bool failed = false;                   // a write error ended the recording early
    bool discarded = false;                // no frame was written, so no file was kept
    uint64_t framesByHelper = 0;           // frames encoded on idle CPU time
    uint64_t takeovers = 0;                // frames the worker took back from a starved helper
    uint64_t restarts = 0;                 // of them, the helper had begun: a fresh codec went on
    double batchCpuSeconds = 0;            // CPU time of the worker (SCHED_BATCH)
    double idleCpuSeconds = 0;             // CPU time of the idle-time helper (SCHED_IDLE)
};

class Recorder;

// Opens the file, sets up the encoder and starts the worker. Null and a message for the user in
// *error when it cannot: a whole line ("mivoClientCreate(): ...\n"), ready to log as it is; the
// name resolveOutput reserved is then given back.
std::unique_ptr<Recorder> startRecorder(const RecorderSettings &settings, std::string *error);

// Hands one frame over and returns at once. False when the worker's queue is full or the
// recording has failed; the frame then counts as dropped and is released here, so the caller
// must not call noteDropped for it as well.
bool submitFrame(Recorder &recorder, const FrameRef &frame);

// A frame that was due but could not be taken (no free slot); counted as dropped.
void noteDropped(Recorder &recorder);

// Whether a write error has ended the recording (the worker logged it when it happened).
bool recorderFailed(Recorder &recorder);

// Stops taking frames, encodes what is queued, finishes the file, joins the worker. The video
// lasts until `stopTimeNs` (CLOCK_MONOTONIC; 0 for now): the last frame is shown until then.
RecorderStats finishRecorder(std::unique_ptr<Recorder> recorder, int64_t stopTimeNs = 0);

}  // namespace mivo

// Recorder stays opaque to the frame path: deleting one happens in recorder.cpp, so a
// std::unique_ptr<Recorder> can be destroyed where the class is incomplete.
template <>
struct std::default_delete<mivo::Recorder> {
    void operator()(mivo::Recorder *recorder) const;
};
