// The replay buffer: a program's frames encoded from its first one, the packets of the last
// seconds kept in memory (never raw frames), and cut into a new file on request. The frame path
// hands frames over as to a recording; a save runs on the caller's thread and holds the ring
// only while it takes references to the packets, so the encoder never waits for a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "output.h"
#include "recorder.h"
#include "video_codec.h"

namespace mivo {

struct ReplaySettings {
    VideoConfig video;                     // globalHeader follows the clips' container
    uint32_t seconds = 0;                  // REPLAY: how far back a save reaches
    std::string output;                    // the program's OUTPUT URL: where clips go, named after it
    std::string program;                   // the program's short name, for the clips' names
    bool notify = false;                   // NOTIFY: the desktop hears of each save
    int64_t startTimeNs = 0;               // CLOCK_MONOTONIC: time zero of the packets
    uint32_t queueCapacity = 6;
    uint32_t verbosity = kDefaultVerbosity;
    uint64_t ceilingBytes = uint64_t(1) << 30;  // the ring never holds more than this
    SoundSettings sound;                   // the tracks it keeps, as a recording's
};

struct SavedClip {
    bool ok = false;
    std::string path;     // the file written
    double seconds = 0;   // how much it holds
    std::string error;    // the ERROR line (already logged) when !ok
};

class Replay;

// Opens the encoder and starts the worker. Null and a whole line for the client in *error.
std::shared_ptr<Replay> startReplay(const ReplaySettings &settings, std::string *error);

// As submitFrame: returns at once; a frame that finds the queue full is dropped and released.
bool submitToReplay(Replay &replay, const FrameRef &frame);

// Writes the last `lastSeconds` (0: all REPLAY allows) before `requestNs` to a new file.
SavedClip saveReplay(Replay &replay, double lastSeconds, int64_t requestNs);

// How many seconds of pictures the ring holds now.
double replayHeldSeconds(Replay &replay);

// The bytes of packets the ring holds now.
uint64_t replayHeldBytes(Replay &replay);

// A recording while the buffer runs: the buffer's encoder output goes to `target` as well, from
// the next frame on, which is made a keyframe. `onFailure` is called (on the worker) with the
// ERROR line of a write that failed, after which the file takes no more. False and the cause in
// *error when the file cannot be begun.
bool startReplayRecording(Replay &replay, OutputTarget &target, std::function<void(const std::string &)> onFailure,
                          std::string *error);
// Finishes that file, lasting until `stopNs`.
RecorderStats stopReplayRecording(Replay &replay, int64_t stopNs);

// Stops taking frames and joins the worker; every frame handed over has been released when it
// returns. What the ring holds stays for a save that is under way.
void stopReplay(Replay &replay);

}  // namespace mivo
