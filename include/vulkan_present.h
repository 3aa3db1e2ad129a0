/* The door from Vorna's Vulkan layer into the preload layer: the one call by which a Vulkan
 * present reaches the core, as a buffer swap does. libvorna-preload.so defines and exports it;
 * libvorna-vulkan.so links nothing of the preload's and looks the name up with dlsym at its first
 * present, so a layer loaded without the preload (outside `vorna run`) finds no door and says so
 * once. Both sides include this header, so the definition and the caller's type cannot drift. */
#ifndef VORNA_VULKAN_PRESENT_H
#define VORNA_VULKAN_PRESENT_H

#ifdef __cplusplus
extern "C" {
#endif

#define VORNA_VULKAN_PRESENT_ENTRY "vornaVulkanPresent"

/* A frame of the X window `window` (an XID) is about to be presented; returns once the core has
 * taken it or let it be. Called on the presenting thread, inside vkQueuePresentKHR. */
void vornaVulkanPresent(unsigned long window);

typedef void (*VornaVulkanPresentFunction)(unsigned long window);

#ifdef __cplusplus
}
#endif

#endif
