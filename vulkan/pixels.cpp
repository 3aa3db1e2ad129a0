#include "pixels.h"

#include <string.h>

#include "vulkan_frame_api.h"

namespace vorna_vk {

FormatInfo formatInfo(VkFormat format) {
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
            return {Conversion::Copy, VornaVkBgra8};
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SRGB:
            return {Conversion::Copy, VornaVkRgba8};
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
            return {Conversion::TenBitRgb, VornaVkRgba8};
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
            return {Conversion::TenBitBgr, VornaVkBgra8};
        default:
            return {Conversion::Unsupported, 0};
    }
}

void convertRow(Conversion conversion, const void *from, void *to, size_t pixels) {
    if (conversion == Conversion::Copy) {
        memcpy(to, from, pixels * 4);
        return;
    }
    // Both ten-bit layouts keep the first channel in bits 0-9 and the third in 20-29: the byte
    // order out is the same, only its name differs. Alpha is not recorded.
    const auto *in = static_cast<const uint32_t *>(from);
    auto *out = static_cast<uint8_t *>(to);
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t word = in[i];
        out[4 * i + 0] = uint8_t((word >> 2) & 0xff);
        out[4 * i + 1] = uint8_t((word >> 12) & 0xff);
        out[4 * i + 2] = uint8_t((word >> 22) & 0xff);
        out[4 * i + 3] = 0xff;
    }
}

bool withCopyUsage(const VkSwapchainCreateInfoKHR &info, VkImageUsageFlags supported, VkSwapchainCreateInfoKHR *out) {
    *out = info;
    const VkImageUsageFlags ours = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    out->imageUsage |= ours & supported;
    return out->imageUsage != info.imageUsage;
}

bool markPixel(VkFormat format, const float rgba[4], uint32_t *pixel) {
    const uint32_t r = rgba[0] > 0.5f, g = rgba[1] > 0.5f, b = rgba[2] > 0.5f, a = rgba[3] > 0.5f;
    const FormatInfo info = formatInfo(format);
    uint8_t bytes[4];
    switch (info.conversion) {
        case Conversion::Copy:
            bytes[0] = uint8_t((info.order == VornaVkBgra8 ? b : r) * 0xff);
            bytes[1] = uint8_t(g * 0xff);
            bytes[2] = uint8_t((info.order == VornaVkBgra8 ? r : b) * 0xff);
            bytes[3] = uint8_t(a * 0xff);
            memcpy(pixel, bytes, 4);
            return true;
        case Conversion::TenBitRgb:
            *pixel = a * 0xc0000000u | b * 0x3ff00000u | g * 0x000ffc00u | r * 0x3ffu;
            return true;
        case Conversion::TenBitBgr:
            *pixel = a * 0xc0000000u | r * 0x3ff00000u | g * 0x000ffc00u | b * 0x3ffu;
            return true;
        default:
            return false;
    }
}

bool clipArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, VkExtent2D extent, Clip *clip) {
    // The area's top row, counted from the image's top; negative when the area reaches above it.
    const int64_t top = int64_t(extent.height) - int64_t(y) - int64_t(height);
    const int64_t x0 = x, y0 = top < 0 ? 0 : top;
    const int64_t x1 = int64_t(x) + width < extent.width ? int64_t(x) + width : extent.width;
    const int64_t y1 = top + height < extent.height ? top + height : extent.height;
    if (x1 <= x0 || y1 <= y0) return false;
    *clip = Clip{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0), 0, uint32_t(y0 - top)};
    return true;
}

}  // namespace vorna_vk
