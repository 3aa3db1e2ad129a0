// The layer's pure parts: which swapchain formats are recorded and how their pixels come out,
// the swapchain create-info it passes on, and where the recorded area falls in an image.
#include "pixels.h"

#include <gtest/gtest.h>
#include <string.h>

#include "vulkan_frame_api.h"

using namespace vorna_vk;

namespace {

TEST(VulkanFormats, TheFormatsAGamePresentsInAreRecordedAndNoOthers) {
    struct Case {
        VkFormat format;
        uint32_t tag, bytes;
    };
    const Case cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, VornaVkBgra8, 4},
        {VK_FORMAT_B8G8R8A8_SRGB, VornaVkBgra8, 4},
        {VK_FORMAT_R8G8B8A8_UNORM, VornaVkRgba8, 4},
        {VK_FORMAT_R8G8B8A8_SRGB, VornaVkRgba8, 4},
        {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VornaVkRgba8, 4},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VornaVkRgb10A2, 4},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VornaVkBgr10A2, 4},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VornaVkRgba16f, 8},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, 0, 0},
        {VK_FORMAT_R16G16B16A16_UNORM, 0, 0},
        {VK_FORMAT_UNDEFINED, 0, 0},
    };
    for (const Case &c : cases) {
        const FormatInfo info = formatInfo(c.format);
        EXPECT_EQ(info.tag, c.tag) << "VkFormat " << c.format;
        EXPECT_EQ(info.bytes, c.bytes) << "VkFormat " << c.format;
    }
}

TEST(VulkanSwapchainInfo, CopyUsageGoesIntoACopyNeverIntoTheCallers) {
    const VkSwapchainCreateInfoKHR next{};
    VkSwapchainCreateInfoKHR program{};
    program.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    program.pNext = &next;
    program.imageExtent = {640, 480};
    program.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    struct Case {
        VkImageUsageFlags asked, supported;
        bool added;
        VkImageUsageFlags passed;
    };
    const VkImageUsageFlags colour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, copy = VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                            mark = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const Case cases[] = {
        {colour, colour | copy | mark, true, colour | copy | mark},
        {colour, colour | copy, true, colour | copy},  // no mark: the surface does not allow it
        {colour, colour | mark, true, colour | mark},
        {colour, colour, false, colour},                       // the surface allows neither
        {colour | copy, colour | copy, false, colour | copy},  // the program asked for it already
        {colour | copy | mark, colour | copy | mark, false, colour | copy | mark},
        {colour | copy, colour | copy | mark, true, colour | copy | mark},
    };
    for (const Case &c : cases) {
        program.imageUsage = c.asked;
        const VkSwapchainCreateInfoKHR before = program;
        VkSwapchainCreateInfoKHR passed;
        EXPECT_EQ(withCopyUsage(program, c.supported, &passed), c.added);
        EXPECT_EQ(memcmp(&before, &program, sizeof program), 0) << "the caller's create-info was written";
        EXPECT_EQ(passed.imageUsage, c.passed);
        EXPECT_EQ(passed.pNext, &next);
        EXPECT_EQ(passed.imageExtent.width, 640u);
    }
}

TEST(VulkanArea, TheAreaFromTheLowerLeftLandsTopDownInTheImage) {
    struct Case {
        const char *what;
        uint32_t x, y, width, height;
        VkExtent2D image;
        bool inside;
        Clip clip;
    };
    const Case cases[] = {
        {"the whole image", 0, 0, 320, 240, {320, 240}, true, {0, 0, 320, 240, 0, 0}},
        // INSETS 10 20 30 40 of a 400x300 window: the area's top row is image row 10.
        {"cut by insets", 40, 30, 340, 260, {400, 300}, true, {40, 10, 340, 260, 0, 0}},
        // The window grew to 400x300: the area keeps its lower-left corner, as a GL read does.
        {"a grown window", 0, 0, 320, 240, {400, 300}, true, {0, 60, 320, 240, 0, 0}},
        // It shrank to 200x100: the area's top 140 rows and right 120 columns have no image.
        {"a shrunk window", 0, 0, 320, 240, {200, 100}, true, {0, 0, 200, 100, 0, 140}},
        {"beside the image", 300, 0, 20, 20, {200, 100}, false, {}},
        {"above the image", 0, 150, 20, 20, {200, 100}, false, {}},
    };
    for (const Case &c : cases) {
        Clip clip{};
        ASSERT_EQ(clipArea(c.x, c.y, c.width, c.height, c.image, &clip), c.inside) << c.what;
        if (!c.inside) continue;
        EXPECT_EQ(clip.x, c.clip.x) << c.what;
        EXPECT_EQ(clip.y, c.clip.y) << c.what;
        EXPECT_EQ(clip.width, c.clip.width) << c.what;
        EXPECT_EQ(clip.height, c.clip.height) << c.what;
        EXPECT_EQ(clip.offsetX, c.clip.offsetX) << c.what;
        EXPECT_EQ(clip.offsetY, c.clip.offsetY) << c.what;
    }
}

}  // namespace

TEST(VulkanMark, ThePixelOfEachFormatAsItLiesInMemory) {
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    struct Case {
        VkFormat format;
        const float *colour;
        uint8_t bytes[8];
        uint32_t size;
    };
    const Case cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, red, {0, 0, 0xff, 0xff}, 4},
        {VK_FORMAT_B8G8R8A8_SRGB, green, {0, 0xff, 0, 0xff}, 4},
        {VK_FORMAT_R8G8B8A8_UNORM, red, {0xff, 0, 0, 0xff}, 4},
        {VK_FORMAT_R8G8B8A8_SRGB, green, {0, 0xff, 0, 0xff}, 4},
        // A2B10G10R10: red in bits 0-9, alpha in 30-31; little-endian bytes.
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, red, {0xff, 0x03, 0x00, 0xc0}, 4},
        // A2R10G10B10: red in bits 20-29.
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, red, {0x00, 0x00, 0xf0, 0xff}, 4},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, green, {0x00, 0xfc, 0x0f, 0xc0}, 4},
        // Half floats, 1.0 (0x3c00) where the channel is on.
        {VK_FORMAT_R16G16B16A16_SFLOAT, red, {0x00, 0x3c, 0, 0, 0, 0, 0x00, 0x3c}, 8},
        {VK_FORMAT_R16G16B16A16_SFLOAT, green, {0, 0, 0x00, 0x3c, 0, 0, 0x00, 0x3c}, 8},
    };
    for (const Case &c : cases) {
        uint8_t pixel[8] = {};
        ASSERT_EQ(markPixel(c.format, c.colour, pixel), c.size) << c.format;
        EXPECT_EQ(memcmp(pixel, c.bytes, c.size), 0) << "format " << c.format;
    }
    uint8_t pixel[8];
    EXPECT_EQ(markPixel(VK_FORMAT_R5G6B5_UNORM_PACK16, red, pixel), 0u);
}
