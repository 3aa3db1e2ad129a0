// Vorna's layer in a chain of layers, as the loader builds it: loaded with dlopen, negotiated
// with, and given a fake next layer. Whatever the layer does not make itself, it passes on from
// the next layer, for every name and every instance, a null one included: a layer above it may
// ask for vkCreateDevice without an instance, as overlays written before the loader's rule do.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <dlfcn.h>
#include <string.h>

#include <algorithm>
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
    // Only the pointer's value matters; what it points to is never read.
    void *dispatch;
};
// Never read: their addresses give two distinct dispatch pointers, one for the instance and its
// physical device, one for the device.
int instanceTable, deviceTable;
// The only handles the fake hands out: every instance it makes is instanceObject, every device
// deviceObject, whatever was asked.
Dispatchable instanceObject{&instanceTable}, physicalObject{&instanceTable}, deviceObject{&deviceTable};

// One call to the fake's vkGetInstanceProcAddr with the instance it was given, so a test can check
// the layer passed the caller's instance on unchanged, a null one included.
struct Asked {
    VkInstance instance;
    std::string name;
};
std::vector<Asked> askedBelow;
// Counts vkDestroyInstance and vkDestroyDevice calls that reached the fake; a test sets it to 0
// before it counts.
int destroyedBelow = 0;

// What the layers below were asked to enable, at each create; they refuse any extension in
// `refused`, as a driver without it does. Each create steps the loader's link on, as a layer
// below would, after noting where it pointed.
struct CreateSeen {
    std::vector<std::string> extensions;
    // The pLayerInfo the create-info held when the fake was called; null when the link had already
    // been used up or no link info was found.
    const void *link;
};
std::vector<CreateSeen> instancesAsked, devicesAsked;
// Set per case by the host memory test and cleared at its end, so other tests see nothing refused.
std::vector<std::string> refused;

