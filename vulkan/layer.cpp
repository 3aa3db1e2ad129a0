// Vorna's Vulkan layer, its hooks: it learns which X window (or wl_surface) each swapchain shows, makes the
// swapchain's images copyable, and at each present hands each swapchain's window to the core
// through the preload layer's door. When the capture client asks for that frame, copies.cpp
// records the copy inside the same present; the present then waits on the copy's semaphore in
// place of its own.
//
// Loader interface 2: the loader calls vkNegotiateLoaderLayerInterfaceVersion and takes our two
// GetProcAddr functions; everything below is reached through them.
#include "vulkan_frame_api.h"
#include "pixels.h"
#include "log_line.h"
#include "tables.h"
#include "vulkan_present.h"
#include "wayland_present.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define VORNA_VK_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorna_vk {

namespace {

// fork() takes none of the layer's locks. The preload's fork handler takes the core lock, and
// fork runs the handlers it is to run first in the reverse order of their registration: this
// layer, loaded after the preload, would take `tables` before the core lock, while a present
// inside the core takes the core lock and then `tables`: both would hang. The child frees
// `tables` when another thread held it, as the preload's does when the forking thread holds one
// of its own.
OwnedLock *const forkOrder[] = {&tables};

__attribute__((constructor)) void watchForks() {
    guardLocksAtFork(forkOrder, 1, ForkWaits::Never);
}
}  // namespace

namespace {

std::atomic<bool> noDoorSaid{false}, usageSaid{false}, memorySaid{false};

template <typename T, int N>
T *freeEntry(Table<T, N> &table, const char *what) {
    T *entry = table.vacant();
    if (!entry) reportOnce(memorySaid, "Vorna's Vulkan layer is out of memory for its record of %s\n", what);
    return entry;
}

using Door = VornaVulkanPresentFunction;
Door door() {
    static std::atomic<void *> found{nullptr};
    void *function = found.load(std::memory_order_acquire);
    if (!function) {
        function = dlsym(RTLD_DEFAULT, VORNA_VULKAN_PRESENT_ENTRY);
        if (!function) {
            reportOnce(noDoorSaid,
                       "Vorna's Vulkan layer is loaded without libvorna-preload.so (start the program with "
                       "`vorna run`); nothing is recorded\n");
            return nullptr;
        }
        found.store(function, std::memory_order_release);
    }
    return reinterpret_cast<Door>(function);
}

// A door of the preload's, once it is there; the present's door says when it is not.
template <typename Function>
Function doorNamed(std::atomic<void *> &found, const char *name) {
    void *function = found.load(std::memory_order_acquire);
    if (!function) {
        function = dlsym(RTLD_DEFAULT, name);
        if (!function) return nullptr;
        found.store(function, std::memory_order_release);
    }
    return reinterpret_cast<Function>(function);
}

// A Wayland surface's present: the door takes the wl_surface and the swapchain's size.
using WaylandDoor = VornaWaylandPresentFunction;
WaylandDoor waylandDoor() {
    static std::atomic<void *> found{nullptr};
    return doorNamed<WaylandDoor>(found, VORNA_WAYLAND_PRESENT_ENTRY);
}

void waylandSurfaceGone(const void *surface) {
    static std::atomic<void *> found{nullptr};
    if (auto gone = doorNamed<VornaWaylandSurfaceGoneFunction>(found, VORNA_WAYLAND_SURFACE_GONE_ENTRY)) gone(surface);
}

// ---------------------------------------------------------------------------------------------
// Hooks.

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char *name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name);

// The loader's record of `function` in a create-info's chain (the link to the next layer, or
// the loader's callbacks).
template <typename Info, typename Type>
Info *loaderInfo(const void *next, Type type, VkLayerFunction function) {
    for (auto *info = static_cast<const VkBaseInStructure *>(next); info; info = info->pNext) {
        auto *found = reinterpret_cast<Info *>(const_cast<VkBaseInStructure *>(info));
        if (info->sType == type && found->function == function) return found;
    }
    return nullptr;
}

// An extension list: the program's with the ones we want added. `names` is null when nothing is
// added (`all` then says whether the program has them all already), else malloc()ed.
struct Extensions {
    const char **names = nullptr;
    uint32_t count = 0;
    bool all = false;
};

