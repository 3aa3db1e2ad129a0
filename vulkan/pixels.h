// The swapchain formats the layer can record, and how their pixels become the 8-bit BGRA or
// RGBA rows the recording server takes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan_core.h>

namespace vorna_vk {

enum class Conversion {
    Unsupported,
    Copy,       // 8 bits a channel already, in `order`
    TenBitRgb,  // A2B10G10R10: R in the low bits, turned into RGBA8
    TenBitBgr,  // A2R10G10B10: B in the low bits, turned into BGRA8
};

struct FormatInfo {
    Conversion conversion;
    uint32_t order;  // VornaVkBgra8 or VornaVkRgba8
};

FormatInfo formatInfo(VkFormat format);

// Writes `pixels` pixels from `from` (the image's format) to `to` as 8-bit channels.
void convertRow(Conversion conversion, const void *from, void *to, size_t pixels);

// `info` with TRANSFER_SRC (for the recording's copy) and TRANSFER_DST (for the mark) added to its
// usage where `supported` has them, into `out`. Nothing of the caller's is written: the copy
// shares only the pointers the create-info held. False when the usage was left as it was
// (already there, or not supported).
bool withCopyUsage(const VkSwapchainCreateInfoKHR &info, VkImageUsageFlags supported, VkSwapchainCreateInfoKHR *out);

// One pixel of `format` with the colour `rgba` (each channel 0 or 1), as its 4 bytes lie in
// memory; false for a format the layer does not know.
bool markPixel(VkFormat format, const float rgba[4], uint32_t *pixel);

// The part of the area (x, y from the lower-left, `width` x `height`) inside an image of
// `extent`, in the image's top-down coordinates; `offsetX`/`offsetY` are where it starts in the area.
struct Clip {
    uint32_t x, y, width, height;
    uint32_t offsetX, offsetY;
};
bool clipArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, VkExtent2D extent, Clip *clip);

}  // namespace vorna_vk
