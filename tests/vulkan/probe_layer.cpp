// libvorna-probe-layer.so: a Vulkan layer of the tests' own, loaded above or below Vorna's as
// another overlay would be. It asks the next layer for vkCreateDevice with a null instance (as
// layers written before the loader's rule on null instances do), takes its device functions
// through the next vkGetDeviceProcAddr, passes every present down and counts it, and says on
// standard error which libraries lie below it. Its manifest is written by the test that uses it;
// VORNA_PROBE_LAYER=1 switches it on. With VORNA_PROBE_LAYER_DRAW=1 it draws as an overlay does:
// an opaque magenta box, 60x24 at the top-left, into each image before passing its present down.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One instance and one device at a time are all the tests' programs make.
std::mutex lock;
// Set by createInstance once the instance below succeeds; until then getInstanceProcAddr has
// nothing to fall back on and answers null for any name it does not hook.
PFN_vkGetInstanceProcAddr nextInstanceProcAddr = nullptr;
PFN_vkDestroyInstance nextDestroyInstance = nullptr;
// Each successful createDevice overwrites this, so lookups always go to the chain of the device
// made last.
PFN_vkGetDeviceProcAddr nextDeviceProcAddr = nullptr;
PFN_vkDestroyDevice nextDestroyDevice = nullptr;
PFN_vkQueuePresentKHR nextQueuePresent = nullptr;
// Atomic so that queuePresent can count without taking the lock; destroyDevice prints it, and the
// count covers the whole process, not one device.
std::atomic<unsigned> presents{0};
// The handle createInstance saw made, used by createDevice to look up
// vkGetPhysicalDeviceMemoryProperties through the chain below.
VkInstance instanceMade = VK_NULL_HANDLE;

// The box it draws, and what drawing needs: one device's functions, a command buffer, a fence and
// a host-visible buffer of magenta pixels (the same bytes in BGRA and RGBA).
constexpr uint32_t kBoxWidth = 60, kBoxHeight = 24;
// Filled by createDevice only when drawing is on; every function pointer comes from the next
// layer's vkGetDeviceProcAddr, so the layer's own drawing calls go straight down and never
// re-enter queuePresent or createSwapchain.
struct Drawing {
    bool on = false;
    VkDevice device = VK_NULL_HANDLE;
    // The family of the first queue the device was made with, or 0 when none were asked for; the
    // command pool is made for it, so drawing assumes presents come on a queue of that family.
    uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    PFN_vkCreateSwapchainKHR createSwapchain = nullptr;
    PFN_vkGetSwapchainImagesKHR swapchainImages = nullptr;
    PFN_vkCreateCommandPool createPool = nullptr;
    PFN_vkAllocateCommandBuffers allocateCommands = nullptr;
    PFN_vkBeginCommandBuffer begin = nullptr;
    PFN_vkEndCommandBuffer end = nullptr;
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    PFN_vkCmdCopyBufferToImage copy = nullptr;
    PFN_vkQueueSubmit submit = nullptr;
    PFN_vkCreateFence createFence = nullptr;
    PFN_vkWaitForFences waitFences = nullptr;
    PFN_vkResetFences resetFences = nullptr;
    PFN_vkCreateBuffer createBuffer = nullptr;
    PFN_vkGetBufferMemoryRequirements bufferNeeds = nullptr;
    PFN_vkAllocateMemory allocate = nullptr;
    PFN_vkBindBufferMemory bind = nullptr;
    PFN_vkMapMemory map = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkBuffer pixels = VK_NULL_HANDLE;
    // Each swapchain's images in the order vkGetSwapchainImagesKHR gave them, so a present's image
    // index picks its image directly.
    std::map<VkSwapchainKHR, std::vector<VkImage>> images;
} drawing;

// Walks the pNext chain for the loader's struct of the given sType whose function is
// VK_LAYER_LINK_INFO, skipping same-typed entries that carry other data. It returns a mutable
// pointer because the caller advances the link in place.
template <typename Info, typename Type>
Info *linkOf(const void *next, Type type) {
    for (auto *info = static_cast<const VkBaseInStructure *>(next); info; info = info->pNext) {
        auto *found = reinterpret_cast<Info *>(const_cast<VkBaseInStructure *>(info));
        if (info->sType == type && found->function == VK_LAYER_LINK_INFO) return found;
    }
    return nullptr;
}