template <typename Info, typename Chain>
VkResult seen(const Info *info, VkStructureType chainType, std::vector<CreateSeen> &asked) {
    CreateSeen seen{{}, nullptr};
    for (uint32_t e = 0; e < info->enabledExtensionCount; ++e)
        seen.extensions.push_back(info->ppEnabledExtensionNames[e]);
    for (auto *next = static_cast<const VkBaseInStructure *>(info->pNext); next; next = next->pNext)
        if (next->sType == chainType && reinterpret_cast<const Chain *>(next)->function == VK_LAYER_LINK_INFO) {
            auto *chain = const_cast<Chain *>(reinterpret_cast<const Chain *>(next));
            seen.link = chain->u.pLayerInfo;
            chain->u.pLayerInfo = nullptr;
        }
    asked.push_back(seen);
    // Any one refused extension fails the whole create, as a driver without it does.
    for (const std::string &e : seen.extensions)
        if (std::find(refused.begin(), refused.end(), e) != refused.end()) return VK_ERROR_EXTENSION_NOT_PRESENT;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstanceBelow(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *,
                                                   VkInstance *made) {
    const VkResult result = seen<VkInstanceCreateInfo, VkLayerInstanceCreateInfo>(
        info, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO, instancesAsked);
    // On refusal *made is left untouched.
    if (result == VK_SUCCESS) *made = reinterpret_cast<VkInstance>(&instanceObject);
    return result;
}
VKAPI_ATTR void VKAPI_CALL destroyInstanceBelow(VkInstance, const VkAllocationCallbacks *) {
    ++destroyedBelow;
}
VKAPI_ATTR VkResult VKAPI_CALL createDeviceBelow(VkPhysicalDevice, const VkDeviceCreateInfo *info,
                                                 const VkAllocationCallbacks *, VkDevice *made) {
    const VkResult result = seen<VkDeviceCreateInfo, VkLayerDeviceCreateInfo>(
        info, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO, devicesAsked);
    if (result == VK_SUCCESS) *made = reinterpret_cast<VkDevice>(&deviceObject);
    return result;
}

// The physical device: the extensions it offers, its version, and the alignment of host pointers
// it imports.
std::vector<std::string> deviceOffers;
uint32_t deviceVersion = VK_API_VERSION_1_3;
// The two-call enumeration: with properties null it reports the full count; otherwise it fills at
// most *count entries and answers VK_INCOMPLETE when that cut some off, for example 3 offered with
// *count 2 gives 2 written and VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL deviceExtensionsBelow(VkPhysicalDevice, const char *, uint32_t *count,
                                                     VkExtensionProperties *properties) {
    if (properties) {
        const uint32_t n = std::min<uint32_t>(*count, uint32_t(deviceOffers.size()));
        for (uint32_t e = 0; e < n; ++e) {
            properties[e] = VkExtensionProperties{};
            // The entry is zeroed first and at most size-1 characters are copied, so each name
            // stays terminated.
            strncpy(properties[e].extensionName, deviceOffers[e].c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
        }
        *count = n;
        return n < deviceOffers.size() ? VK_INCOMPLETE : VK_SUCCESS;
    }
    *count = uint32_t(deviceOffers.size());
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL devicePropertiesBelow(VkPhysicalDevice, VkPhysicalDeviceProperties *properties) {
    *properties = VkPhysicalDeviceProperties{};
    properties->apiVersion = deviceVersion;
}
// Also fills a chained VkPhysicalDeviceExternalMemoryHostPropertiesEXT with an alignment of 4096;
// any other chained structure is left as it came.
VKAPI_ATTR void VKAPI_CALL deviceProperties2Below(VkPhysicalDevice, VkPhysicalDeviceProperties2 *properties) {
    properties->properties = VkPhysicalDeviceProperties{};
    properties->properties.apiVersion = deviceVersion;
    for (auto *next = static_cast<VkBaseOutStructure *>(properties->pNext); next; next = next->pNext)
        if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT)
            reinterpret_cast<VkPhysicalDeviceExternalMemoryHostPropertiesEXT *>(next)->minImportedHostPointerAlignment =
                4096;
}
VKAPI_ATTR void VKAPI_CALL destroyDeviceBelow(VkDevice, const VkAllocationCallbacks *) {
    ++destroyedBelow;
}
VKAPI_ATTR void VKAPI_CALL memoryBelow(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties *memory) {
    *memory = VkPhysicalDeviceMemoryProperties{};
}
// One queue family, graphics only, with one queue; *count is set to 1 whether or not families was
// written.
VKAPI_ATTR void VKAPI_CALL familiesBelow(VkPhysicalDevice, uint32_t *count, VkQueueFamilyProperties *families) {
    if (families && *count > 0) families[0] = VkQueueFamilyProperties{VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}};
    *count = 1;
}
// Stands for every function whose behaviour does not matter here; only its address is compared.
VKAPI_ATTR void VKAPI_CALL anythingBelow() {}

// Surfaces come out as 1, 2, 3 and so on, so each is distinct and none is null.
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
// What the fake's vkGetInstanceProcAddr answers. vkOnlyBelow is a name the layer has no reason to
// make itself, so getting the fake's pointer for it through the layer shows the layer passes on
// what it does not make.
const Offered instanceBelow[] = {
    {"vkCreateInstance", FUNCTION(createInstanceBelow)},
    {"vkDestroyInstance", FUNCTION(destroyInstanceBelow)},
    {"vkCreateDevice", FUNCTION(createDeviceBelow)},
    {"vkGetPhysicalDeviceMemoryProperties", FUNCTION(memoryBelow)},
    {"vkGetPhysicalDeviceQueueFamilyProperties", FUNCTION(familiesBelow)},
    {"vkEnumerateDeviceExtensionProperties", FUNCTION(deviceExtensionsBelow)},
    {"vkGetPhysicalDeviceProperties", FUNCTION(devicePropertiesBelow)},
    {"vkGetPhysicalDeviceProperties2", FUNCTION(deviceProperties2Below)},
    {"vkGetPhysicalDeviceProperties2KHR", FUNCTION(deviceProperties2Below)},
    {"vkCreateWaylandSurfaceKHR", FUNCTION(createSurfaceBelow<VkWaylandSurfaceCreateInfoKHR>)},
    {"vkCreateXlibSurfaceKHR", FUNCTION(createSurfaceBelow<VkXlibSurfaceCreateInfoKHR>)},
    {"vkDestroySurfaceKHR", FUNCTION(destroySurfaceBelow)},
    {"vkOnlyBelow", FUNCTION(anythingBelow)},
};
// vkQueuePresentKHR is the common anythingBelow here, so a test can tell the layer's own present
// from the fake's by comparing addresses.
const Offered deviceBelow[] = {
    {"vkDestroyDevice", FUNCTION(destroyDeviceBelow)},
    {"vkQueuePresentKHR", FUNCTION(anythingBelow)},
    {"vkOnlyBelowForDevices", FUNCTION(anythingBelow)},
    {"vkGetMemoryHostPointerPropertiesEXT", FUNCTION(anythingBelow)},
};

