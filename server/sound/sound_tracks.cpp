/*
 * Owns one SoundTimeline per configured track, the SoundCapture that fills them, and one
 * SoundCodec per track. open() makes the timelines, starts the capture on them, then opens the
 * codecs. pump() converts a clock time into a frame count from startTimeNs_. It feeds each
 * timeline to its codec in frameSize() chunks and hands the packets to out.
 */
#include "sound/sound_tracks.h"

#include <algorithm>

#include "sound/sound_source.h"

namespace server {

void SoundTracks::open(const SoundSettings &settings, int64_t startTimeNs, bool globalHeader, uint32_t verbosity,
                       std::string *warning) {
    startTimeNs_ = startTimeNs;
    timelines_.clear();
    // The timelines exist before the capture starts because the capture keeps raw pointers to
    // them; each lives in its own unique_ptr, so its address stays fixed.
    for (size_t i = 0; i < settings.tracks.size(); ++i) timelines_.push_back(std::make_unique<SoundTimeline>());
    std::vector<SoundTimeline *> tracks;
    for (const auto &timeline : timelines_) tracks.push_back(timeline.get());
    capture_ = SoundCapture::start(settings, startTimeNs, tracks, verbosity, warning);
    // Runs only when the capture started. One codec failing drops the capture, and the block below
    // clears every track, so no track is left half set up.
    for (size_t i = 0; capture_ && i < tracks.size(); ++i) {
        std::unique_ptr<SoundCodec> codec = SoundCodec::open(globalHeader, warning);
        if (!codec) {
            capture_.reset();
            break;
        }
        codecs_.push_back(std::move(codec));
        tracks_.push_back(tracks[i]);
        titles_.push_back(trackTitle(settings.tracks[i]));
    }
    if (!capture_) {
        codecs_.clear();
        tracks_.clear();
        titles_.clear();
    }
}

std::vector<const SoundCodec *> SoundTracks::codecs() const {
    std::vector<const SoundCodec *> out;
    for (const auto &codec : codecs_) out.push_back(codec.get());
    return out;
}

bool SoundTracks::pump(int64_t untilNs, bool last, const std::function<bool(size_t, PacketPtr)> &out,
                       std::string *error) {
    // Multiplies before dividing to keep the precision: 1.5 s past the start gives 72000 frames.
    // Times before the start give 0.
    const int64_t until = std::max<int64_t>(0, (untilNs - startTimeNs_) * kSoundRate / 1000000000);
    for (size_t i = 0; i < codecs_.size(); ++i) {
        SoundCodec &codec = *codecs_[i];
        SoundTimeline &track = *tracks_[i];
        const int64_t n = codec.frameSize();
        Packets packets;
        bool ok = true;
        // Normally only whole packets are taken. With last set, a final partial packet up to until
        // is taken as well.
        while (ok && (track.taken() + n <= until || (last && track.taken() < until))) {
            pcm_.clear();
            track.take(std::min(track.taken() + n, until), &pcm_);
            // Pads a short take with silence to a full packet, as encode() always reads
            // frameSize() frames.
            pcm_.resize(size_t(n) * kSoundChannels, 0.0f);
            ok = codec.encode(pcm_.data(), &packets);
        }
        if (ok && last) ok = codec.finish(&packets);
        if (!ok) {
            *error = codec.error();
            return false;
        }
        for (PacketPtr &p : packets)
            if (!out(i, std::move(p))) return false;
    }
    return true;
}

}  // namespace server