Extensions withExtensions(uint32_t count, const char *const *names, const char *const *wanted, uint32_t wantedCount) {
    auto asked = [&](const char *name) {
        for (uint32_t n = 0; n < count; ++n)
            if (strcmp(names[n], name) == 0) return true;
        return false;
    };
    Extensions out;
    uint32_t missing = 0;
    for (uint32_t w = 0; w < wantedCount; ++w) missing += !asked(wanted[w]);
    if (!missing) {
        out.all = true;
        return out;
    }
    out.names = static_cast<const char **>(malloc((count + missing) * sizeof *out.names));
    if (!out.names) return Extensions{};
    for (uint32_t n = 0; n < count; ++n) out.names[out.count++] = names[n];
    for (uint32_t w = 0; w < wantedCount; ++w)
        if (!asked(wanted[w])) out.names[out.count++] = wanted[w];
    out.all = true;
    return out;
}

// `create` called with the program's create-info and `ours` in place of its extension list. A
// create refused with them is made again as the program asked, on the same link (`step` is the
// loader's link, which each layer below steps on, and `below` where ours left it); `ours.all`
// then says whether ours were taken.
template <typename Info, typename Link, typename Create>
VkResult createWith(const Info &info, Extensions &ours, Link *&step, Link *below, Create create) {
    if (!ours.names) return create(&info);
    Info asked = info;
    asked.enabledExtensionCount = ours.count;
    asked.ppEnabledExtensionNames = ours.names;
    const VkResult result = create(&asked);
    free(ours.names);
    ours.names = nullptr;
    if (result == VK_SUCCESS) return result;
    ours.all = false;
    step = below;
    return create(&info);
}