// A linear search by name; an unknown name such as vkNowhere gives null.
template <int N>
PFN_vkVoidFunction lookUp(const Offered (&functions)[N], const char *name) {
    for (const Offered &f : functions)
        if (strcmp(f.name, name) == 0) return f.function;
    return nullptr;
}

// Every ask is recorded before it is answered.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL instanceProcAddrBelow(VkInstance instance, const char *name) {
    askedBelow.push_back({instance, name});
    return lookUp(instanceBelow, name);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL deviceProcAddrBelow(VkDevice, const char *name) {
    return lookUp(deviceBelow, name);
}

class LayerChain : public testing::Test {
protected:
    // Runs once for the suite. RTLD_NOW resolves all of the layer's symbols at load, so a missing
    // one fails here; RTLD_LOCAL keeps its symbols from resolving other libraries' lookups.
    static void SetUpTestSuite() {
        library = dlopen(VORNA_VULKAN_LAYER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto negotiate = reinterpret_cast<PFN_vkNegotiateLoaderLayerInterfaceVersion>(
            dlsym(library, "vkNegotiateLoaderLayerInterfaceVersion"));
        ASSERT_NE(negotiate, nullptr);
        // Offers interface version 2; the layer fills in its own entry points, which every test
        // calls through.
        VkNegotiateLayerInterface v{LAYER_NEGOTIATE_INTERFACE_STRUCT, nullptr, 2, nullptr, nullptr, nullptr};
        ASSERT_EQ(negotiate(&v), VK_SUCCESS);
        instanceProcAddr = v.pfnGetInstanceProcAddr;
        deviceProcAddr = v.pfnGetDeviceProcAddr;
    }

    // vkCreateInstance through the layer, as the loader calls it with the link to the fake.
    VkInstance makeInstance(uint32_t apiVersion = 0, std::vector<const char *> extensions = {}) {
        // Asked for with a null instance, as vkCreateInstance always is before an instance exists.
        auto create = reinterpret_cast<PFN_vkCreateInstance>(instanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        // The link of the layer below ours, which it steps past.
        VkLayerInstanceLink belowOurs{nullptr, instanceProcAddrBelow, nullptr};
        // link stands for the layer's own place in the chain and belowOurs for the one under it;
        // both answer through the fake's vkGetInstanceProcAddr.
        VkLayerInstanceLink link{&belowOurs, instanceProcAddrBelow, nullptr};
        VkLayerInstanceCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
        chain.function = VK_LAYER_LINK_INFO;
        chain.u.pLayerInfo = &link;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = apiVersion;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = &chain;
        // An apiVersion of 0 sends no VkApplicationInfo, which Vulkan takes as a 1.0 program; the
        // 1.0 cases of the host memory test rely on this.
        info.pApplicationInfo = apiVersion ? &app : nullptr;
        info.enabledExtensionCount = uint32_t(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        VkInstance made = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, as this function returns a value; on failure it returns
        // VK_NULL_HANDLE and the caller's ASSERT stops the test.
        EXPECT_EQ(create(&info, nullptr, &made), VK_SUCCESS);
        return made;
    }

    // vkCreateDevice through the layer, asked for with `askedWith` (null, as old overlays do), as the
    // loader calls it; the program's create-info must come back as it was.
    VkDevice makeDevice(VkInstance askedWith, std::vector<const char *> extensions = {}) {
        auto create = reinterpret_cast<PFN_vkCreateDevice>(instanceProcAddr(askedWith, "vkCreateDevice"));
        EXPECT_NE(create, nullptr);
        if (!create) return VK_NULL_HANDLE;
        VkLayerDeviceLink belowOurs{nullptr, instanceProcAddrBelow, deviceProcAddrBelow};
        VkLayerDeviceLink link{&belowOurs, instanceProcAddrBelow, deviceProcAddrBelow};
        VkLayerDeviceCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
        chain.function = VK_LAYER_LINK_INFO;
        chain.u.pLayerInfo = &link;
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = &chain;
        info.enabledExtensionCount = uint32_t(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        VkDevice made = VK_NULL_HANDLE;
        // physicalObject carries the instance's dispatch pointer, as a real physical device shares
        // its instance's.
        EXPECT_EQ(create(reinterpret_cast<VkPhysicalDevice>(&physicalObject), &info, nullptr, &made), VK_SUCCESS);
        // Count and pointer unchanged means the layer added its own extensions on a copy, never in
        // the program's structure.
        EXPECT_EQ(info.enabledExtensionCount, extensions.size()) << "the program's create-info was changed";
        EXPECT_EQ(info.ppEnabledExtensionNames, extensions.data()) << "the program's create-info was changed";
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
    // vkGetInstanceProcAddr answers with itself, even before any instance exists.
    EXPECT_EQ(instanceProcAddr(VK_NULL_HANDLE, "vkGetInstanceProcAddr"), FUNCTION(instanceProcAddr));
    EXPECT_NE(instanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"), nullptr);
    EXPECT_NE(instanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"), nullptr);
    // Before any instance is made the layer knows no next layer, so a name it does not make gives
    // null.
    EXPECT_EQ(instanceProcAddr(VK_NULL_HANDLE, "vkOnlyBelow"), nullptr);
}

TEST_F(LayerChain, PassesOnWhatItDoesNotMakeForEveryInstanceANullOneIncluded) {
    const VkInstance instance = makeInstance();
    ASSERT_NE(instance, VK_NULL_HANDLE);
    // FromBelow is the fake's own pointer with exactly one ask passed down; Ours is any non-null
    // pointer other than the fake's; Nothing is null.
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
        // Cleared for each case, so the size check counts only this case's asks.
        askedBelow.clear();
        const PFN_vkVoidFunction got = instanceProcAddr(c.instance, c.name);
        // Taken straight from the table, not through the fake, so it adds nothing to askedBelow.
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
    // The create is looked up with a null instance, as old overlays do, yet the device must come
    // from the fake.
    const VkDevice device = makeDevice(VK_NULL_HANDLE);
    ASSERT_EQ(device, reinterpret_cast<VkDevice>(&deviceObject));

    EXPECT_EQ(deviceProcAddr(device, "vkOnlyBelowForDevices"), FUNCTION(anythingBelow));
    const PFN_vkVoidFunction present = deviceProcAddr(device, "vkQueuePresentKHR");
    EXPECT_NE(present, nullptr);
    // The layer's own present must be the one handed out, or the layer would never see a frame.
    EXPECT_NE(present, FUNCTION(anythingBelow)) << "the layer's present is not in the chain";
    EXPECT_EQ(deviceProcAddr(device, "vkNowhere"), nullptr);

    destroyedBelow = 0;
    auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(deviceProcAddr(device, "vkDestroyDevice"));
    ASSERT_NE(destroy, nullptr);
    destroy(device, nullptr);
    destroyInstance(instance);
    // Both the device's and the instance's destroy must have reached the fake.
    EXPECT_EQ(destroyedBelow, 2);
}

// The layer asks for host memory imports where the device has them, with what they rest on for a
// program of Vulkan 1.0, never twice, and never at the cost of the program's instance or device:
// a create the driver refuses with them is made again as the program asked, through the same link.
TEST_F(LayerChain, AsksForHostMemoryImportsWhereTheyAreAndNeverAtTheProgramsCost) {
    const std::string host = "VK_EXT_external_memory_host", external = "VK_KHR_external_memory",
                      properties2 = "VK_KHR_get_physical_device_properties2",
                      capabilities = "VK_KHR_external_memory_capabilities", swapchain = "VK_KHR_swapchain";
    using Names = std::vector<std::string>;
    // instanceCreates and deviceCreates list the extensions of each create that reached the fake,
    // in order; two entries mean the first was refused and made again as the program asked.
    struct Case {
        const char *name;
        uint32_t apiVersion;
        Names programsInstance, programsDevice, offered, refuse;
        std::vector<Names> instanceCreates, deviceCreates;
    };
    // For the Vulkan 1.0 program the instance gets properties2 and capabilities added, and the
    // device asked for swapchain gets swapchain, host and external. For 1.3 only host is added, as
    // the rest are core there. When the loader refuses capabilities, the instance is made again
    // with the program's empty list and the device then gets nothing added, even though host is
    // offered.
    const Case cases[] = {
        {"a Vulkan 1.3 program",
         VK_API_VERSION_1_3,
         {},
         {swapchain},
         {swapchain, host, external},
         {},
         {{}},
         {{swapchain, host}}},
        {"a Vulkan 1.0 program",
         0,
         {},
         {swapchain},
         {swapchain, host, external},
         {},
         {{properties2, capabilities}},
         {{swapchain, host, external}}},
        {"a program that asks for them itself",
         0,
         {capabilities, properties2},
         {host, external},
         {host, external},
         {},
         {{capabilities, properties2}},
         {{host, external}}},
        {"a device without them", VK_API_VERSION_1_3, {}, {swapchain}, {swapchain}, {}, {{}}, {{swapchain}}},
        {"a driver that refuses them",
         VK_API_VERSION_1_3,
         {},
         {swapchain},
         {swapchain, host},
         {host},
         {{}},
         {{swapchain, host}, {swapchain}}},
        {"a loader without the instance's",
         0,
         {},
         {},
         {host, external},
         {capabilities},
         {{properties2, capabilities}, {}},
         {{}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        instancesAsked.clear();
        devicesAsked.clear();
        // Set before any create, since the fake reads both on every call.
        refused = c.refuse;
        deviceOffers = c.offered;
        std::vector<const char *> instanceNames, deviceNames;
        // These c_str pointers stay valid as long as the case `c` does, which lasts through this
        // iteration.
        for (const std::string &n : c.programsInstance) instanceNames.push_back(n.c_str());
        for (const std::string &n : c.programsDevice) deviceNames.push_back(n.c_str());
        const VkInstance instance = makeInstance(c.apiVersion, instanceNames);
        ASSERT_NE(instance, VK_NULL_HANDLE);

        const VkDevice device = makeDevice(instance, deviceNames);
        ASSERT_NE(device, VK_NULL_HANDLE);

        auto extensionsOf = [](const std::vector<CreateSeen> &asked) {
            std::vector<Names> out;
            for (const CreateSeen &s : asked) out.push_back(s.extensions);
            return out;
        };
        EXPECT_EQ(extensionsOf(instancesAsked), c.instanceCreates);
        EXPECT_EQ(extensionsOf(devicesAsked), c.deviceCreates);
        // Every create, remade ones included, must have been given a link.
        for (const std::vector<CreateSeen> *asked : {&instancesAsked, &devicesAsked})
            for (const CreateSeen &s : *asked) EXPECT_NE(s.link, nullptr) << "made again on another link";

        auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(deviceProcAddr(device, "vkDestroyDevice"));
        destroy(device, nullptr);
        destroyInstance(instance);
    }
    // Put back so later tests see nothing refused and nothing offered.
    refused.clear();
    deviceOffers.clear();
}

// The surfaces vornaWaylandSurfaceGone was called with, in call order.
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
    // Only their addresses are used, as two distinct wl_surface pointers.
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
    // The X window's number equals firstWl's address, so a layer that mixed X windows with
    // wl_surfaces would report firstWl when xlib is destroyed.
    xlibInfo.window = Window(reinterpret_cast<uintptr_t>(firstWl));
    VkSurfaceKHR xlib = VK_NULL_HANDLE;
    ASSERT_EQ(createXlib(instance, &xlibInfo, nullptr, &xlib), VK_SUCCESS);
    // b and b2 share secondWl, so only the second of them to go may report it.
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
    // Each step expects the list of all surfaces reported so far, not only the new one.
    goneSurfaces.clear();
    for (const auto &step : steps) {
        destroy(instance, step.destroyed, nullptr);
        EXPECT_EQ(goneSurfaces, step.gone) << "after destroying surface " << uint64_t(step.destroyed);
    }
    destroyInstance(instance);
}

}  // namespace

// C linkage, default visibility and a place outside the anonymous namespace let it be found by
// this unmangled name at run time.
extern "C" __attribute__((visibility("default"))) void vornaWaylandSurfaceGone(const void *surface) {
    goneSurfaces.push_back(surface);
}
