/*
 * Paints synthetic pictures into 4-byte-per-pixel buffers and wraps them as frames whose hand-back
 * can be waited for. SyntheticFrame owns its pixels and counts outstanding holds in an atomic:
 * ref() adds one, and the release callback it installs takes one away, so busy() is true until the
 * receiver releases every frame it was given.
 */
#include "recording_support.h"

#include <chrono>
#include <thread>

namespace server::test {

void paintPixels(uint8_t *pixels, size_t stride, uint32_t width, uint32_t height, const Painter &paint,
                 PixelFormat format, Orientation orientation) {
    const bool rgba = format == PixelFormat::Rgba8;
    for (uint32_t y = 0; y < height; ++y) {
        // GL's first row in memory is the bottom row of the picture.
        const uint32_t inMemory = orientation == Orientation::BottomUp ? height - 1 - y : y;
        uint8_t *row = pixels + size_t{inMemory} * stride;
        for (uint32_t x = 0; x < width; ++x) {
            Rgb c = paint(x, y);
            // Bytes 0 and 2 swap between RGBA and BGRA.
            row[x * 4 + 0] = static_cast<uint8_t>(rgba ? c.r : c.b);
            row[x * 4 + 1] = static_cast<uint8_t>(c.g);
            row[x * 4 + 2] = static_cast<uint8_t>(rgba ? c.b : c.r);
            row[x * 4 + 3] = 255;
        }
    }
}

SyntheticFrame::SyntheticFrame(uint32_t width, uint32_t height, const Painter &paint, PixelFormat format,
                               Orientation orientation)
    : width_(width), height_(height), format_(format), orientation_(orientation), pixels_(size_t{width} * height * 4) {
    paintPixels(pixels_.data(), size_t{width} * 4, width, height, paint, format, orientation);
}

FrameRef SyntheticFrame::ref(int64_t captureTimeNs) {
    // Counted before the frame leaves, so busy() is already true when the receiver gets it.
    holds_.fetch_add(1, std::memory_order_acq_rel);
    FrameRef frame;
    frame.pixels = pixels_.data();
    frame.stride = static_cast<ptrdiff_t>(width_) * 4;
    frame.format = format_;
    frame.orientation = orientation_;
    frame.captureTimeNs = captureTimeNs;
    // Captures nothing, so it converts to a plain function pointer; it ignores its second
    // argument.
    frame.release.fn = [](void *context, uint32_t) {
        static_cast<std::atomic<int> *>(context)->fetch_sub(1, std::memory_order_acq_rel);
    };
    frame.release.context = &holds_;
    return frame;
}

bool SyntheticFrame::waitReleased() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (busy()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void submitAndWait(Recorder &recorder, SyntheticFrame &frame, int64_t captureTimeNs) {
    // The result of waitReleased() is ignored, so a frame still held after 10 s goes unnoticed
    // here.
    submitFrame(recorder, frame.ref(captureTimeNs));
    frame.waitReleased();
}

}  // namespace server::test
