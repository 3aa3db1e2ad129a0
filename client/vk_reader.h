// Frames of a Vulkan present, taken through Vorna's Vulkan layer: the layer records a copy of
// the presented image (vulkan_frame_api.h), into our slot itself where the device can write into
// the pool's memory (it is lent to the layer at the first frame), else into a buffer of its own
// that it copies into our slot; either is handed on once the copy's fence has signalled, which is
// looked at in later presents. The same shape as the GL reader's pixel-pack ring, except that
// the rows arrive top-down.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vulkan_frame_api.h"
#include "frame_pool.h"
#include "frame_sink.h"
#include "wire.h"

namespace mivo {

// The layer's calls when the layer is loaded into this process; null otherwise. Once found they
// are kept (finding them keeps the layer loaded); until then they are looked for only when
// `search`, which a GL program's every frame need not pay for.
const VornaVkFrameApi *vulkanFrameApi(bool search);

class VkReader {
public:
    enum class Result { Read, Idle, Dropped, Unsupported };

    // `pixelBytes`: what a pixel may take in the pool's slots (4, or 8 for half floats).
    VkReader(uint32_t width, uint32_t height, uint32_t pixelBytes, FramePool &pool)
        : width_(width), height_(height), pixelBytes_(pixelBytes), pool_(pool) {}
    VkReader(const VkReader &) = delete;
    VkReader &operator=(const VkReader &) = delete;

    // One present. Hands on every earlier copy that has landed; when `due`, starts a copy of the
    // area whose lower-left corner is (x, y), stamped with `nowNs`.
    Result frame(const VornaVkFrameApi &api, uint32_t x, uint32_t y, bool due, int64_t nowNs, FrameSink &sink);

    // At the end of a recording: copies in flight get up to `waitMs` (none inside a present) to land.
    void finish(const VornaVkFrameApi &api, uint32_t waitMs, FrameSink &sink);

    const char *reason() const { return reason_; }

private:
    void handOn(const VornaVkFrameApi &api, uint32_t waitMs, FrameSink &sink);

    uint32_t width_, height_, pixelBytes_;
    FramePool &pool_;
    int64_t times_[wire::kMaxSlots] = {};
    bool inFlight_[wire::kMaxSlots] = {};
    const char *reason_ = nullptr;
    bool lent_ = false;
};

}  // namespace mivo
