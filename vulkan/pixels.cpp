/*
 * Maps swapchain formats and colour spaces to the tags and wire values a recording reports, builds
 * a create-info with transfer usage added, encodes one flat mark pixel per format, and clips a
 * bottom-up area to a top-down image. formatInfo is where formats are recognised: markPixel
 * switches on its tag, so a format it gives tag 0 gets no mark pixel either. Each function writes
 * only through its out pointers.
 */
#include "pixels.h"

#include <string.h>

#include "vulkan_frame_api.h"
#include "wire.h"

namespace vorna_vk {

// UNORM and SRGB variants share a tag because their bytes lie alike in memory; the A8B8G8R8 packed
// formats hold R in bits 0-7, so on a little-endian host they lie as RGBA8.
FormatInfo formatInfo(VkFormat format) {
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
            return {VornaVkBgra8, 4};
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SRGB:
        case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
        case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
            return {VornaVkRgba8, 4};
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
            return {VornaVkRgb10A2, 4};
        case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
            return {VornaVkBgr10A2, 4};
        case VK_FORMAT_R16G16B16A16_SFLOAT:
            return {VornaVkRgba16f, 8};
        default:
            return {0, 0};
    }
}

// Every space not listed, sRGB nonlinear among them, falls to Srgb.
uint32_t colorSpaceOf(VkColorSpaceKHR space) {
    using wire::ColorSpace;
    switch (space) {
        case VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT:
            return uint32_t(ColorSpace::ExtendedSrgbLinear);
        case VK_COLOR_SPACE_EXTENDED_SRGB_NONLINEAR_EXT:
            return uint32_t(ColorSpace::ExtendedSrgb);
        case VK_COLOR_SPACE_BT709_LINEAR_EXT:
            return uint32_t(ColorSpace::Bt709Linear);
        case VK_COLOR_SPACE_BT2020_LINEAR_EXT:
            return uint32_t(ColorSpace::Bt2020Linear);
        case VK_COLOR_SPACE_HDR10_ST2084_EXT:
            return uint32_t(ColorSpace::Hdr10);
        case VK_COLOR_SPACE_HDR10_HLG_EXT:
            return uint32_t(ColorSpace::Hlg);
        case VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT:
            return uint32_t(ColorSpace::DisplayP3);
        case VK_COLOR_SPACE_DISPLAY_P3_LINEAR_EXT:
            return uint32_t(ColorSpace::DisplayP3Linear);
        default:
            return uint32_t(ColorSpace::Srgb);
    }
}

// Example: imageUsage COLOR_ATTACHMENT with only TRANSFER_SRC supported becomes
// COLOR_ATTACHMENT|TRANSFER_SRC and returns true; with SRC already asked for and DST unsupported
// it returns false.
bool withCopyUsage(const VkSwapchainCreateInfoKHR &info, VkImageUsageFlags supported, VkSwapchainCreateInfoKHR *out) {
    *out = info;
    const VkImageUsageFlags ours = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    out->imageUsage |= ours & supported;
    return out->imageUsage != info.imageUsage;
}

uint32_t markPixel(VkFormat format, const float rgba[4], uint8_t pixel[8]) {
    // Each channel becomes 0 or 1 by the same 0.5 threshold the mark's colour index uses, so
    // multiplying by a field's full value gives zero or all its bits.
    const uint32_t r = rgba[0] > 0.5f, g = rgba[1] > 0.5f, b = rgba[2] > 0.5f, a = rgba[3] > 0.5f;
    const FormatInfo info = formatInfo(format);
    uint8_t bytes[4];
    uint32_t word;
    switch (info.tag) {
        case VornaVkBgra8:
        case VornaVkRgba8:
            bytes[0] = uint8_t((info.tag == VornaVkBgra8 ? b : r) * 0xff);
            bytes[1] = uint8_t(g * 0xff);
            bytes[2] = uint8_t((info.tag == VornaVkBgra8 ? r : b) * 0xff);
            bytes[3] = uint8_t(a * 0xff);
            memcpy(pixel, bytes, 4);
            return 4;
        case VornaVkRgb10A2:
            // R in bits 0-9, G 10-19, B 20-29, A 30-31, copied in host order as the packed word;
            // opaque red is 0xc00003ff.
            word = a * 0xc0000000u | b * 0x3ff00000u | g * 0x000ffc00u | r * 0x3ffu;
            memcpy(pixel, &word, 4);
            return 4;
        case VornaVkBgr10A2:
            // The same fields with R and B swapped: opaque blue is 0xc00003ff.
            word = a * 0xc0000000u | r * 0x3ff00000u | g * 0x000ffc00u | b * 0x3ffu;
            memcpy(pixel, &word, 4);
            return 4;
        case VornaVkRgba16f: {
            // Half floats: 0x3c00 is 1.0, the SDR white of scRGB.
            const uint16_t halves[4] = {uint16_t(r * 0x3c00), uint16_t(g * 0x3c00), uint16_t(b * 0x3c00),
                                        uint16_t(a * 0x3c00)};
            memcpy(pixel, halves, 8);
            return 8;
        }
        default:
            return 0;
    }
}

// Example: extent 100x50, area at x 10, y 40 from the bottom, 30x20: top is -10, so y0 0, y1 10,
// x1 40, giving x 10, y 0, 30x10 with offsetY 10, the ten rows above the image skipped. offsetX
// stays 0 since x0 is x itself.
bool clipArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, VkExtent2D extent, Clip *clip) {
    // The area's top row, counted from the image's top; negative when the area reaches above it.
    const int64_t top = int64_t(extent.height) - int64_t(y) - int64_t(height);
    const int64_t x0 = x, y0 = top < 0 ? 0 : top;
    const int64_t x1 = int64_t(x) + width < extent.width ? int64_t(x) + width : extent.width;
    const int64_t y1 = top + height < extent.height ? top + height : extent.height;
    // Nothing is left when x is at or past the width, or y at or above the height.
    if (x1 <= x0 || y1 <= y0) return false;
    *clip = Clip{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0), 0, uint32_t(y0 - top)};
    return true;
}

}  // namespace vorna_vk
