// The mark in a Vulkan image: the layer, which is the one calling, clears the rectangles after its
// copy of the image, in the same command buffer.
#include "mark.h"

#include "real_dlsym.h"
#include "vulkan_frame_api.h"
#include "vulkan_frame_lookup.h"

#include <atomic>

namespace {

const VornaVkFrameApi *layerApi() {
    static std::atomic<const VornaVkFrameApi *> found{nullptr};
    const VornaVkFrameApi *api = found.load(std::memory_order_acquire);
    if (api) return api;
    api = findVulkanFrameApi(realDlsym());
    if (api) found.store(api, std::memory_order_release);
    return api;
}

}  // namespace

void drawVulkanMark(const Mark &mark) {
    const VornaVkFrameApi *api = mark.count ? layerApi() : nullptr;
    uint32_t width, height;
    if (!api || !api->presentedSize(&width, &height)) return;
    VornaVkRect rects[kMarkRects];
    for (int i = 0; i < mark.count; ++i) {
        const MarkRect r = placedRect(mark, i, width, height);
        rects[i] = VornaVkRect{r.x, r.y, r.width, r.height};
    }
    api->mark(rects, uint32_t(mark.count), mark.rgba);
}