// Names the shared object holding a function address, stripped of its directory:
// "/usr/lib/libfoo.so" gives "libfoo.so". "?" when dladdr can say nothing.
const char *libraryOf(const void *function) {
    Dl_info info{};
    if (!dladdr(function, &info) || !info.dli_fname) return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *allocator,
                                              VkInstance *made) {
    auto *link = linkOf<VkLayerInstanceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    fprintf(stderr, "probe layer: below it:");
    // Prints one library per remaining link, the one directly below this layer first, so a test
    // can check the order of the layers beneath.
    for (const VkLayerInstanceLink *l = link->u.pLayerInfo; l; l = l->pNext)
        fprintf(stderr, " %s", libraryOf(reinterpret_cast<const void *>(l->pfnNextGetInstanceProcAddr)));
    fprintf(stderr, "\n");
    PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The link must move on before calling down: the next layer reads the head of this same list,
    // and without the advance it would find its own entry pointing back at itself.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) {
        fprintf(stderr, "probe layer: the next layer gives no vkCreateInstance\n");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = create(info, allocator, made);
    if (result != VK_SUCCESS) return result;
    // Taken only after the call down returns, so the lock is never held across another layer's
    // vkCreateInstance.
    std::lock_guard<std::mutex> locked(lock);
    nextInstanceProcAddr = next;
    instanceMade = *made;
    nextDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(next(*made, "vkDestroyInstance"));
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks *allocator) {
    nextDestroyInstance(instance, allocator);
}

// The device-level twin of createInstance; the deliberate difference is that it resolves
// vkCreateDevice with a null instance.
VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo *info,
                                            const VkAllocationCallbacks *allocator, VkDevice *made) {
    auto *link = linkOf<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    // A layer below that answers vkCreateDevice only for a real instance makes this lookup null,
    // and device creation fails with the message below, which is what the tests look for on
    // standard error.
    auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(VK_NULL_HANDLE, "vkCreateDevice"));
    if (!create) {
        fprintf(stderr, "probe layer: the next layer gives no vkCreateDevice for a null instance\n");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Advanced only once vkCreateDevice has been found, so on that failure the chain is left as it
    // came.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const VkResult result = create(physical, info, allocator, made);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> locked(lock);
    nextDeviceProcAddr = nextDevice;
    nextDestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(nextDevice(*made, "vkDestroyDevice"));
    nextQueuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(nextDevice(*made, "vkQueuePresentKHR"));
    // Only checked and reported, not stored: a lower layer that refuses any of these for the new
    // device shows up on standard error.
    for (const char *name : {"vkGetDeviceProcAddr", "vkGetDeviceQueue", "vkCreateSwapchainKHR", "vkQueueSubmit"})
        if (!nextDevice(*made, name)) fprintf(stderr, "probe layer: the next layer gives no %s\n", name);
    if (!nextDestroyDevice || !nextQueuePresent)
        fprintf(stderr, "probe layer: the next layer gives no vkDestroyDevice or vkQueuePresentKHR\n");
    // Drawing is switched on only by the exact value "1"; any other value, or none, leaves every
    // present passed through untouched.
    const char *draw = getenv("VORNA_PROBE_LAYER_DRAW");
    if (draw && strcmp(draw, "1") == 0) {
        Drawing &d = drawing;
        d.on = true;
        d.device = *made;
        d.family = info->queueCreateInfoCount ? info->pQueueCreateInfos[0].queueFamilyIndex : 0;
        // Relies on createInstance having run through this layer; nextInstanceProcAddr is
        // otherwise null.
        auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
            nextInstanceProcAddr(instanceMade, "vkGetPhysicalDeviceMemoryProperties"));
        memory(physical, &d.memory);
// Pastes the name onto PFN_ and stringizes it: TAKE(map, vkMapMemory) becomes d.map =
// reinterpret_cast<PFN_vkMapMemory>(nextDevice(*made, "vkMapMemory")).
#define TAKE(field, name) d.field = reinterpret_cast<PFN_##name>(nextDevice(*made, #name))
        TAKE(createSwapchain, vkCreateSwapchainKHR);
        TAKE(swapchainImages, vkGetSwapchainImagesKHR);
        TAKE(createPool, vkCreateCommandPool);
        TAKE(allocateCommands, vkAllocateCommandBuffers);
        TAKE(begin, vkBeginCommandBuffer);
        TAKE(end, vkEndCommandBuffer);
        TAKE(barrier, vkCmdPipelineBarrier);
        TAKE(copy, vkCmdCopyBufferToImage);
        TAKE(submit, vkQueueSubmit);
        TAKE(createFence, vkCreateFence);
        TAKE(waitFences, vkWaitForFences);
        TAKE(resetFences, vkResetFences);
        TAKE(createBuffer, vkCreateBuffer);
        TAKE(bufferNeeds, vkGetBufferMemoryRequirements);
        TAKE(allocate, vkAllocateMemory);
        TAKE(bind, vkBindBufferMemory);
        TAKE(map, vkMapMemory);
#undef TAKE
    }
    return result;
}