// What a device of `physical` needs for VK_EXT_external_memory_host, where it has it and the
// instance can take it, and the alignment an imported pointer must have; nothing otherwise.
Extensions hostImportExtensions(const Instance &instance, VkPhysicalDevice physical, const VkDeviceCreateInfo &info,
                                VkDeviceSize *alignment) {
    if (!instance.externalMemory || !instance.deviceExtensions || !instance.deviceProperties ||
        !instance.deviceProperties2)
        return Extensions{};
    uint32_t count = 0;
    if (instance.deviceExtensions(physical, nullptr, &count, nullptr) != VK_SUCCESS || !count) return Extensions{};
    auto *offered = static_cast<VkExtensionProperties *>(calloc(count, sizeof(VkExtensionProperties)));
    if (!offered) return Extensions{};
    bool host = false, external = false;
    if (instance.deviceExtensions(physical, nullptr, &count, offered) >= VK_SUCCESS)
        for (uint32_t e = 0; e < count; ++e) {
            host |= strcmp(offered[e].extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
            external |= strcmp(offered[e].extensionName, VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME) == 0;
        }
    free(offered);
    VkPhysicalDeviceProperties properties{};
    instance.deviceProperties(physical, &properties);
    // Device functions of 1.1 are the program's where both it and the device are at 1.1.
    const bool core11 = instance.apiVersion >= VK_API_VERSION_1_1 && properties.apiVersion >= VK_API_VERSION_1_1;
    if (!host || !(core11 || external)) return Extensions{};
    auto hostProperties = typed<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
    auto all = typed<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    all.pNext = &hostProperties;
    instance.deviceProperties2(physical, &all);
    if (!hostProperties.minImportedHostPointerAlignment) return Extensions{};
    *alignment = hostProperties.minImportedHostPointerAlignment;
    static const char *const wanted[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME,
                                         VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME};
    return withExtensions(info.enabledExtensionCount, info.ppEnabledExtensionNames, wanted, core11 ? 1 : 2);
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *allocator,
                                              VkInstance *made) {
    auto *link = loaderInfo<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO,
                                                       VK_LAYER_LINK_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The loader's link, not the program's: each layer steps it on for the one below.
    VkLayerInstanceLink *below = link->u.pLayerInfo->pNext;
    link->u.pLayerInfo = below;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    const VkApplicationInfo *app = info->pApplicationInfo;
    const uint32_t apiVersion = app && app->apiVersion ? app->apiVersion : VK_API_VERSION_1_0;
    const bool core11 = apiVersion >= VK_API_VERSION_1_1;
    // A 1.0 instance gets the extensions its devices' external memory rests on, where the chain
    // below has them; a create that fails with them is made again as the program asked.
    static const char *const wanted[] = {"VK_KHR_get_physical_device_properties2",
                                         "VK_KHR_external_memory_capabilities"};
    Extensions ours =
        core11 ? Extensions{} : withExtensions(info->enabledExtensionCount, info->ppEnabledExtensionNames, wanted, 2);
    const VkResult result = createWith(*info, ours, link->u.pLayerInfo, below, [&](const VkInstanceCreateInfo *asked) {
        return create(asked, allocator, made);
    });
    if (result != VK_SUCCESS) return result;
    Locked locked;
    Instance *slot = freeEntry(instances, "Vulkan instances");
    if (!slot) {
        // An instance the layer cannot dispatch for must not reach the program.
        if (auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(next(*made, "vkDestroyInstance")))
            destroy(*made, allocator);
        *made = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Instance &i = *slot;
    i.key = keyOf(*made);
    i.handle = *made;
    i.next = next;
#define GET(field, name) i.field = reinterpret_cast<decltype(i.field)>(next(*made, name))
    GET(destroyInstance, "vkDestroyInstance");
    GET(createDevice, "vkCreateDevice");
    GET(createXlibSurface, "vkCreateXlibSurfaceKHR");
    GET(createXcbSurface, "vkCreateXcbSurfaceKHR");
    GET(createWaylandSurface, "vkCreateWaylandSurfaceKHR");
    GET(destroySurface, "vkDestroySurfaceKHR");
    GET(surfaceCapabilities, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    GET(memoryProperties, "vkGetPhysicalDeviceMemoryProperties");
    GET(queueFamilies, "vkGetPhysicalDeviceQueueFamilyProperties");
    GET(deviceExtensions, "vkEnumerateDeviceExtensionProperties");
    GET(deviceProperties, "vkGetPhysicalDeviceProperties");
    GET(deviceProperties2, core11 ? "vkGetPhysicalDeviceProperties2" : "vkGetPhysicalDeviceProperties2KHR");
#undef GET
    i.apiVersion = apiVersion;
    i.externalMemory = core11 || ours.all;
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks *allocator) {
    PFN_vkDestroyInstance destroy = nullptr;
    {
        Locked locked;
        Instance *i = instanceOf(instance);
        if (!i) return;
        destroy = i->destroyInstance;
        surfaces.each([i](Surface &s) {
            if (s.instance == i) s = Surface{};
        });
        *i = Instance{};
    }
    destroy(instance, allocator);
}

void rememberSurface(VkInstance instance, VkSurfaceKHR surface, unsigned long window, bool wayland = false) {
    Locked locked;
    Surface *s = freeEntry(surfaces, "Vulkan surfaces");
    if (s) *s = Surface{surface, instanceOf(instance), window, wayland};
}

// vkCreateXlibSurfaceKHR and vkCreateXcbSurfaceKHR: both name the X window in their create-info.
template <typename Info, typename Create, Create Instance::*next>
VKAPI_ATTR VkResult VKAPI_CALL createSurface(VkInstance instance, const Info *info,
                                             const VkAllocationCallbacks *allocator, VkSurfaceKHR *surface) {
    Create create;
    {
        Locked locked;
        create = instanceOf(instance)->*next;
    }
    const VkResult result = create(instance, info, allocator, surface);
    if (result == VK_SUCCESS) rememberSurface(instance, *surface, info->window);
    return result;
}
const auto createXlibSurface =
    createSurface<VkXlibSurfaceCreateInfoKHR, PFN_vkCreateXlibSurfaceKHR, &Instance::createXlibSurface>;
const auto createXcbSurface =
    createSurface<VkXcbSurfaceCreateInfoKHR, PFN_vkCreateXcbSurfaceKHR, &Instance::createXcbSurface>;

VKAPI_ATTR VkResult VKAPI_CALL createWaylandSurface(VkInstance instance, const VkWaylandSurfaceCreateInfoKHR *info,
                                                    const VkAllocationCallbacks *allocator, VkSurfaceKHR *surface) {
    PFN_vkCreateWaylandSurfaceKHR create;
    {
        Locked locked;
        create = instanceOf(instance)->createWaylandSurface;
    }
    const VkResult result = create(instance, info, allocator, surface);
    if (result == VK_SUCCESS && info->surface)
        rememberSurface(instance, *surface, reinterpret_cast<unsigned long>(info->surface), true);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroySurface(VkInstance instance, VkSurfaceKHR surface,
                                          const VkAllocationCallbacks *allocator) {
    PFN_vkDestroySurfaceKHR destroy;
    const void *gone = nullptr;
    {
        Locked locked;
        destroy = instanceOf(instance)->destroySurface;
        if (Surface *s = surfaces.find([surface](const Surface &s) { return s.handle == surface; })) {
            const Surface was = *s;
            *s = Surface{};
            // A wl_surface may have another VkSurfaceKHR still: it goes with its last one.
            if (was.wayland &&
                !surfaces.find([&was](const Surface &o) { return o.handle && o.wayland && o.window == was.window; }))
                gone = reinterpret_cast<const void *>(was.window);
        }
    }
    if (gone) waylandSurfaceGone(gone);
    destroy(instance, surface, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo *info,
                                            const VkAllocationCallbacks *allocator, VkDevice *made) {
    auto *link = loaderInfo<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO,
                                                     VK_LAYER_LINK_INFO);
    auto *callback = loaderInfo<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO,
                                                         VK_LOADER_DATA_CALLBACK);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    VkLayerDeviceLink *below = link->u.pLayerInfo->pNext;
    link->u.pLayerInfo = below;
    Instance *instance;
    {
        Locked locked;
        instance = instanceOf(physical);
    }
    auto create = reinterpret_cast<PFN_vkCreateDevice>(
        nextInstance(instance ? instance->handle : VK_NULL_HANDLE, "vkCreateDevice"));
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    // Host memory imports, so that a frame's copy lands in the capture client's memory itself; a
    // create that fails with them is made again as the program asked.
    VkDeviceSize hostAlignment = 0;
    Extensions ours = instance ? hostImportExtensions(*instance, physical, *info, &hostAlignment) : Extensions{};
    const VkResult result = createWith(*info, ours, link->u.pLayerInfo, below, [&](const VkDeviceCreateInfo *asked) {
        return create(physical, asked, allocator, made);
    });
    if (result != VK_SUCCESS || !instance) return result;
    Locked locked;
    Device *slot = freeEntry(devices, "Vulkan devices");
    if (!slot) {
        if (auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(nextDevice(*made, "vkDestroyDevice")))
            destroy(*made, allocator);
        *made = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Device &d = *slot;
    d = Device{};
    d.key = keyOf(*made);
    d.handle = *made;
    d.physical = physical;
    d.instance = instance;
    d.next = nextDevice;
    d.setLoaderData = callback ? callback->u.pfnSetDeviceLoaderData : nullptr;
#define DEVICE_FUNCTION(name) d.name = reinterpret_cast<PFN_vk##name>(nextDevice(*made, "vk" #name));
#include "device_functions.def"
#undef DEVICE_FUNCTION
    instance->memoryProperties(physical, &d.memory);
    VkQueueFamilyProperties families[16];
    uint32_t count = 16;
    instance->queueFamilies(physical, &count, families);
    d.familyCount = count;
    for (uint32_t f = 0; f < count; ++f) d.familyFlags[f] = families[f].queueFlags;
    if (ours.all && hostAlignment) {
        d.GetMemoryHostPointerPropertiesEXT = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            nextDevice(*made, "vkGetMemoryHostPointerPropertiesEXT"));
        if (d.GetMemoryHostPointerPropertiesEXT) d.hostAlignment = hostAlignment;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks *allocator) {
    PFN_vkDestroyDevice destroy;
    {
        Locked locked;
        Device *d = deviceOf(device);
        if (!d) return;
        destroy = d->DestroyDevice;
        finishCopies(*d);
        freeCopies(*d);
        freeMarkTiles(*d);
        swapchains.each([d](Swapchain &sc) {
            if (sc.device != d) return;
            free(sc.images);
            sc = Swapchain{};
        });
        queues.each([d](Queue &q) {
            if (q.handle && keyOf(q.handle) == d->key) q = Queue{};
        });
        *d = Device{};
    }
    destroy(device, allocator);
}

void rememberQueue(VkQueue queue, uint32_t family) {
    Locked locked;
    if (queues.find([queue](const Queue &q) { return q.handle == queue; })) return;
    if (Queue *q = freeEntry(queues, "Vulkan queues")) *q = Queue{queue, family};
}

VKAPI_ATTR void VKAPI_CALL getDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue *queue) {
    PFN_vkGetDeviceQueue get;
    {
        Locked locked;
        get = deviceOf(device)->GetDeviceQueue;
    }
    get(device, family, index, queue);
    if (*queue) rememberQueue(*queue, family);
}

VKAPI_ATTR void VKAPI_CALL getDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2 *info, VkQueue *queue) {
    PFN_vkGetDeviceQueue2 get;
    {
        Locked locked;
        get = deviceOf(device)->GetDeviceQueue2;
    }
    get(device, info, queue);
    if (*queue) rememberQueue(*queue, info->queueFamilyIndex);
}

VKAPI_ATTR VkResult VKAPI_CALL createSwapchain(VkDevice device, const VkSwapchainCreateInfoKHR *info,
                                               const VkAllocationCallbacks *allocator, VkSwapchainKHR *made) {
    Device *d;
    unsigned long window = 0;
    bool wayland = false;
    {
        Locked locked;
        d = deviceOf(device);
        if (Surface *s = surfaces.find([info](const Surface &s) { return s.handle == info->surface; })) {
            window = s->window;
            wayland = s->wayland;
        }
    }
    VkSurfaceCapabilitiesKHR caps{};
    VkImageUsageFlags supported = 0;
    if (d->instance->surfaceCapabilities &&
        d->instance->surfaceCapabilities(d->physical, info->surface, &caps) == VK_SUCCESS)
        supported = caps.supportedUsageFlags;
    VkSwapchainCreateInfoKHR copy;
    const bool added = withCopyUsage(*info, supported, &copy);
    VkResult result = d->CreateSwapchainKHR(device, &copy, allocator, made);
    if (result != VK_SUCCESS && added) {
        reportOnce(usageSaid,
                   "vkCreateSwapchainKHR(): the swapchain could not be made copyable (VkResult %d); it is made as the "
                   "program asked, and its frames are not recorded\n",
                   int(result));
        copy = *info;
        result = d->CreateSwapchainKHR(device, &copy, allocator, made);
    }
    if (result != VK_SUCCESS) return result;

    uint32_t count = 0;
    d->GetSwapchainImagesKHR(device, *made, &count, nullptr);
    auto *images = static_cast<VkImage *>(calloc(count ? count : 1, sizeof(VkImage)));
    if (images && d->GetSwapchainImagesKHR(device, *made, &count, images) < 0) count = 0;
    Locked locked;
    Swapchain *sc = freeEntry(swapchains, "Vulkan swapchains");
    if (!sc || !images) {
        free(images);
        return result;
    }
    *sc = swapchainFrom(copy, *made, d, window, count, images, wayland);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroySwapchain(VkDevice device, VkSwapchainKHR swapchain,
                                            const VkAllocationCallbacks *allocator) {
    PFN_vkDestroySwapchainKHR destroy;
    {
        Locked locked;
        Device *d = deviceOf(device);
        destroy = d->DestroySwapchainKHR;
        if (Swapchain *sc = swapchains.find([swapchain](const Swapchain &s) { return s.handle == swapchain; })) {
            // Our copies may still read its images, and marks draw into them.
            if (anyWork(*d)) finishCopies(*d);
            free(sc->images);
            *sc = Swapchain{};
        }
    }
    destroy(device, swapchain, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR *info) {
    Device *d;
    uint32_t family = 0;
    {
        Locked locked;
        d = deviceOf(queue);
        if (const Queue *q = queues.find([queue](const Queue &q) { return q.handle == queue; })) family = q->family;
    }
    Door enter = d && !d->lost ? door() : nullptr;
    Presenting &p = presenting;
    p = Presenting{};
    if (enter) {
        p.active = true;
        p.device = d;
        p.queue = queue;
        p.family = family;
        p.info = info;
        for (uint32_t i = 0; i < info->swapchainCount; ++i) {
            unsigned long window = 0;
            bool wayland = false;
            VkExtent2D extent{};
            {
                Locked locked;
                Swapchain *sc = swapchains.find([&](const Swapchain &s) { return s.handle == info->pSwapchains[i]; });
                p.swapchain = sc;
                window = sc ? sc->window : 0;
                wayland = sc && sc->wayland;
                if (sc) extent = sc->extent;
            }
            p.image = info->pImageIndices[i];
            if (window && wayland) {
                if (WaylandDoor enterWayland = waylandDoor())
                    enterWayland(reinterpret_cast<const void *>(window), extent.width, extent.height);
            } else if (window) {
                enter(window);
            }
        }
        submitPresentWork();
        p.active = false;
        releaseOldImports(*d);
    }
    VkPresentInfoKHR waitingOnUs;
    const VkPresentInfoKHR *passed = info;
    if (p.signalled) {
        waitingOnUs = *info;
        waitingOnUs.waitSemaphoreCount = 1;
        waitingOnUs.pWaitSemaphores = &p.signalled;
        passed = &waitingOnUs;
    }
    const VkResult result = d->QueuePresentKHR(queue, passed);
    if (result == VK_ERROR_DEVICE_LOST) markLost(d, "vkQueuePresentKHR");
    p = Presenting{};
    return result;
}

struct Hook {
    const char *name;
    PFN_vkVoidFunction function;
};
#define HOOK(name, function) \
    { name, reinterpret_cast<PFN_vkVoidFunction>(function) }
const Hook instanceHooks[] = {
    HOOK("vkGetInstanceProcAddr", getInstanceProcAddr),
    HOOK("vkCreateInstance", createInstance),
    HOOK("vkDestroyInstance", destroyInstance),
    HOOK("vkCreateDevice", createDevice),
    HOOK("vkCreateXlibSurfaceKHR", createXlibSurface),
    HOOK("vkCreateXcbSurfaceKHR", createXcbSurface),
    HOOK("vkCreateWaylandSurfaceKHR", createWaylandSurface),
    HOOK("vkDestroySurfaceKHR", destroySurface),
};
const Hook deviceHooks[] = {
    HOOK("vkGetDeviceProcAddr", getDeviceProcAddr), HOOK("vkDestroyDevice", destroyDevice),
    HOOK("vkGetDeviceQueue", getDeviceQueue),       HOOK("vkGetDeviceQueue2", getDeviceQueue2),
    HOOK("vkCreateSwapchainKHR", createSwapchain),  HOOK("vkDestroySwapchainKHR", destroySwapchain),
    HOOK("vkQueuePresentKHR", queuePresent),
};
#undef HOOK

template <int N>
PFN_vkVoidFunction hookNamed(const Hook (&hooks)[N], const char *name) {
    for (const Hook &hook : hooks)
        if (strcmp(hook.name, name) == 0) return hook.function;
    return nullptr;
}

// The next layer's GetProcAddr for a handle of `table`; null for one we never saw.
template <typename Entry, int N>
decltype(Entry::next) nextOf(Table<Entry, N> &table, const void *handle) {
    void *key = keyOf(handle);
    Locked locked;
    const Entry *entry = table.find([key](const Entry &e) { return e.handle && e.key == key; });
    return entry ? entry->next : nullptr;
}

// Ours only where the chain below has the function: a program asks to learn whether it is there.
PFN_vkVoidFunction oursIfThere(PFN_vkVoidFunction down, PFN_vkVoidFunction ours) {
    return ours && down ? ours : down;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name) {
    PFN_vkGetDeviceProcAddr next = nextOf(devices, device);
    return next ? oursIfThere(next(device, name), hookNamed(deviceHooks, name)) : nullptr;
}

// The next layer's GetInstanceProcAddr for a null instance (or one we never saw): a layer above
// may ask before, between or beside our instances, and layers made before the rule that only
// global functions are asked for without an instance ask so for vkCreateDevice. The chain below
// is the same for every instance the loader makes, so any live one's link answers.
PFN_vkGetInstanceProcAddr anyNext() {
    Locked locked;
    const Instance *entry = instances.find([](const Instance &i) { return i.handle != VK_NULL_HANDLE; });
    return entry ? entry->next : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char *name) {
    // Ours whatever the instance: they find the next layer in their create-info, not through it.
    if (strcmp(name, "vkCreateInstance") == 0 || strcmp(name, "vkGetInstanceProcAddr") == 0 ||
        strcmp(name, "vkCreateDevice") == 0)
        return hookNamed(instanceHooks, name);
    PFN_vkGetInstanceProcAddr next = instance ? nextOf(instances, instance) : nullptr;
    if (!next) next = anyNext();
    if (!next) return nullptr;
    PFN_vkVoidFunction ours = hookNamed(instanceHooks, name);
    return oursIfThere(next(instance, name), ours ? ours : hookNamed(deviceHooks, name));
}

}  // namespace
}  // namespace vorna_vk

using namespace vorna_vk;

VORNA_VK_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *v) {
    if (!v || v->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT || v->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = getInstanceProcAddr;
    v->pfnGetDeviceProcAddr = getDeviceProcAddr;
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

VORNA_VK_EXPORT const VornaVkFrameApi *vornaVulkanFrameApi(void) {
    return &frameApi;
}
