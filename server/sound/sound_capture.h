// The sound of a recording, taken from the sound server (PulseAudio, or PipeWire's PulseAudio
// server) through libpulse on a threaded main loop of its own. Each track mixes its sources
// (sound_source.h): a source that takes playback streams gets a monitor stream for each sink
// input it claims, picked up and let go as they come and end; a device source records its
// device, looked up by name and followed until it appears where it asks so.
// Each stream's samples land on its track's time line, placed by the sample count and kept
// against CLOCK_MONOTONIC, corrected for the sound server's latency. A null sink that holds its
// streams' sound back when a monitor of it starts is suspended and resumed (see onMonitoredSink).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/frame.h"
#include "sound/process_tree.h"
#include "sound/sound_timeline.h"

namespace server {

// The WARN line's text for a program that plays to a device past the sound server. The
// process's name is its own to choose (prctl), control characters included.
std::string playsPastTheServer(const HeldDevice &held);

class SoundCapture {
public:
    // Connects and starts the streams. Null when there is nothing to record (no tracks) or no
    // sound server to take it from; *warning then says why, when it is worth a WARN line.
    // `tracks[i]` takes what settings.tracks[i] names.
    static std::unique_ptr<SoundCapture> start(const SoundSettings &settings, int64_t startTimeNs,
                                               const std::vector<SoundTimeline *> &tracks, uint32_t verbosity,
                                               std::string *warning);
    ~SoundCapture();

    struct Impl;

private:
    explicit SoundCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace server
