// Vorna's layer in a chain of layers, as the loader builds it: loaded with dlopen, negotiated
// with, and given a fake next layer. Whatever the layer does not make itself, it passes on from
// the next layer, for every name and every instance, a null one included: a layer above it may
// ask for vkCreateDevice without an instance, as overlays written before the loader's rule do.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#define VK_USE_PLATFORM_XLIB_KHR
#define VK_USE_PLATFORM_WAYLAND_KHR
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "wayland_present.h"

namespace {

// A dispatchable handle starts with the loader's dispatch pointer; a physical device shares its
// instance's, a queue its device's.
struct Dispatchable {
    void *dispatch;
};
int instanceTable, deviceTable;
Dispatchable instanceObject{&instanceTable}, physicalObject{&instanceTable}, deviceObject{&deviceTable};

struct Asked {
    VkInstance instance;
    std::string name;
};
std::vector<Asked> askedBelow;
int destroyedBelow = 0;

VKAPI_ATTR VkResult VKAPI_CALL createInstanceBelow(const VkInstanceCreateInfo *, const VkAllocationCallbacks *,
                                                   VkInstance *made) {
    *made = reinterpret_cast<VkInstance>(&instanceObject);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyInstanceBelow(VkInstance, const VkAllocationCallbacks *) {
    ++destroyedBelow;
}
VKAPI_ATTR VkResult VKAPI_CALL createDeviceBelow(VkPhysicalDevice, const VkDeviceCreateInfo *,
                                                 const VkAllocationCallbacks *, VkDevice *made) {
    *made = reinterpret_cast<VkDevice>(&deviceObject);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyDeviceBelow(VkDevice, const VkAllocationCallbacks *) {
    ++destroyedBelow;
}
VKAPI_ATTR void VKAPI_CALL memoryBelow(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties *memory) {
    *memory = VkPhysicalDeviceMemoryProperties{};
}
VKAPI_ATTR void VKAPI_CALL familiesBelow(VkPhysicalDevice, uint32_t *count, VkQueueFamilyProperties *families) {
    if (families && *count > 0) families[0] = VkQueueFamilyProperties{VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}};
    *count = 1;
}
VKAPI_ATTR void VKAPI_CALL anythingBelow() {}

uint64_t surfacesMade = 0;
template <typename Info>
VKAPI_ATTR VkResult VKAPI_CALL createSurfaceBelow(VkInstance, const Info *, const VkAllocationCallbacks *,
                                                  VkSurfaceKHR *made) {
    *made = VkSurfaceKHR(++surfacesMade);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroySurfaceBelow(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks *) {}

#define FUNCTION(f) reinterpret_cast<PFN_vkVoidFunction>(f)

struct Offered {
    const char *name;
    PFN_vkVoidFunction function;
};
const Offered instanceBelow[] = {
    {"vkCreateInstance", FUNCTION(createInstanceBelow)},
    {"vkDestroyInstance", FUNCTION(destroyInstanceBelow)},
    {"vkCreateDevice", FUNCTION(createDeviceBelow)},
    {"vkGetPhysicalDeviceMemoryProperties", FUNCTION(memoryBelow)},
    {"vkGetPhysicalDeviceQueueFamilyProperties", FUNCTION(familiesBelow)},
    {"vkCreateWaylandSurfaceKHR", FUNCTION(createSurfaceBelow<VkWaylandSurfaceCreateInfoKHR>)},
    {"vkCreateXlibSurfaceKHR", FUNCTION(createSurfaceBelow<VkXlibSurfaceCreateInfoKHR>)},
    {"vkDestroySurfaceKHR", FUNCTION(destroySurfaceBelow)},
    {"vkOnlyBelow", FUNCTION(anythingBelow)},
};
const Offered deviceBelow[] = {
    {"vkDestroyDevice", FUNCTION(destroyDeviceBelow)},
    {"vkQueuePresentKHR", FUNCTION(anythingBelow)},
    {"vkOnlyBelowForDevices", FUNCTION(anythingBelow)},
};

template <int N>
PFN_vkVoidFunction lookUp(const Offered (&functions)[N], const char *name) {
    for (const Offered &f : functions)
        if (strcmp(f.name, name) == 0) return f.function;
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL instanceProcAddrBelow(VkInstance instance, const char *name) {
    askedBelow.push_back({instance, name});
    return lookUp(instanceBelow, name);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL deviceProcAddrBelow(VkDevice, const char *name) {
    return lookUp(deviceBelow, name);
}

class LayerChain : public testing::Test {
protected:
    static void SetUpTestSuite() {
        library = dlopen(VORNA_VULKAN_LAYER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto negotiate = reinterpret_cast<PFN_vkNegotiateLoaderLayerInterfaceVersion>(
            dlsym(library, "vkNegotiateLoaderLayerInterfaceVersion"));
        ASSERT_NE(negotiate, nullptr);
        VkNegotiateLayerInterface v{LAYER_NEGOTIATE_INTERFACE_STRUCT, nullptr, 2, nullptr, nullptr, nullptr};
        ASSERT_EQ(negotiate(&v), VK_SUCCESS);
        instanceProcAddr = v.pfnGetInstanceProcAddr;
        deviceProcAddr = v.pfnGetDeviceProcAddr;
    }

    // vkCreateInstance through the layer, as the loader calls it with the link to the fake.
    VkInstance makeInstance() {
        auto create = reinterpret_cast<PFN_vkCreateInstance>(instanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        VkLayerInstanceLink link{nullptr, instanceProcAddrBelow, nullptr};
        VkLayerInstanceCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
        chain.function = VK_LAYER_LINK_INFO;
        chain.u.pLayerInfo = &link;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = &chain;
        VkInstance made = VK_NULL_HANDLE;
        EXPECT_EQ(create(&info, nullptr, &made), VK_SUCCESS);
        return made;
    }

    void destroyInstance(VkInstance instance) {
        auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(instanceProcAddr(instance, "vkDestroyInstance"));
        ASSERT_NE(destroy, nullptr);
        destroy(instance, nullptr);
    }

    static void *library;
    static PFN_vkGetInstanceProcAddr instanceProcAddr;
    static PFN_vkGetDeviceProcAddr deviceProcAddr;
};
void *LayerChain::library = nullptr;
PFN_vkGetInstanceProcAddr LayerChain::instanceProcAddr = nullptr;
PFN_vkGetDeviceProcAddr LayerChain::deviceProcAddr = nullptr;

TEST_F(LayerChain, BeforeAnyInstanceAnswersWhatItMakesAndNothingElse) {
    EXPECT_EQ(instanceProcAddr(VK_NULL_HANDLE, "vkGetInstanceProcAddr"), FUNCTION(instanceProcAddr));
    EXPECT_NE(instanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"), nullptr);
    EXPECT_NE(instanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"), nullptr);
    EXPECT_EQ(instanceProcAddr(VK_NULL_HANDLE, "vkOnlyBelow"), nullptr);
}

TEST_F(LayerChain, PassesOnWhatItDoesNotMakeForEveryInstanceANullOneIncluded) {
    const VkInstance instance = makeInstance();
    ASSERT_NE(instance, VK_NULL_HANDLE);
    enum Answer { FromBelow, Ours, Nothing };
    struct {
        VkInstance instance;
        const char *name;
        Answer wanted;
    } const cases[] = {
        {VK_NULL_HANDLE, "vkOnlyBelow", FromBelow}, {instance, "vkOnlyBelow", FromBelow},
        {VK_NULL_HANDLE, "vkCreateDevice", Ours},   {instance, "vkCreateDevice", Ours},
        {VK_NULL_HANDLE, "vkCreateInstance", Ours}, {instance, "vkDestroySurfaceKHR", Ours},
        {VK_NULL_HANDLE, "vkNowhere", Nothing},     {instance, "vkNowhere", Nothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.instance ? " for the instance" : " for a null instance"));
        askedBelow.clear();
        const PFN_vkVoidFunction got = instanceProcAddr(c.instance, c.name);
        const PFN_vkVoidFunction below = lookUp(instanceBelow, c.name);
        switch (c.wanted) {
            case FromBelow:
                EXPECT_EQ(got, below);
                ASSERT_EQ(askedBelow.size(), 1u);
                EXPECT_EQ(askedBelow[0].instance, c.instance) << "the next layer was asked for another instance";
                break;
            case Ours:
                EXPECT_NE(got, nullptr);
                EXPECT_NE(got, below);
                break;
            case Nothing:
                EXPECT_EQ(got, nullptr);
                break;
        }
    }
    destroyInstance(instance);
    // With its instance gone, the layer knows no next layer to ask.
    EXPECT_EQ(instanceProcAddr(VK_NULL_HANDLE, "vkOnlyBelow"), nullptr);
}

TEST_F(LayerChain, MakesADeviceThroughACreateAskedForWithoutAnInstance) {
    const VkInstance instance = makeInstance();
    ASSERT_NE(instance, VK_NULL_HANDLE);
    auto create = reinterpret_cast<PFN_vkCreateDevice>(instanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"));
    ASSERT_NE(create, nullptr);
    VkLayerDeviceLink link{nullptr, instanceProcAddrBelow, deviceProcAddrBelow};
    VkLayerDeviceCreateInfo chain{};
    chain.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
    chain.function = VK_LAYER_LINK_INFO;
    chain.u.pLayerInfo = &link;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &chain;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create(reinterpret_cast<VkPhysicalDevice>(&physicalObject), &info, nullptr, &device), VK_SUCCESS);
    ASSERT_EQ(device, reinterpret_cast<VkDevice>(&deviceObject));

    EXPECT_EQ(deviceProcAddr(device, "vkOnlyBelowForDevices"), FUNCTION(anythingBelow));
    const PFN_vkVoidFunction present = deviceProcAddr(device, "vkQueuePresentKHR");
    EXPECT_NE(present, nullptr);
    EXPECT_NE(present, FUNCTION(anythingBelow)) << "the layer's present is not in the chain";
    EXPECT_EQ(deviceProcAddr(device, "vkNowhere"), nullptr);

    destroyedBelow = 0;
    auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(deviceProcAddr(device, "vkDestroyDevice"));
    ASSERT_NE(destroy, nullptr);
    destroy(device, nullptr);
    destroyInstance(instance);
    EXPECT_EQ(destroyedBelow, 2);
}

std::vector<const void *> goneSurfaces;

// The end of a Vulkan surface on Wayland reaches the preload's door (found in this program, as
// in one the preload is loaded into) when the last VkSurfaceKHR of its wl_surface goes, and
// only then: the Wayland recording then forgets it, as `vorna status` shows.
TEST_F(LayerChain, TellsThePreloadWhenTheLastVulkanSurfaceOfAWaylandSurfaceGoes) {
    const VkInstance instance = makeInstance();
    ASSERT_NE(instance, VK_NULL_HANDLE);
    auto createWayland =
        reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(instanceProcAddr(instance, "vkCreateWaylandSurfaceKHR"));
    auto createXlib =
        reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(instanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
    auto destroy = reinterpret_cast<PFN_vkDestroySurfaceKHR>(instanceProcAddr(instance, "vkDestroySurfaceKHR"));
    ASSERT_TRUE(createWayland && createXlib && destroy);
    int first, second;
    auto *firstWl = reinterpret_cast<wl_surface *>(&first), *secondWl = reinterpret_cast<wl_surface *>(&second);
    auto onWayland = [&](wl_surface *on) {
        VkWaylandSurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
        info.surface = on;
        VkSurfaceKHR made = VK_NULL_HANDLE;
        EXPECT_EQ(createWayland(instance, &info, nullptr, &made), VK_SUCCESS);
        return made;
    };
    VkXlibSurfaceCreateInfoKHR xlibInfo{};
    xlibInfo.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    xlibInfo.window = Window(reinterpret_cast<uintptr_t>(firstWl));
    VkSurfaceKHR xlib = VK_NULL_HANDLE;
    ASSERT_EQ(createXlib(instance, &xlibInfo, nullptr, &xlib), VK_SUCCESS);
    const VkSurfaceKHR a = onWayland(firstWl), b = onWayland(secondWl), b2 = onWayland(secondWl);

    const struct {
        VkSurfaceKHR destroyed;
        std::vector<const void *> gone;
    } steps[] = {
        {b, {}},     // the wl_surface keeps b2
        {xlib, {}},  // an X window, whatever its number
        {b2, {secondWl}},
        {a, {secondWl, firstWl}},
    };
    goneSurfaces.clear();
    for (const auto &step : steps) {
        destroy(instance, step.destroyed, nullptr);
        EXPECT_EQ(goneSurfaces, step.gone) << "after destroying surface " << uint64_t(step.destroyed);
    }
    destroyInstance(instance);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void vornaWaylandSurfaceGone(const void *surface) {
    goneSurfaces.push_back(surface);
}
