// The three ways a Start is served, each a piece of its own behind one face: a recording to a
// file on a pipeline of its own, the program's replay buffer, and a recording that rides on that
// buffer (no frames of its own). recording.cpp takes the Start and the frames; a mode says where
// they go and how it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/frame.h"
#include "encode/colour.h"
#include "pipeline/recorder.h"
#include "session/connection.h"
#include "wire.h"

namespace server {

class RecordingMode {
public:
    virtual ~RecordingMode() = default;
    // Whether frames come for it; a recording riding the buffer waits for Stop alone.
    virtual bool takesFrames() const { return true; }
    // One checked frame, released when the mode's worker is done with it.
    virtual void frame(const FrameRef & /*frame*/) {}
    // Stop at `stopNs` (the client's, within its last frame and now), or its hangup; the
    // program's own drops so far in `clientDropped`.
    virtual void end(int64_t stopNs, uint64_t clientDropped) = 0;
};

// Each starts from a checked Start and answers it (Started); null when it could not start.
// `startNs` is the recording's time zero.
std::unique_ptr<RecordingMode> startFileMode(Connection &link, const wire::Start &start, int64_t startNs);
std::unique_ptr<RecordingMode> startBufferMode(Connection &link, const wire::Start &start, int64_t startNs);
std::unique_ptr<RecordingMode> startRidingMode(Connection &link, const wire::Start &start);

// The picture a Start asks for, and how it is encoded, into RecorderSettings or a VideoConfig alike.
template <typename Picture>
void copyPicture(const wire::Start &s, Picture *out) {
    out->width = s.width;
    out->height = s.height;
    out->outWidth = s.outWidth;
    out->outHeight = s.outHeight;
    out->fps = s.fps;
    out->encoding.codec = wire::Codec(s.codec);
    out->encoding.quality = s.quality;
    out->encoding.bitrateKbits = s.bitrate;
    out->encoding.keyframeIntervalMs = int64_t(s.keyframeInterval) * 1000;
    // HDR asks for it; only a picture that holds more than SDR as the recording starts gets it.
    out->encoding.hdr = s.hdr && isHdr(wire::ColorSpace(s.colorSpace));
    out->encoding.constantRate = s.frameRateMode == uint32_t(wire::FrameRateMode::Constant);
}

// The sound a Start asks for: AUDIO's tracks, then MICROPHONE's, of the program at `programPid`.
SoundSettings soundOf(const wire::Start &s, int programPid, const std::string &programName);

// The INFO (and DEBUG) lines of a finished recording, and the desktop's notice of it.
void reportRecording(const Connection &link, RecorderStats stats, uint64_t clientDropped);

}  // namespace server
