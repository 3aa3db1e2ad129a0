// libvorna-probe-layer.so: a Vulkan layer of the tests' own, loaded above or below Vorna's as
// another overlay would be. It asks the next layer for vkCreateDevice with a null instance (as
// layers written before the loader's rule on null instances do), takes its device functions
// through the next vkGetDeviceProcAddr, passes every present down and counts it, and says on
// standard error which libraries lie below it. Its manifest is written by the test that uses it;
// VORNA_PROBE_LAYER=1 switches it on.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <mutex>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One instance and one device at a time are all the tests' programs make.
std::mutex lock;
PFN_vkGetInstanceProcAddr nextInstanceProcAddr = nullptr;
PFN_vkDestroyInstance nextDestroyInstance = nullptr;
PFN_vkGetDeviceProcAddr nextDeviceProcAddr = nullptr;
PFN_vkDestroyDevice nextDestroyDevice = nullptr;
PFN_vkQueuePresentKHR nextQueuePresent = nullptr;
std::atomic<unsigned> presents{0};

template <typename Info, typename Type>
Info *linkOf(const void *next, Type type) {
    for (auto *info = static_cast<const VkBaseInStructure *>(next); info; info = info->pNext) {
        auto *found = reinterpret_cast<Info *>(const_cast<VkBaseInStructure *>(info));
        if (info->sType == type && found->function == VK_LAYER_LINK_INFO) return found;
    }
    return nullptr;
}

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
    for (const VkLayerInstanceLink *l = link->u.pLayerInfo; l; l = l->pNext)
        fprintf(stderr, " %s", libraryOf(reinterpret_cast<const void *>(l->pfnNextGetInstanceProcAddr)));
    fprintf(stderr, "\n");
    PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) {
        fprintf(stderr, "probe layer: the next layer gives no vkCreateInstance\n");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = create(info, allocator, made);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> locked(lock);
    nextInstanceProcAddr = next;
    nextDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(next(*made, "vkDestroyInstance"));
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks *allocator) {
    nextDestroyInstance(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo *info,
                                            const VkAllocationCallbacks *allocator, VkDevice *made) {
    auto *link = linkOf<VkLayerDeviceCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (!link || !link->u.pLayerInfo) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(VK_NULL_HANDLE, "vkCreateDevice"));
    if (!create) {
        fprintf(stderr, "probe layer: the next layer gives no vkCreateDevice for a null instance\n");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const VkResult result = create(physical, info, allocator, made);
    if (result != VK_SUCCESS) return result;
    std::lock_guard<std::mutex> locked(lock);
    nextDeviceProcAddr = nextDevice;
    nextDestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(nextDevice(*made, "vkDestroyDevice"));
    nextQueuePresent = reinterpret_cast<PFN_vkQueuePresentKHR>(nextDevice(*made, "vkQueuePresentKHR"));
    for (const char *name : {"vkGetDeviceProcAddr", "vkGetDeviceQueue", "vkCreateSwapchainKHR", "vkQueueSubmit"})
        if (!nextDevice(*made, name)) fprintf(stderr, "probe layer: the next layer gives no %s\n", name);
    if (!nextDestroyDevice || !nextQueuePresent)
        fprintf(stderr, "probe layer: the next layer gives no vkDestroyDevice or vkQueuePresentKHR\n");
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks *allocator) {
    fprintf(stderr, "probe layer: %u presents passed down\n", presents.load());
    nextDestroyDevice(device, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL queuePresent(VkQueue queue, const VkPresentInfoKHR *info) {
    presents.fetch_add(1);
    return nextQueuePresent(queue, info);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name);

PFN_vkVoidFunction deviceHook(const char *name) {
    if (strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(getDeviceProcAddr);
    if (strcmp(name, "vkDestroyDevice") == 0) return reinterpret_cast<PFN_vkVoidFunction>(destroyDevice);
    if (strcmp(name, "vkQueuePresentKHR") == 0) return reinterpret_cast<PFN_vkVoidFunction>(queuePresent);
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char *name) {
    if (PFN_vkVoidFunction hook = deviceHook(name)) return hook;
    std::lock_guard<std::mutex> locked(lock);
    return nextDeviceProcAddr ? nextDeviceProcAddr(device, name) : nullptr;
}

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

PROBE_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *v) {
    if (!v || v->loaderLayerInterfaceVersion < 2) return VK_ERROR_INITIALIZATION_FAILED;
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = getInstanceProcAddr;
    v->pfnGetDeviceProcAddr = getDeviceProcAddr;
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
