#include "vulkan_frame_lookup.h"

#include <dlfcn.h>

const VornaVkFrameApi *findVulkanFrameApi(void *(*lookup)(void *, const char *)) {
    // The Vulkan loader opened the layer by its path; RTLD_NOLOAD finds it by its soname and never
    // loads it into a program that has none.
    void *layer = lookup ? dlopen(VORNA_VULKAN_SONAME, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
    if (!layer) return nullptr;
    auto entry = reinterpret_cast<VornaVulkanFrameApiFunction>(lookup(layer, VORNA_VULKAN_FRAME_API_ENTRY));
    const VornaVkFrameApi *api = entry ? entry() : nullptr;
    if (!api || api->version != VORNA_VULKAN_FRAME_API_VERSION || api->size < sizeof(VornaVkFrameApi)) {
        dlclose(layer);
        return nullptr;
    }
    return api;
}
