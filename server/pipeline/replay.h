// The replay buffer: a program's frames encoded from its first one into a ring sink, cut into a
// new file on request; a recording while it runs is one more file sink on the same pipeline.
// The frame path hands frames over as to a recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/frame.h"
#include "base/log.h"
#include "sinks/output.h"
#include "pipeline/live.h"
#include "pipeline/recorder.h"
#include "sinks/ring_sink.h"
#include "encode/video_encoder.h"

namespace server {

class FileSink;

struct ReplaySettings {
    VideoConfig video;        // globalHeader follows the clips' container
    uint32_t seconds = 0;     // REPLAY: how far back a save reaches
    std::string output;       // the program's OUTPUT URL: where clips go, named after it
    std::string program;      // the program's short name, for the clips' names
    bool notify = false;      // NOTIFY: the desktop hears of each save
    int64_t startTimeNs = 0;  // CLOCK_MONOTONIC: time zero of the packets
    uint32_t queueCapacity = 6;
    uint32_t verbosity = kDefaultVerbosity;
    uint64_t ceilingBytes = uint64_t(1) << 30;  // in memory, the ring never holds more than this
    std::string diskFolder;                     // REPLAY_STORAGE = disk: the packets go to a file here
    SoundSettings sound;                        // the tracks it keeps, as a recording's
    bool clearOnSave = false;                   // REPLAY_CLEAR_ON_SAVE: a clip saved empties the ring
    std::string onSave;                         // ON_SAVE: run with each clip's path
};

class Replay;

// Opens the encoder and starts the worker. Null and why in *error.
std::shared_ptr<Replay> startReplay(const ReplaySettings &settings, Error *error);

// As submitFrame: returns at once; a frame that finds the queue full is dropped and released.
bool submitToReplay(Replay &replay, const FrameRef &frame);

// Writes the last `lastSeconds` (0: all REPLAY allows) before `requestNs` to a new file, once
// the frames taken before the request and the sound up to it are in the ring (a moment at most).
// With clearOnSave the next frame is made a keyframe, where the emptied ring starts again.
SavedClip saveReplay(Replay &replay, double lastSeconds, int64_t requestNs);

// The same on a thread of its own, for a key press: counted as under way from the call on, so
// stopReplay waits for it; `done` gets the result on that thread. False when no thread could be
// started: nothing was done then, and the caller saves on its own thread.
bool saveReplayInBackground(const std::shared_ptr<Replay> &replay, double lastSeconds, int64_t requestNs,
                            std::function<void(const SavedClip &)> done);

// A chapter mark at `atNs` (CLOCK_MONOTONIC) titled `label`: kept beside the ring for the clips
// that hold its moment, and a chapter of the recording riding on the buffer. Returns at once;
// false once the buffer has ended.
bool markReplay(Replay &replay, int64_t atNs, const std::string &label);

// How many seconds of pictures the ring holds now.
double replayHeldSeconds(Replay &replay);
// The titles of the sound tracks the buffer keeps, in order.
std::vector<std::string> replaySoundTitles(Replay &replay);

// The bytes of packets the ring holds now.
uint64_t replayHeldBytes(Replay &replay);

// Whether the ring keeps its packets on disk (asked for, and its file could be made).
bool replayOnDisk(Replay &replay);

// A recording while the buffer runs: the buffer's encoder output goes to a file sink of its own
// on `target`, from the next frame on, which is made a keyframe. `onFailure` is called (on the
// worker) with the ERROR line of a write that failed, after which the file takes no more. Null
// and the cause in *error when the file cannot be begun.
std::shared_ptr<FileSink> startReplayRecording(Replay &replay, OutputTarget &target,
                                               std::function<void(const std::string &)> onFailure, std::string *error);
// Finishes that recording's file, lasting until `stopNs`.
RecorderStats stopReplayRecording(Replay &replay, const std::shared_ptr<FileSink> &file, int64_t stopNs);

// The buffer's live stream: a recording riding on it streams from the buffer's encoder.
std::shared_ptr<Live> liveOf(Replay &replay);

// Stops taking frames, finishes the recordings riding on it and joins the worker; every frame
// handed over has been released when it returns, and every save under way has finished. What
// the ring holds stays for a save that comes later.
void stopReplay(Replay &replay);

}  // namespace server
