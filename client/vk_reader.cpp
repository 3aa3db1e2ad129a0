/*
 * Takes frames of a Vulkan present through the layer's calls. frame() asks the layer to copy the
 * area into a free pool slot, using the slot number as the copy's tag, and a later handOn()
 * collects the finished copies and passes them to the sink with the time stamped when each copy
 * began. The per-slot inFlight_ and times_ arrays tie the two steps together. The pool's memory is
 * lent to the layer once, before the first read, and finish() drains what is left.
 */
#include "vk_reader.h"

#include "vulkan_frame_lookup.h"

#include <dlfcn.h>

#include <atomic>

namespace mivo {

// A found pointer is cached with release/acquire ordering, so a thread that sees it also sees a
// complete table; a failed search is not cached, so each call with `search` looks again.
const VornaVkFrameApi *vulkanFrameApi(bool search) {
    static std::atomic<const VornaVkFrameApi *> found{nullptr};
    const VornaVkFrameApi *api = found.load(std::memory_order_acquire);
    if (api || !search) return api;
    api = findVulkanFrameApi(dlsym);
    if (api) found.store(api, std::memory_order_release);
    return api;
}

void VkReader::handOn(const VornaVkFrameApi &api, uint32_t waitMs, FrameSink &sink) {
    VornaVkDone done[wire::kMaxSlots];
    const uint32_t count = api.collect(done, wire::kMaxSlots, waitMs);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = done[i].tag;
        // Tags out of range, or for slots not marked in flight, are skipped, so a copy reported
        // twice cannot free a slot twice.
        if (slot >= wire::kMaxSlots || !inFlight_[slot]) continue;
        inFlight_[slot] = false;
        const uint32_t format = done[i].format;
        // Formats outside VornaVkBgra8..VornaVkRgba16f are treated as failed copies; an unknown
        // color space falls back to Srgb.
        const bool known = format >= VornaVkBgra8 && format <= VornaVkRgba16f;
        const auto space =
            done[i].colorSpace <= wire::kMaxColorSpace ? wire::ColorSpace(done[i].colorSpace) : wire::ColorSpace::Srgb;
        if (!done[i].ok || !known) {
            pool_.release(slot);
            sink.dropped();
        } else if (!sink.deliver(slot, wire::PixelFormat(format), space, wire::Orientation::TopDown, times_[slot])) {
            pool_.release(slot);
        }
    }
}

VkReader::Result VkReader::frame(const VornaVkFrameApi &api, uint32_t x, uint32_t y, bool due, int64_t nowNs,
                                 FrameSink &sink) {
    // Copies are handed on even in presents that are not due, so slots return to the pool as soon
    // as their fences signal.
    handOn(api, 0, sink);
    if (!due) return Result::Idle;
    const int slot = pool_.acquire();
    if (slot < 0) {
        sink.dropped();
        return Result::Dropped;
    }
    // The whole pool is lent once, given by its descriptor, its size and its first slot's address,
    // before the first copy can target a slot.
    if (!lent_) {
        lent_ = true;
        api.lend(pool_.fd(), pool_.bytes(), pool_.pixels(0));
    }
    const char *why = nullptr;
    switch (api.read(x, y, width_, height_, pool_.pixels(uint32_t(slot)), pixelBytes_, uint32_t(slot), &why)) {
        case VornaVkStarted:
            times_[slot] = nowNs;
            inFlight_[slot] = true;
            return Result::Read;
        case VornaVkUnsupported:
            pool_.release(uint32_t(slot));
            reason_ = why ? why : "the Vulkan layer can't read this swapchain";
            return Result::Unsupported;
        default:
            pool_.release(uint32_t(slot));
            sink.dropped();
            return Result::Dropped;
    }
}

void VkReader::finish(const VornaVkFrameApi &api, uint32_t waitMs, FrameSink &sink) {
    handOn(api, waitMs, sink);
    // Copies that still have not landed after the wait are released and counted as dropped, so
    // every slot is back in the pool when the recording ends.
    api.forget();
    for (uint32_t slot = 0; slot < wire::kMaxSlots; ++slot) {
        if (!inFlight_[slot]) continue;
        inFlight_[slot] = false;
        pool_.release(slot);
        sink.dropped();
    }
}

}  // namespace mivo
