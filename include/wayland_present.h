/* The doors from Vorna's Vulkan layer into the preload layer for a present on a Wayland surface
 * and for the surface's end, found as vornaVulkanPresent is (vulkan_present.h): libvorna-preload.so
 * defines and exports them, the layer looks them up with dlsym. A layer loaded without the preload
 * finds no door, and says so once for all. */
#ifndef VORNA_WAYLAND_PRESENT_H
#define VORNA_WAYLAND_PRESENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNA_WAYLAND_PRESENT_ENTRY "vornaWaylandPresent"

/* A frame of the wl_surface `surface`, `width` x `height` pixels (the swapchain's size), is about
 * to be presented; returns once the Wayland recording has taken it or let it be. Called on the
 * presenting thread, inside vkQueuePresentKHR. */
void vornaWaylandPresent(const void *surface, uint32_t width, uint32_t height);

typedef void (*VornaWaylandPresentFunction)(const void *surface, uint32_t width, uint32_t height);

#define VORNA_WAYLAND_SURFACE_GONE_ENTRY "vornaWaylandSurfaceGone"

/* The last VkSurfaceKHR of the wl_surface `surface` is being destroyed: the Wayland recording
 * forgets it, as it forgets an EGL surface at eglDestroySurface. Called inside vkDestroySurfaceKHR. */
void vornaWaylandSurfaceGone(const void *surface);

typedef void (*VornaWaylandSurfaceGoneFunction)(const void *surface);

#ifdef __cplusplus
}
#endif

#endif
