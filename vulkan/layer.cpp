// Vorna's Vulkan layer: it learns which X window each swapchain shows, makes swapchain images
// copyable, and at each present hands the window to the core through the preload layer's door.
// When the capture client asks for the frame (read(), inside that same present) the image is
// copied into a host-visible buffer on the present's own queue: the copy waits on the present's
// semaphores and signals one of ours, which the present then waits on instead. The copy's fence
// is only looked at by later calls (collect()), never waited on in a present.
//
// Loader interface 2: the manifest's loader calls vkNegotiateLoaderLayerInterfaceVersion and
// takes our two GetProcAddr functions; everything below is reached through them. A dispatchable
// object (instance, physical device, device, queue, command buffer) starts with the loader's
// dispatch table pointer, the same for a device and its queues, which is the key of our tables.
#include "frame_api.h"
#include "pixels.h"
#include "preload_log.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define VK_USE_PLATFORM_XLIB_KHR
#define VK_USE_PLATFORM_XCB_KHR
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#define VORNA_VK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vorna_vk;

namespace {

constexpr int kInstances = 16;
constexpr int kDevices = 16;
constexpr int kSurfaces = 64;
constexpr int kSwapchains = 64;
constexpr int kQueues = 64;
constexpr int kCopies = 3;
constexpr uint32_t kEarlyCapacity = 16;
constexpr uint32_t kMaxWaits = 32;

void *keyOf(const void *dispatchable) { return *static_cast<void *const *>(dispatchable); }

std::atomic<bool> noDoorSaid{false}, usageSaid{false}, lostSaid{false}, tableSaid{false}, submitSaid{false};

struct Instance {
    void *key = nullptr;
    VkInstance handle = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr next = nullptr;
    PFN_vkDestroyInstance destroyInstance = nullptr;
    PFN_vkCreateDevice createDevice = nullptr;
    PFN_vkCreateXlibSurfaceKHR createXlibSurface = nullptr;
    PFN_vkCreateXcbSurfaceKHR createXcbSurface = nullptr;
    PFN_vkDestroySurfaceKHR destroySurface = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR surfaceCapabilities = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties queueFamilies = nullptr;
};

// One copy of a presented image: its buffer, the command buffer that fills it, the fence that
// says it is full and the semaphore the present waits on. Vulkan tells nobody when a present's
// wait is over, so a semaphore is signalled again only once its copy's fence has signalled and
// the copy has come round the ring: two copies later at the least.
struct Copy {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void *mapped = nullptr;
    bool coherent = false;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    bool pending = false;
    uint64_t sequence = 0;
    void *destination = nullptr;  // null once forgotten: the copy is freed unseen
    uint32_t tag = 0;
    uint32_t areaWidth = 0, areaHeight = 0;
    Clip clip{};
    FormatInfo format{};
};

struct Device {
    void *key = nullptr;
    VkDevice handle = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    Instance *instance = nullptr;
    PFN_vkGetDeviceProcAddr next = nullptr;
    PFN_vkSetDeviceLoaderData setLoaderData = nullptr;
    bool lost = false;
    VkPhysicalDeviceMemoryProperties memory{};
    VkQueueFlags familyFlags[16] = {};
    uint32_t familyCount = 0;
#define DEVICE_FUNCTION(name) PFN_vk##name name = nullptr;
#include "device_functions.def"
#undef DEVICE_FUNCTION
    VkCommandPool pool = VK_NULL_HANDLE;
    uint32_t poolFamily = 0;
    Copy copies[kCopies];
};

struct Surface {
    VkSurfaceKHR handle = VK_NULL_HANDLE;
    Instance *instance = nullptr;
    unsigned long window = 0;
};

struct Swapchain {
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    Device *device = nullptr;
    unsigned long window = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    bool copyable = false;
    uint32_t imageCount = 0;
    VkImage *images = nullptr;
};

struct Queue {
    VkQueue handle = VK_NULL_HANDLE;
    uint32_t family = 0;
};

// Everything below, guarded by `tables`. It is taken inside the core's lock (read, collect) and
// alone (the hooks), never around a call into the core.
pthread_mutex_t tables = PTHREAD_MUTEX_INITIALIZER;
Instance instances[kInstances];
Device devices[kDevices];
Surface surfaces[kSurfaces];
Swapchain swapchains[kSwapchains];
Queue queues[kQueues];
uint64_t copySequence = 0;
VornaVkDone early[kEarlyCapacity];
uint32_t earlyCount = 0;

struct Locked {
    Locked() { pthread_mutex_lock(&tables); }
    ~Locked() { pthread_mutex_unlock(&tables); }
};

template <typename T, int N, typename Match>
T *find(T (&table)[N], Match match) {
    for (T &entry : table)
        if (match(entry)) return &entry;
    return nullptr;
}

template <typename T, int N>
T *freeEntry(T (&table)[N], const char *what) {
    for (T &entry : table)
        if (!entry.handle) return &entry;
    reportOnce(tableSaid, "Vorna's Vulkan layer keeps track of %d %s at most; frames of the others are not recorded\n", N,
            what);
    return nullptr;
}

// A Vulkan record with its type filled in and everything else zero.
template <typename T>
T typed(VkStructureType type) {
    T record{};
    record.sType = type;
    return record;
}

Instance *instanceOf(const void *dispatchable) {
    void *key = keyOf(dispatchable);
    return find(instances, [key](const Instance &i) { return i.handle && i.key == key; });
}

Device *deviceOf(const void *dispatchable) {
    void *key = keyOf(dispatchable);
    return find(devices, [key](const Device &d) { return d.handle && d.key == key; });
}

// What the present that is handing its frame to the core is about, on its own thread.
struct Presenting {
    bool active = false;
    Device *device = nullptr;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    const VkPresentInfoKHR *info = nullptr;
    Swapchain *swapchain = nullptr;
    uint32_t image = 0;
    VkSemaphore signalled = VK_NULL_HANDLE;
};
__thread Presenting presenting;

using Door = void (*)(unsigned long window);
Door door() {
    static std::atomic<void *> found{nullptr};
    void *function = found.load(std::memory_order_acquire);
    if (!function) {
        function = dlsym(RTLD_DEFAULT, "vornaVulkanPresent");
        if (!function) {
            reportOnce(noDoorSaid, "Vorna's Vulkan layer is loaded without libvorna-preload.so (start the program with "
                                "`vorna run`); nothing is recorded\n");
            return nullptr;
        }
        found.store(function, std::memory_order_release);
    }
    return reinterpret_cast<Door>(function);
}

void markLost(Device *device, const char *where) {
    device->lost = true;
    reportOnce(lostSaid, "%s(): the Vulkan device was lost; Vorna records nothing more from it\n", where);
}

// ---------------------------------------------------------------------------------------------
// Copies.

int32_t memoryType(const VkPhysicalDeviceMemoryProperties &memory, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return int32_t(i);
    return -1;
}

void freeBuffer(Device &d, Copy &c) {
    if (c.mapped) d.UnmapMemory(d.handle, c.memory);
    if (c.buffer) d.DestroyBuffer(d.handle, c.buffer, nullptr);
    if (c.memory) d.FreeMemory(d.handle, c.memory, nullptr);
    c.buffer = VK_NULL_HANDLE;
    c.memory = VK_NULL_HANDLE;
    c.mapped = nullptr;
    c.size = 0;
}

void freeCopies(Device &d) {
    for (Copy &c : d.copies) {
        freeBuffer(d, c);
        if (c.fence) d.DestroyFence(d.handle, c.fence, nullptr);
        if (c.semaphore) d.DestroySemaphore(d.handle, c.semaphore, nullptr);
        c = Copy{};
    }
    if (d.pool) d.DestroyCommandPool(d.handle, d.pool, nullptr);
    d.pool = VK_NULL_HANDLE;
}

bool makeBuffer(Device &d, Copy &c, VkDeviceSize size) {
    auto info = typed<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (d.CreateBuffer(d.handle, &info, nullptr, &c.buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements needs;
    d.GetBufferMemoryRequirements(d.handle, c.buffer, &needs);
    // Cached memory where there is some: the rows are read by the CPU, and uncached reads crawl.
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    int32_t type = memoryType(d.memory, needs.memoryTypeBits, visible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (type < 0) type = memoryType(d.memory, needs.memoryTypeBits, visible);
    auto allocate = typed<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = uint32_t(type);
    if (type < 0 || d.AllocateMemory(d.handle, &allocate, nullptr, &c.memory) != VK_SUCCESS ||
        d.BindBufferMemory(d.handle, c.buffer, c.memory, 0) != VK_SUCCESS ||
        d.MapMemory(d.handle, c.memory, 0, VK_WHOLE_SIZE, 0, &c.mapped) != VK_SUCCESS) {
        freeBuffer(d, c);
        return false;
    }
    c.coherent = d.memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    c.size = size;
    return true;
}

// The pool, fences, semaphores and command buffers, made at the first copy on `family`.
bool readyCopies(Device &d, uint32_t family) {
    if (d.pool && d.poolFamily == family) return true;
    if (d.pool) {
        for (const Copy &c : d.copies)
            if (c.pending) return false;
        freeCopies(d);
    }
    auto poolInfo = typed<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family;
    if (d.CreateCommandPool(d.handle, &poolInfo, nullptr, &d.pool) != VK_SUCCESS) return false;
    d.poolFamily = family;
    for (Copy &c : d.copies) {
        auto allocate = typed<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        allocate.commandPool = d.pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        auto fence = typed<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        auto semaphore = typed<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        // A command buffer we make ourselves bypasses the loader's trampoline, so its dispatch
        // pointer is ours to fill in.
        if (d.AllocateCommandBuffers(d.handle, &allocate, &c.commands) != VK_SUCCESS ||
            (d.setLoaderData && d.setLoaderData(d.handle, c.commands) != VK_SUCCESS) ||
            d.CreateFence(d.handle, &fence, nullptr, &c.fence) != VK_SUCCESS ||
            d.CreateSemaphore(d.handle, &semaphore, nullptr, &c.semaphore) != VK_SUCCESS) {
            freeCopies(d);
            return false;
        }
    }
    return true;
}

// Moves every copy whose fence has signalled (and, with `waitNs`, those that signal within it)
// into `done`; copies nobody wants any more are freed on the way.
uint32_t settle(Device &d, VornaVkDone *done, uint32_t capacity, uint64_t waitNs) {
    uint32_t count = 0;
    for (;;) {
        Copy *oldest = nullptr;
        for (Copy &c : d.copies)
            if (c.pending && (!oldest || c.sequence < oldest->sequence)) oldest = &c;
        if (!oldest || (oldest->destination && count == capacity)) return count;
        VkResult status = d.lost ? VK_ERROR_DEVICE_LOST : d.GetFenceStatus(d.handle, oldest->fence);
        if (status == VK_NOT_READY && waitNs)
            status = d.WaitForFences(d.handle, 1, &oldest->fence, VK_TRUE, waitNs);
        if (status == VK_NOT_READY || status == VK_TIMEOUT) return count;
        oldest->pending = false;
        if (status == VK_ERROR_DEVICE_LOST) markLost(&d, "vkQueuePresentKHR");
        if (!oldest->destination) continue;
        const bool ok = status == VK_SUCCESS;
        if (ok) {
            if (!oldest->coherent) {
                auto range = typed<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
                range.memory = oldest->memory;
                range.size = VK_WHOLE_SIZE;
                d.InvalidateMappedMemoryRanges(d.handle, 1, &range);
            }
            const Clip &clip = oldest->clip;
            auto *out = static_cast<uint8_t *>(oldest->destination);
            const size_t row = size_t(oldest->areaWidth) * 4;
            if (clip.width != oldest->areaWidth || clip.height != oldest->areaHeight)
                memset(out, 0, row * oldest->areaHeight);
            const auto *in = static_cast<const uint8_t *>(oldest->mapped);
            for (uint32_t y = 0; y < clip.height; ++y)
                convertRow(oldest->format.conversion, in + size_t(y) * clip.width * 4,
                           out + (clip.offsetY + y) * row + clip.offsetX * 4, clip.width);
        }
        done[count++] = VornaVkDone{oldest->tag, oldest->format.order, ok ? 1u : 0u, 0};
        oldest->destination = nullptr;
    }
}

// Frames settled outside collect(): handed over at its next call.
void keep(const VornaVkDone &done) {
    if (earlyCount < kEarlyCapacity) early[earlyCount++] = done;
}

// Before the images or the device go: waits (outside any present) for our copies in flight.
void finishCopies(Device &d) {
    VornaVkDone done[kCopies];
    const uint32_t count = settle(d, done, kCopies, 1000000000ull);
    for (uint32_t i = 0; i < count; ++i) keep(done[i]);
    for (Copy &c : d.copies) {
        if (c.pending && c.destination) keep(VornaVkDone{c.tag, 0, 0, 0});
        c.destination = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// What the capture client calls.

int apiPresenting() { return presenting.active; }

int apiRead(uint32_t x, uint32_t y, uint32_t width, uint32_t height, void *destination, uint32_t tag,
            const char **reason) {
    static const char *const notPresenting = "the frame was asked for outside a Vulkan present";
    Presenting &p = presenting;
    if (!p.active) {
        *reason = notPresenting;
        return VornaVkUnsupported;
    }
    if (p.signalled) return VornaVkBusy;
    Locked locked;
    Device &d = *p.device;
    Swapchain &sc = *p.swapchain;
    if (d.lost) {
        *reason = "the Vulkan device was lost";
        return VornaVkUnsupported;
    }
    if (!sc.copyable) {
        *reason = "the swapchain's images can't be copied (the surface allows no TRANSFER_SRC usage)";
        return VornaVkUnsupported;
    }
    const FormatInfo format = formatInfo(sc.format);
    if (format.conversion == Conversion::Unsupported) {
        static char text[128];
        snprintf(text, sizeof text, "the swapchain's pixel format (VkFormat %d) is not one Vorna records",
                 int(sc.format));
        *reason = text;
        return VornaVkUnsupported;
    }
    if (p.family >= d.familyCount ||
        !(d.familyFlags[p.family] & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT))) {
        *reason = "the program presents on a queue that can't copy images";
        return VornaVkUnsupported;
    }
    if (!p.info || p.info->waitSemaphoreCount > kMaxWaits || p.image >= sc.imageCount) {
        *reason = "the present waits on more semaphores than Vorna can pass on";
        return VornaVkUnsupported;
    }
    Clip clip;
    if (!clipArea(x, y, width, height, sc.extent, &clip)) return VornaVkBusy;
    if (!readyCopies(d, p.family)) return VornaVkBusy;

    VornaVkDone settled[kCopies];
    const uint32_t count = settle(d, settled, kCopies, 0);
    for (uint32_t i = 0; i < count; ++i) keep(settled[i]);
    // The free copy used longest ago, and not one of the last two: see Copy.
    Copy *c = nullptr;
    for (Copy &candidate : d.copies)
        if (!candidate.pending && (!candidate.sequence || candidate.sequence + kCopies - 1 <= copySequence) &&
            (!c || candidate.sequence < c->sequence))
            c = &candidate;
    if (!c) return VornaVkBusy;
    const VkDeviceSize size = VkDeviceSize(clip.width) * clip.height * 4;
    if (c->size < size) {
        freeBuffer(d, *c);
        if (!makeBuffer(d, *c, size)) return VornaVkBusy;
    }

    VkImage image = sc.images[p.image];
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto begin = typed<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    d.ResetCommandBuffer(c->commands, 0);
    d.BeginCommandBuffer(c->commands, &begin);
    auto toCopy = typed<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    toCopy.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    toCopy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    toCopy.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    toCopy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    toCopy.srcQueueFamilyIndex = toCopy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toCopy.image = image;
    toCopy.subresourceRange = range;
    d.CmdPipelineBarrier(c->commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &toCopy);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {int32_t(clip.x), int32_t(clip.y), 0};
    region.imageExtent = {clip.width, clip.height, 1};
    d.CmdCopyImageToBuffer(c->commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c->buffer, 1, &region);
    VkImageMemoryBarrier back = toCopy;
    back.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    back.dstAccessMask = 0;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    auto toHost = typed<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = c->buffer;
    toHost.size = VK_WHOLE_SIZE;
    d.CmdPipelineBarrier(c->commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 1, &toHost,
                         1, &back);
    if (d.EndCommandBuffer(c->commands) != VK_SUCCESS) return VornaVkBusy;

    VkPipelineStageFlags stages[kMaxWaits];
    for (uint32_t i = 0; i < p.info->waitSemaphoreCount; ++i) stages[i] = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    auto submit = typed<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.waitSemaphoreCount = p.info->waitSemaphoreCount;
    submit.pWaitSemaphores = p.info->pWaitSemaphores;
    submit.pWaitDstStageMask = stages;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &c->commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &c->semaphore;
    d.ResetFences(d.handle, 1, &c->fence);
    const VkResult submitted = d.QueueSubmit(p.queue, 1, &submit, c->fence);
    if (submitted != VK_SUCCESS) {
        if (submitted == VK_ERROR_DEVICE_LOST) {
            markLost(&d, "vkQueuePresentKHR");
            *reason = "the Vulkan device was lost";
            return VornaVkUnsupported;
        }
        reportOnce(submitSaid, "vkQueuePresentKHR(): Vorna's copy of the frame could not be submitted (VkResult %d)\n",
                int(submitted));
        return VornaVkBusy;
    }
    c->pending = true;
    c->sequence = ++copySequence;
    c->destination = destination;
    c->tag = tag;
    c->areaWidth = width;
    c->areaHeight = height;
    c->clip = clip;
    c->format = format;
    p.signalled = c->semaphore;
    return VornaVkStarted;
}

uint32_t apiCollect(VornaVkDone *done, uint32_t capacity, uint32_t waitMs) {
    Locked locked;
    uint32_t count = 0;
    while (earlyCount > 0 && count < capacity) {
        done[count++] = early[0];
        memmove(early, early + 1, --earlyCount * sizeof early[0]);
    }
    const uint64_t waitNs = presenting.active ? 0 : uint64_t(waitMs) * 1000000;
    for (Device &d : devices)
        if (d.handle && d.pool) count += settle(d, done + count, capacity - count, waitNs);
    return count;
}

void apiForget() {
    Locked locked;
    earlyCount = 0;
    for (Device &d : devices)
        for (Copy &c : d.copies) c.destination = nullptr;
}

const VornaVkFrameApi frameApi = {VORNA_VULKAN_FRAME_API_VERSION, sizeof(VornaVkFrameApi), apiPresenting, apiRead,
                                  apiCollect, apiForget};

// ---------------------------------------------------------------------------------------------
// Hooks.

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char *name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name);

template <typename Info, typename Type>
Info *layerLink(const void *next, Type type) {
    for (auto *info = static_cast<const VkBaseInStructure *>(next); info; info = info->pNext) {
        auto *link = reinterpret_cast<Info *>(const_cast<VkBaseInStructure *>(info));
        if (info->sType == type && link->function == VK_LAYER_LINK_INFO) return link;
    }
    return nullptr;
}

template <typename Info, typename Type>
Info *loaderCallback(const void *next, Type type) {
    for (auto *info = static_cast<const VkBaseInStructure *>(next); info; info = info->pNext) {
        auto *link = reinterpret_cast<Info *>(const_cast<VkBaseInStructure *>(info));
        if (info->sType == type && link->function == VK_LOADER_DATA_CALLBACK) return link;
    }
    return nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *allocator,
                                              VkInstance *made) {
    auto *link = layerLink<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The loader's link, not the program's: each layer steps it on for the one below.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(info, allocator, made);
    if (result != VK_SUCCESS) return result;
    Locked locked;
    Instance *slot = freeEntry(instances, "Vulkan instances");
    if (!slot) return result;
    Instance &i = *slot;
    i.key = keyOf(*made);
    i.handle = *made;
    i.next = next;
#define GET(field, name) i.field = reinterpret_cast<decltype(i.field)>(next(*made, name))
    GET(destroyInstance, "vkDestroyInstance");
    GET(createDevice, "vkCreateDevice");
    GET(createXlibSurface, "vkCreateXlibSurfaceKHR");
    GET(createXcbSurface, "vkCreateXcbSurfaceKHR");
    GET(destroySurface, "vkDestroySurfaceKHR");
    GET(surfaceCapabilities, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    GET(memoryProperties, "vkGetPhysicalDeviceMemoryProperties");
    GET(queueFamilies, "vkGetPhysicalDeviceQueueFamilyProperties");
#undef GET
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks *allocator) {
    PFN_vkDestroyInstance destroy = nullptr;
    {
        Locked locked;
        Instance *i = instanceOf(instance);
        if (!i) return;
        destroy = i->destroyInstance;
        for (Surface &s : surfaces)
            if (s.instance == i) s = Surface{};
        *i = Instance{};
    }
    destroy(instance, allocator);
}

void rememberSurface(VkInstance instance, VkSurfaceKHR surface, unsigned long window) {
    Locked locked;
    Surface *s = freeEntry(surfaces, "Vulkan surfaces");
    if (s) *s = Surface{surface, instanceOf(instance), window};
}

VKAPI_ATTR VkResult VKAPI_CALL createXlibSurface(VkInstance instance, const VkXlibSurfaceCreateInfoKHR *info,
                                                 const VkAllocationCallbacks *allocator, VkSurfaceKHR *surface) {
    PFN_vkCreateXlibSurfaceKHR create;
    {
        Locked locked;
        create = instanceOf(instance)->createXlibSurface;
    }
    const VkResult result = create(instance, info, allocator, surface);
    if (result == VK_SUCCESS) rememberSurface(instance, *surface, info->window);
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL createXcbSurface(VkInstance instance, const VkXcbSurfaceCreateInfoKHR *info,
                                                const VkAllocationCallbacks *allocator, VkSurfaceKHR *surface) {
    PFN_vkCreateXcbSurfaceKHR create;
    {
        Locked locked;
        create = instanceOf(instance)->createXcbSurface;
    }
    const VkResult result = create(instance, info, allocator, surface);
    if (result == VK_SUCCESS) rememberSurface(instance, *surface, info->window);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroySurface(VkInstance instance, VkSurfaceKHR surface,
                                          const VkAllocationCallbacks *allocator) {
    PFN_vkDestroySurfaceKHR destroy;
    {
        Locked locked;
        destroy = instanceOf(instance)->destroySurface;
        if (Surface *s = find(surfaces, [surface](const Surface &s) { return s.handle == surface; })) *s = Surface{};
    }
    destroy(instance, surface, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo *info,
                                            const VkAllocationCallbacks *allocator, VkDevice *made) {
    auto *link = layerLink<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    auto *callback = loaderCallback<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    Instance *instance;
    {
        Locked locked;
        instance = instanceOf(physical);
    }
    auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(instance ? instance->handle : VK_NULL_HANDLE,
                                                                    "vkCreateDevice"));
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult result = create(physical, info, allocator, made);
    if (result != VK_SUCCESS || !instance) return result;
    Locked locked;
    Device *slot = freeEntry(devices, "Vulkan devices");
    if (!slot) return result;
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
        for (Swapchain &sc : swapchains)
            if (sc.device == d) {
                free(sc.images);
                sc = Swapchain{};
            }
        for (Queue &q : queues)
            if (q.handle && keyOf(q.handle) == d->key) q = Queue{};
        *d = Device{};
    }
    destroy(device, allocator);
}

void rememberQueue(VkQueue queue, uint32_t family) {
    Locked locked;
    if (find(queues, [queue](const Queue &q) { return q.handle == queue; })) return;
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
    {
        Locked locked;
        d = deviceOf(device);
        if (Surface *s = find(surfaces, [info](const Surface &s) { return s.handle == info->surface; }))
            window = s->window;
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
    *sc = Swapchain{*made, d, window, copy.imageFormat, copy.imageExtent,
                    (copy.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0, count, images};
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroySwapchain(VkDevice device, VkSwapchainKHR swapchain,
                                            const VkAllocationCallbacks *allocator) {
    PFN_vkDestroySwapchainKHR destroy;
    {
        Locked locked;
        Device *d = deviceOf(device);
        destroy = d->DestroySwapchainKHR;
        if (Swapchain *sc = find(swapchains, [swapchain](const Swapchain &s) { return s.handle == swapchain; })) {
            // Our copies may still read its images.
            for (const Copy &c : d->copies)
                if (c.pending) {
                    finishCopies(*d);
                    break;
                }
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
        if (const Queue *q = find(queues, [queue](const Queue &q) { return q.handle == queue; })) family = q->family;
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
            {
                Locked locked;
                Swapchain *sc = find(swapchains, [&](const Swapchain &s) { return s.handle == info->pSwapchains[i]; });
                p.swapchain = sc;
                window = sc ? sc->window : 0;
            }
            p.image = info->pImageIndices[i];
            if (window) enter(window);
        }
        p.active = false;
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
#define HOOK(name, function) {name, reinterpret_cast<PFN_vkVoidFunction>(function)}
const Hook instanceHooks[] = {
    HOOK("vkGetInstanceProcAddr", getInstanceProcAddr),
    HOOK("vkCreateInstance", createInstance),
    HOOK("vkDestroyInstance", destroyInstance),
    HOOK("vkCreateDevice", createDevice),
    HOOK("vkCreateXlibSurfaceKHR", createXlibSurface),
    HOOK("vkCreateXcbSurfaceKHR", createXcbSurface),
    HOOK("vkDestroySurfaceKHR", destroySurface),
};
const Hook deviceHooks[] = {
    HOOK("vkGetDeviceProcAddr", getDeviceProcAddr),
    HOOK("vkDestroyDevice", destroyDevice),
    HOOK("vkGetDeviceQueue", getDeviceQueue),
    HOOK("vkGetDeviceQueue2", getDeviceQueue2),
    HOOK("vkCreateSwapchainKHR", createSwapchain),
    HOOK("vkDestroySwapchainKHR", destroySwapchain),
    HOOK("vkQueuePresentKHR", queuePresent),
};
#undef HOOK

template <int N>
PFN_vkVoidFunction hookNamed(const Hook (&hooks)[N], const char *name) {
    for (const Hook &hook : hooks)
        if (strcmp(hook.name, name) == 0) return hook.function;
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name) {
    PFN_vkGetDeviceProcAddr next;
    {
        Locked locked;
        Device *d = deviceOf(device);
        if (!d) return nullptr;
        next = d->next;
    }
    PFN_vkVoidFunction down = next(device, name);
    PFN_vkVoidFunction ours = hookNamed(deviceHooks, name);
    // Ours only where the device has the function: a program asks to learn whether it has it.
    return ours && down ? ours : down;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char *name) {
    if (strcmp(name, "vkCreateInstance") == 0 || strcmp(name, "vkGetInstanceProcAddr") == 0)
        return hookNamed(instanceHooks, name);
    if (!instance) return nullptr;
    PFN_vkGetInstanceProcAddr next;
    {
        Locked locked;
        Instance *i = instanceOf(instance);
        if (!i) return nullptr;
        next = i->next;
    }
    PFN_vkVoidFunction down = next(instance, name);
    PFN_vkVoidFunction ours = hookNamed(instanceHooks, name);
    if (!ours) ours = hookNamed(deviceHooks, name);
    return ours && down ? ours : down;
}

}  // namespace

VORNA_VK_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *v) {
    if (!v || v->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT || v->loaderLayerInterfaceVersion < 2)
        return VK_ERROR_INITIALIZATION_FAILED;
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = getInstanceProcAddr;
    v->pfnGetDeviceProcAddr = getDeviceProcAddr;
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

VORNA_VK_EXPORT const VornaVkFrameApi *vornaVulkanFrameApi(void) { return &frameApi; }
