// The door for Vorna's Vulkan layer, which finds it with dlsym: a present of an X window's
// swapchain reaches the core here, under the one lock, like a buffer swap. Vulkan gives the
// layer no Xlib connection (an XCB surface has none, and the program's Display must not be used
// from its present thread), so the frame goes to the core on a connection of our own.
#include "controller.h"
#include "hook_export.h"
#include "own_connection.h"
#include "log_line.h"
#include "vulkan_present.h"

namespace {

std::atomic<bool> noConnectionSaid{false};

}  // namespace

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
