// The sound of a recording or of a replay buffer: the sound server's streams on one time line a
// track, and one Opus encoder a track, encoding in whole packets as the time lines fill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/frame.h"
#include "base/packet.h"
#include "sound/sound_capture.h"
#include "sound/sound_codec.h"
#include "sound/sound_timeline.h"

namespace server {

// Sound is encoded up to this long before now: what the sound server delivers later than that
// (its latency, a fragment not yet sent) would find its place already taken.
constexpr int64_t kSoundLagNs = 300000000;

class SoundTracks {
public:
    SoundTracks() = default;
    SoundTracks(const SoundTracks &) = delete;
    SoundTracks &operator=(const SoundTracks &) = delete;

    // Starts the streams and the encoders, time zero at `startTimeNs`, a track for each of
    // settings.tracks. No tracks when there is nothing to take or no sound server; *warning then says why,
    // when it is worth a WARN line.
    void open(const SoundSettings &settings, int64_t startTimeNs, bool globalHeader, uint32_t verbosity,
              std::string *warning);

    size_t count() const { return codecs_.size(); }
    // Each track's title, as the file names it ("program", "app:Discord + desktop", "microphone").
    const std::vector<std::string> &titles() const { return titles_; }
    std::vector<const SoundCodec *> codecs() const;
    bool capturing() const { return capture_ != nullptr; }
    // Takes no more from the sound server; what it delivered is still encoded.
    void stopCapture() { capture_.reset(); }

    // Encodes each track up to `untilNs` in whole packets (pts in samples from time zero);
    // `last`: to exactly there, the last packet filled with silence, and the encoders emptied.
    // Each packet goes to `out(track, packet)`, which returns false to stop. False when `out`
    // stopped, or an encoder failed (its cause in *error).
    bool pump(int64_t untilNs, bool last, const std::function<bool(size_t, PacketPtr)> &out, std::string *error);

private:
    int64_t startTimeNs_ = 0;
    std::vector<std::unique_ptr<SoundTimeline>> timelines_;
    std::unique_ptr<SoundCapture> capture_;
    std::vector<std::unique_ptr<SoundCodec>> codecs_;
    std::vector<SoundTimeline *> tracks_;  // codecs_[i] encodes tracks_[i]
    std::vector<std::string> titles_;
    std::vector<float> pcm_;
};

}  // namespace server
