// The layer's tables: what it knows of each instance, device, surface, swapchain and queue,
// behind one lock, and what the present on this thread is handing to the core.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>

#define VK_USE_PLATFORM_XLIB_KHR
#define VK_USE_PLATFORM_XCB_KHR
#define VK_USE_PLATFORM_WAYLAND_KHR
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "vulkan_frame_api.h"
#include "owned_lock.h"
#include "pixels.h"

namespace vorna_vk {

// The buffers frames are read into, and the most submissions of ours that may be in flight.
constexpr int kCopies = 3;
constexpr int kSubmissions = 16;

// A dispatchable object (instance, physical device, device, queue, command buffer) starts with
// the loader's dispatch table pointer, the same for a device and its queues: our tables' key.
inline void *keyOf(const void *dispatchable) {
    return *static_cast<void *const *>(dispatchable);
}

struct Instance {
    void *key = nullptr;
    VkInstance handle = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr next = nullptr;
    PFN_vkDestroyInstance destroyInstance = nullptr;
    PFN_vkCreateDevice createDevice = nullptr;
    PFN_vkCreateXlibSurfaceKHR createXlibSurface = nullptr;
    PFN_vkCreateXcbSurfaceKHR createXcbSurface = nullptr;
    PFN_vkCreateWaylandSurfaceKHR createWaylandSurface = nullptr;
    PFN_vkDestroySurfaceKHR destroySurface = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR surfaceCapabilities = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties queueFamilies = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties deviceExtensions = nullptr;
    PFN_vkGetPhysicalDeviceProperties deviceProperties = nullptr;
    // Core in 1.1, else VK_KHR_get_physical_device_properties2's: null when the instance has neither.
    PFN_vkGetPhysicalDeviceProperties2 deviceProperties2 = nullptr;
    uint32_t apiVersion = VK_API_VERSION_1_0;  // what the program asked for
    // Devices of this instance may enable external memory: a 1.1 instance, or one with
    // VK_KHR_external_memory_capabilities.
    bool externalMemory = false;
};

// The caller's frame memory (vulkan_frame_api.h's lend()): a duplicate of its file, and where the
// caller maps it. Each lend() is a new `serial`; -1 when nothing is lent.
struct Lending {
    int fd = -1;
    uint8_t *base = nullptr;
    uint64_t bytes = 0;
    uint64_t serial = 0;
};

// The lent memory as one device writes into it: the layer's own mapping of the file, imported as
// host memory (VK_EXT_external_memory_host) and bound to one buffer. `users` are the copies in
// flight into it. Once its lending is over its pages are swapped for anonymous ones, so a copy
// still in flight never writes into the caller's memory, and it is freed when no copy uses it.
struct Import {
    uint64_t serial = 0;    // 0: unused
    bool failed = false;    // this lending can't be imported on this device: buffers as before
    bool detached = false;  // the lending is over and the pages are anonymous ones now
    uint8_t *mapped = nullptr;
    uint64_t bytes = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint32_t users = 0;
};

// A buffer a presented image is copied into. It is taken by a present's read until the
// submission that fills it has signalled and its pixels were handed over.
struct Copy {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void *mapped = nullptr;
    bool coherent = false;
    bool taken = false;
    void *destination = nullptr;  // null once forgotten: the copy is freed unseen
    uint32_t tag = 0;
    uint32_t areaWidth = 0, areaHeight = 0;
    Clip clip{};
    FormatInfo format{};
    uint32_t colorSpace = 0;  // wire::ColorSpace
    Import *into = nullptr;   // the copy lands in the destination itself, through this import
};

// What a present submits of ours, its read (if the frame was asked for) and the mark: the command
// buffer, the fence that says it is done and the semaphore the present waits on. A present that
// only marks takes no Copy, so a mark never costs a frame. Vulkan tells nobody when a present's
// wait is over, so a semaphore is signalled again only once its fence has signalled and two
// submissions of ours have followed it. They are made as presents need them, up to
// kSubmissions, as many as the presents a GPU lags behind.
struct Submission {
    enum State : uint8_t { Unmade, Free, Recording, Pending };
    State state = Unmade;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    uint64_t sequence = 0;
    Copy *copy = nullptr;  // the read it carries
    bool marked = false;   // it draws the mark from the device's tiles
};

// The mark's colours (vulkan/mark.cpp): one tile of kMarkTile x kMarkTile pixels for each of the
// 16 colours whose channels are 0 or 1, in the format of the swapchain that asked last.
constexpr uint32_t kMarkTile = 24;
struct MarkTiles {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *mapped = nullptr;
    bool coherent = false;
    VkFormat format = VK_FORMAT_UNDEFINED;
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
    Submission submissions[kSubmissions];
    MarkTiles mark;
    // Host memory imports: the device enabled VK_EXT_external_memory_host (0 when it did not),
    // the alignment it needs, and the imports of the current lending and of one before it.
    PFN_vkGetMemoryHostPointerPropertiesEXT GetMemoryHostPointerPropertiesEXT = nullptr;
    VkDeviceSize hostAlignment = 0;
    Import imports[2];
};

struct Surface {
    VkSurfaceKHR handle = VK_NULL_HANDLE;
    Instance *instance = nullptr;
    unsigned long window = 0;  // the X window, or the wl_surface of a Wayland surface
    bool wayland = false;
};

struct Swapchain {
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    Device *device = nullptr;
    unsigned long window = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkColorSpaceKHR colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    VkExtent2D extent{};
    bool copyable = false;
    uint32_t imageCount = 0;
    VkImage *images = nullptr;
    bool markable = false;  // made with TRANSFER_DST: the mark can be drawn into its images
    bool wayland = false;   // `window` is a wl_surface
};

// The entry of a swapchain made from `info` (as passed down, our usage added).
inline Swapchain swapchainFrom(const VkSwapchainCreateInfoKHR &info, VkSwapchainKHR handle, Device *device,
                               unsigned long window, uint32_t imageCount, VkImage *images, bool wayland) {
    return Swapchain{handle,
                     device,
                     window,
                     info.imageFormat,
                     info.imageColorSpace,
                     info.imageExtent,
                     (info.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0,
                     imageCount,
                     images,
                     (info.imageUsage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0,
                     wayland};
}

struct Queue {
    VkQueue handle = VK_NULL_HANDLE;
    uint32_t family = 0;
};

// Every object the program makes has its entry: a program may make as many instances and
// devices as it likes, and one the layer had no entry for would get no function from it. So a
// table grows by a block of N entries when it is full, in the create call that needs one (a call
// that allocates anyway, never a present). Entries never move, since the present holds pointers
// to them outside the lock, and blocks stay for the process's life; freed entries are reused. An
// entry is free while its handle is null.
template <typename T, int N>
class Table {
public:
    template <typename Match>
    T *find(Match match) {
        for (Block *block = &first_; block; block = block->next)
            for (T &entry : block->entries)
                if (match(entry)) return &entry;
        return nullptr;
    }

    template <typename Visit>
    void each(Visit visit) {
        find([&visit](T &entry) {
            visit(entry);
            return false;
        });
    }

    // A free entry; null only when no memory is left for another block.
    T *vacant() {
        if (T *entry = find([](const T &e) { return !e.handle; })) return entry;
        void *memory = calloc(1, sizeof(Block));
        if (!memory) return nullptr;
        Block *block = new (memory) Block{};
        last_->next = block;
        last_ = block;
        return &block->entries[0];
    }

private:
    struct Block {
        T entries[N];
        Block *next = nullptr;
    };
    Block first_;
    Block *last_ = &first_;
};

// Everything below, guarded by `tables`. It is taken inside the core's lock (read, collect) and
// alone (the hooks), never around a call into the core.
extern OwnedLock tables;
extern Table<Instance, 8> instances;
extern Table<Device, 8> devices;
extern Table<Surface, 32> surfaces;
extern Table<Swapchain, 32> swapchains;
extern Table<Queue, 32> queues;
extern Lending lending;

struct Locked : ::Locked {
    Locked() : ::Locked(tables) {}
};

// A Vulkan record with its type filled in and everything else zero.
template <typename T>
T typed(VkStructureType type) {
    T record{};
    record.sType = type;
    return record;
}

Instance *instanceOf(const void *dispatchable);
Device *deviceOf(const void *dispatchable);

// Says once that `device` is lost, for good: nothing more is copied from it.
void markLost(Device *device, const char *where);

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
    Submission *work = nullptr;  // the commands recorded for this present, submitted once it leaves the core
};
// Initial-exec: the general model's __tls_get_addr would make ld.so a dependency of the layer.
// The loader dlopen()s us, so these few bytes come from glibc's static TLS reserve for such
// libraries, as Mesa's do.
extern __thread Presenting presenting __attribute__((tls_model("initial-exec")));

// The copies and submissions of a device (copies.cpp), under the lock: all of them freed, and
// the ones in flight waited for (a second at most; never from a present) before the images or
// the device go.
void freeCopies(Device &d);
void finishCopies(Device &d);
// Whether a submission of ours is being recorded or in flight: it may still use the device's
// images.
bool anyWork(const Device &d);
// At a present, outside the lock: where the device still holds an import of a lending that is
// over, retires the submissions that have signalled and frees the imports no copy uses any more.
// Nothing is locked or looked at when there are none.
void releaseOldImports(Device &d);

// Under the lock, inside a present: the command buffer this present's copy and mark go into,
// begun at its first use; null when kSubmissions are in flight.
Submission *presentWork(Device &d, Presenting &p);
// After the core had the present's frames: ends and submits that command buffer, waiting on the
// present's semaphores; the present then waits on its semaphore instead.
void submitPresentWork();

// The mark (mark.cpp): the frame interface's two calls, and the tiles freed with the device.
int apiPresentedSize(uint32_t *width, uint32_t *height);
int apiPresentedFormat(uint32_t *format, uint32_t *pixelBytes, uint32_t *colorSpace);
void apiMark(const VornaVkRect *rects, uint32_t count, const float *rgba);
void freeMarkTiles(Device &d);

// What the capture client is given.
extern const VornaVkFrameApi frameApi;

}  // namespace vorna_vk
