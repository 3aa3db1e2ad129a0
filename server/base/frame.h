// The server's vocabulary, below everything that uses it: a frame as the frame path hands it
// over, and the sound a pipeline takes. Pixel format and row order are the wire's own, so a
// frame's description goes from the client's message to the converter unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace server {

using PixelFormat = wire::PixelFormat;
using Orientation = wire::Orientation;

// How a frame's memory goes back to whoever delivered it: fn(context, slot), called exactly once
// per frame handed over, from whichever of the worker's threads is the last to read the pixels.
// It must not block.
struct FrameRelease {
    void (*fn)(void *context, uint32_t slot) = nullptr;
    void *context = nullptr;
    uint32_t slot = 0;
};

// One frame, ready to be read.
struct FrameRef {
    const uint8_t *pixels = nullptr;
    ptrdiff_t stride = 0;  // bytes from one row in memory to the next
    PixelFormat format = PixelFormat::Bgra8;
    wire::ColorSpace colorSpace = wire::ColorSpace::Srgb;
    Orientation orientation = Orientation::BottomUp;
    int64_t captureTimeNs = 0;  // CLOCK_MONOTONIC, when the frame was taken
    FrameRelease release;
};

inline void releaseFrame(const FrameRef &frame) {
    if (frame.release.fn) frame.release.fn(frame.release.context, frame.release.slot);
}

// One sound source an AUDIO entry or MICROPHONE names (see sound/sound_source.h).
struct SoundSourceChoice {
    enum Kind { Program, Desktop, App, Device, Microphone } kind = Program;
    std::string name;  // App, Device: the name after the colon; Microphone: a source's, or "default"
};
// A track: its sources mixed together.
using SoundTrackChoice = std::vector<SoundSourceChoice>;

// Which sound a pipeline takes, a track each, in order: see sound_capture.h.
struct SoundSettings {
    std::vector<SoundTrackChoice> tracks;
    int programPid = 0;       // whose playback streams the program's source takes, with its descendants'
    std::string programName;  // its short name, as it said it in Hello
};

}  // namespace server
