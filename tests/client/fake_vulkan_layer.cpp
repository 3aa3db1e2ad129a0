// A stand-in for Vorna's Vulkan layer, by its soname: a present is always under way, and its
// image is whatever the test set with fakeVulkanPresent(), in that format and colour space. Lavapipe
// presents only 8-bit formats, so this is how the client meets a game's HDR swapchain.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vulkan_frame_api.h"

namespace {

uint32_t format = VornaVkBgra8, pixelBytes = 4, colorSpace = 0;
std::vector<uint8_t> image;
std::vector<uint32_t> landed;

const VornaVkFrameApi api = {
    VORNA_VULKAN_FRAME_API_VERSION,
    sizeof(VornaVkFrameApi),
    [] { return 1; },
    [](uint32_t, uint32_t, uint32_t width, uint32_t height, void *destination, uint32_t bytes, uint32_t tag,
       const char **reason) {
        if (pixelBytes > bytes || image.size() != size_t(width) * height * pixelBytes) {
            *reason = "the stand-in's image does not fit";
            return int(VornaVkUnsupported);
        }
        memcpy(destination, image.data(), image.size());
        landed.push_back(tag);
        return int(VornaVkStarted);
    },
    [](VornaVkDone *done, uint32_t capacity, uint32_t) {
        uint32_t count = 0;
        for (; count < capacity && count < landed.size(); ++count)
            done[count] = VornaVkDone{landed[count], format, 1, colorSpace};
        landed.erase(landed.begin(), landed.begin() + count);
        return count;
    },
    [] { landed.clear(); },
    [](uint32_t *, uint32_t *) { return 0; },
    [](const VornaVkRect *, uint32_t, const float *) {},
    [](uint32_t *f, uint32_t *b, uint32_t *c) {
        *f = format;
        *b = pixelBytes;
        *c = colorSpace;
        return 1;
    },
    [](int, uint64_t, void *) {},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VornaVkFrameApi *vornaVulkanFrameApi(void) {
    return &api;
}

extern "C" __attribute__((visibility("default"))) void fakeVulkanPresent(uint32_t f, uint32_t bytes, uint32_t space,
                                                                         const void *pixels, size_t size) {
    format = f;
    pixelBytes = bytes;
    colorSpace = space;
    image.assign(static_cast<const uint8_t *>(pixels), static_cast<const uint8_t *>(pixels) + size);
}
