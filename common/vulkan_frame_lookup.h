// Finding the Vulkan layer's frame interface from the other libraries in the program: the capture
// client reads presented images through it, the preload layer asks it for the mark.
#ifndef VORNA_COMMON_VULKAN_FRAME_LOOKUP_H
#define VORNA_COMMON_VULKAN_FRAME_LOOKUP_H

#include "vulkan_frame_api.h"

// The layer's interface when the Vulkan loader has loaded the layer into this process and its
// version fits; null otherwise. Never loads the layer. `lookup` is dlsym, or the real one where
// dlsym is hooked. Callers keep what it found: it does a dlopen each time.
const VornaVkFrameApi *findVulkanFrameApi(void *(*lookup)(void *, const char *));

#endif
