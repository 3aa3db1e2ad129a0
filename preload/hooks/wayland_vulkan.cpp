// The doors for Vorna's Vulkan layer to a swapchain's present on a Wayland surface and to the
// surface's end, found with dlsym like vornaVulkanPresent (wayland_present.h); the mark goes in
// as for X windows.
#include "hook_export.h"
#include "mark.h"
#include "wayland_present.h"
#include "controller.h"

extern "C" VORNA_HOOK void vornaWaylandPresent(const void *surface, uint32_t width, uint32_t height) {
    drawVulkanMark(passWaylandFrame(surface, width, height, "vkQueuePresentKHR"));
}

extern "C" VORNA_HOOK void vornaWaylandSurfaceGone(const void *surface) {
    surfaceGone(surface);
}
