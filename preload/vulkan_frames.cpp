// The door for Vorna's Vulkan layer, which finds it with dlsym: a present of an X window's
// swapchain reaches the core here, under the one lock, like a buffer swap. Vulkan gives the
// layer no Xlib connection (an XCB surface has none, and the program's Display must not be used
// from its present thread), so the frame goes to the core on a connection of our own.
#include "core_calls.h"
#include "vulkan_frame_api.h"
#include "vulkan_frame_lookup.h"
#include "hook_export.h"
#include "own_connection.h"
#include "log_line.h"
#include "real_dlsym.h"
#include "vulkan_present.h"

#include <dlfcn.h>
#include <stddef.h>

namespace {

std::atomic<bool> noConnectionSaid{false};

// The layer's frame interface, for the mark: the layer is loaded, since it is the one calling.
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

extern "C" VORNA_HOOK void vornaVulkanPresent(unsigned long window) {
    if (insideCore()) return;
    Display *display = ownConnection(true);
    if (!display) {
        reportOnce(noConnectionSaid,
                   "vkQueuePresentKHR(): Vorna couldn't open an X connection of its own (is libX11.so.6 installed, "
                   "DISPLAY right?); Vulkan frames are not recorded\n");
        return;
    }
    if (!coreReady()) return;
    drawVulkanMark(passWindowFrame(display, window, "vkQueuePresentKHR"));
}
