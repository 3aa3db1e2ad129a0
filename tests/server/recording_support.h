// Helpers for the server's tests: synthetic frames laid out as the frame path hands them over.
// The files are judged by media_check.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "media_check.h"
#include "pipeline/recorder.h"

using namespace test_support;

namespace server::test {

// Writes the picture `paint` makes into `pixels` (rows `stride` bytes apart) in the given
// pixel order and row order.
void paintPixels(uint8_t *pixels, size_t stride, uint32_t width, uint32_t height, const Painter &paint,
                 PixelFormat format, Orientation orientation);

// One frame (BGRA and bottom-up unless told otherwise); busy from ref() until the worker
// releases it.
class SyntheticFrame {
public:
    SyntheticFrame(uint32_t width, uint32_t height, const Painter &paint, PixelFormat format = PixelFormat::Bgra8,
                   Orientation orientation = Orientation::BottomUp);
    FrameRef ref(int64_t captureTimeNs);
    bool busy() const { return holds_.load(std::memory_order_acquire) > 0; }
    // Releases beyond the frames handed over: must stay 0.
    int extraReleases() const { return std::max(0, -holds_.load(std::memory_order_acquire)); }
    // Waits (up to 10 s) until the worker has handed the frame back.
    bool waitReleased() const;
    std::vector<uint8_t> &pixels() { return pixels_; }

private:
    uint32_t width_, height_;
    PixelFormat format_;
    Orientation orientation_;
    std::vector<uint8_t> pixels_;
    std::atomic<int> holds_{0};
};

// Submits and waits until the worker has taken the frame, so a test decides what is dropped.
void submitAndWait(Recorder &recorder, SyntheticFrame &frame, int64_t captureTimeNs);

}  // namespace server::test
