// The swapchain formats the layer can record: their pixels go to the recording server as they
// are, named by format and colour space, and the server turns them into the file's picture.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan_core.h>

namespace vorna_vk {

struct FormatInfo {
    uint32_t tag;    // VornaVkBgra8 ... VornaVkRgba16f; 0: not recorded
    uint32_t bytes;  // of one pixel
};

FormatInfo formatInfo(VkFormat format);

// The wire::ColorSpace a swapchain's colour space is recorded as: the ones the server knows by
// name, and sRGB for the rest (pass-through, native and the spaces no game presents in).
uint32_t colorSpaceOf(VkColorSpaceKHR space);

// `info` with TRANSFER_SRC (for the recording's copy) and TRANSFER_DST (for the mark) added to its
// usage where `supported` has them, into `out`. Nothing of the caller's is written: the copy
// shares only the pointers the create-info held. False when the usage was left as it was
// (already there, or not supported).
bool withCopyUsage(const VkSwapchainCreateInfoKHR &info, VkImageUsageFlags supported, VkSwapchainCreateInfoKHR *out);

// One pixel of `format` with the colour `rgba` (each channel 0 or 1), as its bytes lie in memory:
// how many it takes (4, or 8 for half floats); 0 for a format the layer does not know.
uint32_t markPixel(VkFormat format, const float rgba[4], uint8_t pixel[8]);

// The part of the area (x, y from the lower-left, `width` x `height`) inside an image of
// `extent`, in the image's top-down coordinates; `offsetX`/`offsetY` are where it starts in the area.
struct Clip {
    uint32_t x, y, width, height;
    uint32_t offsetX, offsetY;
};
bool clipArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, VkExtent2D extent, Clip *clip);

}  // namespace vorna_vk