// The pixels, the pool, the command buffer and the fence, made at the first present. The test
// programs never free them before the device goes, and the process ends with it.
bool readyToDraw() {
    Drawing &d = drawing;
    // d.commands is set last, only after every step has succeeded, so it is the readiness flag; a
    // failure partway leaves it null and the next present tries again.
    if (d.commands) return true;
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // 60 × 24 × 4 = 5760 bytes: one 4-byte texel per pixel, tightly packed to match a copy region
    // whose bufferRowLength is 0.
    bufferInfo.size = kBoxWidth * kBoxHeight * 4;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (d.createBuffer(d.device, &bufferInfo, nullptr, &d.pixels) != VK_SUCCESS) return false;
    VkMemoryRequirements needs;
    d.bufferNeeds(d.device, d.pixels, &needs);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Finds the first memory type the buffer allows that is both host-visible and coherent, so
    // writes through the mapping need no flush; when none fits, type ends at memoryTypeCount,
    // which the check below treats as failure.
    uint32_t type = 0;
    while (type < d.memory.memoryTypeCount &&
           (!(needs.memoryTypeBits & (1u << type)) || (d.memory.memoryTypes[type].propertyFlags & wanted) != wanted))
        ++type;
    VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocateInfo.allocationSize = needs.size;
    allocateInfo.memoryTypeIndex = type;
    VkDeviceMemory memory;
    void *mapped = nullptr;
    if (type == d.memory.memoryTypeCount || d.allocate(d.device, &allocateInfo, nullptr, &memory) != VK_SUCCESS ||
        d.bind(d.device, d.pixels, memory, 0) != VK_SUCCESS ||
        d.map(d.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return false;
    auto *bytes = static_cast<unsigned char *>(mapped);
    // Bytes 255, 0, 255, 255: the first and third channels are equal, so the pixel is magenta in
    // both BGRA and RGBA, and the alpha makes it opaque.
    for (uint32_t i = 0; i < kBoxWidth * kBoxHeight; ++i) {
        bytes[4 * i] = 255;
        bytes[4 * i + 1] = 0;
        bytes[4 * i + 2] = 255;
        bytes[4 * i + 3] = 255;
    }
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets vkBeginCommandBuffer reset the single command buffer implicitly at each present.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = d.family;
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandBufferCount = 1;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (d.createPool(d.device, &poolInfo, nullptr, &d.pool) != VK_SUCCESS) return false;
    commandInfo.commandPool = d.pool;
    VkCommandBuffer commands;
    if (d.allocateCommands(d.device, &commandInfo, &commands) != VK_SUCCESS ||
        d.createFence(d.device, &fenceInfo, nullptr, &d.fence) != VK_SUCCESS)
        return false;
    // A dispatchable handle made below the loader's trampoline carries the loader's table as the
    // device does: the loader reads it from the handle's first word.
    *reinterpret_cast<void **>(commands) = *reinterpret_cast<void **>(d.device);
    d.commands = commands;
    return true;
}

// Records one barrier on the shared command buffer for the single colour mip and layer.
// All-commands stages on both sides need no knowledge of the image's earlier use. It must be
// called between begin and end.
void layoutOf(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags fromAccess, VkAccessFlags toAccess) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = fromAccess;
    b.dstAccessMask = toAccess;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    drawing.barrier(drawing.commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                    nullptr, 0, nullptr, 1, &b);
}

// Draws the box into the first image presented, after the program's semaphores, and waits for
// it: the present passed down then waits on nothing.
bool drawBox(VkQueue queue, const VkPresentInfoKHR *info) {
    Drawing &d = drawing;
    // Only the first swapchain of a present is drawn into. A swapchain not made through
    // createSwapchain while drawing was on is absent from the map, so the box is skipped for it.
    auto found = d.images.find(info->pSwapchains[0]);
    // readyToDraw comes last, so the buffer, pool and fence are made only once there is an image
    // to draw into.
    if (found == d.images.end() || info->pImageIndices[0] >= found->second.size() || !readyToDraw()) return false;
    const VkImage image = found->second[info->pImageIndices[0]];
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (d.begin(d.commands, &beginInfo) != VK_SUCCESS) return false;
    // Starts from PRESENT_SRC_KHR, the layout presentation requires the program to have left the
    // image in.
    layoutOf(image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
             VK_ACCESS_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // A zero image offset puts the box at the top-left corner of the image.
    region.imageExtent = {kBoxWidth, kBoxHeight, 1};
    d.copy(d.commands, d.pixels, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    layoutOf(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT,
             0);
    if (d.end(d.commands) != VK_SUCCESS) return false;
    // One stage mask per semaphore the program's present waited on, so the copy runs only after
    // the program's rendering has signalled.
    std::vector<VkPipelineStageFlags> stages(info->waitSemaphoreCount, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submitInfo.waitSemaphoreCount = info->waitSemaphoreCount;
    submitInfo.pWaitSemaphores = info->pWaitSemaphores;
    submitInfo.pWaitDstStageMask = stages.data();
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &d.commands;
    if (d.submit(queue, 1, &submitInfo, d.fence) != VK_SUCCESS) return false;
    // Blocks the present until the copy is done. The program's semaphores were consumed by this
    // submit and will not be signalled again, so the present passed down must not wait on them.
    d.waitFences(d.device, 1, &d.fence, VK_TRUE, UINT64_MAX);
    // Returns the fence to unsignalled so the next present's submit can signal it.
    d.resetFences(d.device, 1, &d.fence);
    return true;
}

// Its swapchains take transfers into their images, as an overlay that copies its picture in asks.
VKAPI_ATTR VkResult VKAPI_CALL createSwapchain(VkDevice device, const VkSwapchainCreateInfoKHR *info,
                                               const VkAllocationCallbacks *allocator, VkSwapchainKHR *made) {
    // Works on a copy, so the program's own create info is not changed when transfer-destination
    // usage is added.
    VkSwapchainCreateInfoKHR ours = *info;
    ours.imageUsage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkResult result = drawing.createSwapchain(device, &ours, allocator, made);
    if (result != VK_SUCCESS) return result;
    uint32_t count = 0;
    // The usual two-call enumeration: the count first, then the handles into a vector of that
    // size.
    drawing.swapchainImages(device, *made, &count, nullptr);
    std::vector<VkImage> images(count);
    drawing.swapchainImages(device, *made, &count, images.data());
    std::lock_guard<std::mutex> locked(lock);
    drawing.images[*made] = images;
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks *allocator) {
    fprintf(stderr, "probe layer: %u presents passed down\n", presents.load());
    nextDestroyDevice(device, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR *info) {
    // Counted before any drawing, so presents whose box failed, or that the layers below fail, are
    // counted too.
    presents.fetch_add(1);
    if (drawing.on && info->swapchainCount > 0) {
        // Held across drawBox because all presents share one command buffer and one fence; two
        // threads drawing at once would record into the same buffer.
        std::lock_guard<std::mutex> locked(lock);
        if (drawBox(queue, info)) {
            VkPresentInfoKHR after = *info;
            after.waitSemaphoreCount = 0;
            after.pWaitSemaphores = nullptr;
            return nextQueuePresent(queue, &after);
        }
        fprintf(stderr, "probe layer: could not draw its box\n");
    }
    return nextQueuePresent(queue, info);
}

// Declared ahead because deviceHook hands out its address.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name);

// The device-level names this layer intercepts. vkCreateSwapchainKHR is intercepted only when
// createDevice has switched drawing on. Null for any other name sends the caller down the chain.
PFN_vkVoidFunction deviceHook(const char *name) {
    if (strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(getDeviceProcAddr);
    if (strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(destroyDevice);
    if (strcmp(name, "vkQueuePresentKHR") == 0) return reinterpret_cast<PFN_vkVoidFunction>(queuePresent);
    if (drawing.on && strcmp(name, "vkCreateSwapchainKHR") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(createSwapchain);
    return nullptr;
}

// Hooks win. Any other name comes from the next layer, or is null before any device has been made
// through this one.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name) {
    if (PFN_vkVoidFunction hook = deviceHook(name)) return hook;
    std::lock_guard<std::mutex> locked(lock);
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : nullptr;
}

// vkCreateInstance and vkCreateDevice are answered for any instance, null included, so a layer
// above that asks with a null instance still reaches createInstance or createDevice.
// vkDestroyInstance and the device hooks are answered only for a real instance.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char *name) {
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(getInstanceProcAddr);
    if (strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(createInstance);
    if (strcmp(name, "vkCreateDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(createDevice);
    if (instance && strcmp(name, "vkDestroyInstance") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(destroyInstance);
    if (instance)
        if (PFN_vkVoidFunction hook = deviceHook(name)) return hook;
    std::lock_guard<std::mutex> locked(lock);
    return nextInstanceProcAddr ? nextInstanceProcAddr(instance, name) : nullptr;
}

}  // namespace

// Accepts a loader offering interface version 2 or later and settles on 2, handing over the two
// lookup functions.
PROBE_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *v) {
    if (!v || v->loaderLayerInterfaceVersion < 2) return VK_ERROR_INITIALIZATION_FAILED;
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = getInstanceProcAddr;
    v->pfnGetDeviceProcAddr = getDeviceProcAddr;
    // Null tells the loader this layer has no physical-device commands of its own.
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
