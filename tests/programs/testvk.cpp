// The test picture through Vulkan: an Xlib window, a swapchain, and each frame the picture copied
// into the acquired image from a buffer the CPU filled (no shaders), so that the recording can be
// checked pixel by pixel for crop, orientation and colour order. Keys come through Xlib, so F8
// reaches Vorna as in the GL test programs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define VK_USE_PLATFORM_XLIB_KHR
#include <vulkan/vulkan.h>

#include "test_window.h"

namespace {

// The prefix for every line printed and the name given to the windows.
const char kName[] = "vorna-testvk";
const char kUsage[] =
    "Usage: vorna-testvk [--size WxH] [--fps N] [--seconds S] [--resize-key KEY --resize-to WxH]\n"
    "                    [--second-window] [--more-instances N]\n"
    "Opens a window and presents the test picture through Vulkan at most --fps times a second\n"
    "(default 60) for --seconds (default 60), until Escape, SIGINT or SIGTERM. --resize-key resizes\n"
    "the window to --resize-to on that key and makes the swapchain anew, printing\n"
    "'vorna-testvk: resized to WxH'. --second-window shows the picture in inverted colours in a\n"
    "second window, whose swapchain goes into the same vkQueuePresentKHR call. --more-instances makes N\n"
    "Vulkan instances with a device each before its own, and keeps them to the end.\n"
    "Prints 'vorna-testvk: ready window 0x... pid N size WxH'\n"
    "once the first frame is presented.\n";

// resizeWidth stays 0 unless --resize-to is given. Unlike the GL programs, a --seconds of 0 here
// means no time limit.
struct Options {
    uint32_t width = 320, height = 240;
    double fps = 60, seconds = 60;
    KeySym resizeKey = NoSymbol;
    uint32_t resizeWidth = 0, resizeHeight = 0;
    bool secondWindow = false;
    unsigned moreInstances = 0;
};

// "640x480" is accepted. "640x480x" makes sscanf return 3 and is refused, as is any side below 8.
// Since parseSize never stores 0, a non-zero resizeWidth shows that --resize-to was given.
bool parseSize(const char *text, uint32_t *w, uint32_t *h) {
    unsigned a = 0, b = 0;
    char extra;
    if (std::sscanf(text, "%ux%u%c", &a, &b, &extra) != 2 || a < 8 || b < 8) return false;
    *w = a;
    *h = b;
    return true;
}

// Walks argv once. --second-window is the only bare flag, and every other option takes the next
// argument as its value. A repeated option keeps its last value. --help prints and exits with 0;
// any other error prints one line and returns false, which main turns into status 2.
bool parseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == "--second-window") {
            o->secondWindow = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value (see --help)\n", kName, a.c_str());
            return false;
        }
        const char *v = argv[++i];
        bool ok = true;
        char *end = nullptr;
        if (a == "--size") {
            ok = parseSize(v, &o->width, &o->height);
        } else if (a == "--resize-to") {
            ok = parseSize(v, &o->resizeWidth, &o->resizeHeight);
        } else if (a == "--fps" || a == "--seconds") {
            double n = std::strtod(v, &end);
            ok = end != v && *end == '\0' && n >= 0;
            (a == "--fps" ? o->fps : o->seconds) = n;
        } else if (a == "--more-instances") {
            unsigned long n = std::strtoul(v, &end, 10);
            // Values above 1000 are refused.
            ok = end != v && *end == '\0' && n <= 1000;
            o->moreInstances = unsigned(n);
        } else if (a == "--resize-key") {
            o->resizeKey = XStringToKeysym(v);
            ok = o->resizeKey != NoSymbol;
        } else {
            std::fprintf(stderr, "%s: unknown option %s (see --help)\n", kName, a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value '%s' for %s (see --help)\n", kName, v, a.c_str());
            return false;
        }
    }
    // A resize needs both the key and the target size: one without the other is refused.
    if ((o->resizeKey != NoSymbol) != (o->resizeWidth != 0)) {
        std::fprintf(stderr, "%s: --resize-key and --resize-to go together\n", kName);
        return false;
    }
    return true;
}

// The picture of tests/e2e/files.py's picture(), top-down, B G R A; `inverted` turns each colour
// into its opposite.
std::vector<uint32_t> picture(uint32_t w, uint32_t h, bool inverted) {
    const uint32_t band = 48, marker = 24;
    const uint32_t white = 0xffffff, black = 0, grey = 0x808080, cyan = 0x00ffff, red = 0xff0000, green = 0x00ff00,
                   blue = 0x0000ff, yellow = 0xffff00, magenta = 0xff00ff;
    // For 320x240, mx = 160 and my = 120, so each quadrant is 112x72.
    const uint32_t mx = band + (w - 2 * band) / 2, my = band + (h - 2 * band) / 2;
    std::vector<uint32_t> pixels(size_t(w) * h);
    // The tests run in the same order in which drawPicture paints, so the top and bottom bands
    // take the full width, the side bands take only the rows between them, and the marker wins
    // over the red quadrant. At 320x240, (50, 50) is magenta, (100, 100) red and (300, 100) cyan.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t c;
            if (y < band)
                c = white;
            else if (y >= h - band)
                c = black;
            else if (x < band)
                c = grey;
            else if (x >= w - band)
                c = cyan;
            else if (x < band + marker && y < band + marker)
                c = magenta;
            else if (y < my)
                c = x < mx ? red : green;
            else
                c = x < mx ? blue : yellow;
            // Each value is 0xAARRGGBB, so on a little-endian host its bytes run B, G, R, A as
            // B8G8R8A8_UNORM expects. Alpha is always 0xff; inversion flips only the colour bits,
            // turning grey 0x808080 into 0x7f7f7f.
            pixels[size_t(y) * w + x] = 0xff000000u | (inverted ? ~c & 0xffffffu : c);
        }
    return pixels;
}

// Any result other than VK_SUCCESS, VK_SUBOPTIMAL_KHR and VK_INCOMPLETE included, prints the
// call's text and exits with 1. The do/while(0) wrapper lets the macro stand as a single statement
// before a semicolon.
#define CHECK(call)                                                                      \
    do {                                                                                 \
        VkResult r_ = (call);                                                            \
        if (r_ != VK_SUCCESS) {                                                          \
            std::fprintf(stderr, "%s: %s failed: VkResult %d\n", kName, #call, int(r_)); \
            std::exit(1);                                                                \
        }                                                                                \
    } while (0)

// One instance and one device, with the queue and command pool both on family.
struct Gpu {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
};

// Everything presented to one window. commands[i] copies into images[i], and one staging buffer
// with the picture serves all of them.
struct Chain {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    bool inverted = false;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{};
    std::vector<VkImage> images;
    std::vector<VkCommandBuffer> commands;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// Makes an Xlib surface for win on g's instance, or exits with 1.
VkSurfaceKHR surfaceOf(const Gpu &g, Display *dpy, Window win) {
    VkXlibSurfaceCreateInfoKHR si{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0, dpy, win};
    VkSurfaceKHR surface;
    CHECK(vkCreateXlibSurfaceKHR(g.instance, &si, nullptr, &surface));
    return surface;
}

// Asks for the two surface extensions needed to present to an X window, and Vulkan 1.1.
void createInstance(Gpu &g) {
    const char *extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, kName, 1, nullptr, 0, VK_API_VERSION_1_1};
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 2, extensions};
    CHECK(vkCreateInstance(&ii, nullptr, &g.instance));
}

// An instance with a device on its first physical device, as a program that makes one for each
// of its parts (or a test of the layer's tables) does.
Gpu idleInstance() {
    // The pool stays null here: this device has no swapchain extension and never records commands.
    // main destroys only its device and instance.
    Gpu g;
    createInstance(g);
    // With count set to 1, at most one handle is written. VK_INCOMPLETE, which means more devices
    // exist, is accepted as success.
    uint32_t count = 1;
    VkResult r = vkEnumeratePhysicalDevices(g.instance, &count, &g.physical);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
        std::fprintf(stderr, "%s: no Vulkan device\n", kName);
        std::exit(1);
    }
    const float priority = 1.0f;
    // Queue family 0 is used, whatever it supports.
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &qi, 0, nullptr, 0, nullptr, nullptr};
    CHECK(vkCreateDevice(g.physical, &di, nullptr, &g.device));
    vkGetDeviceQueue(g.device, 0, 0, &g.queue);
    return g;
}

// Uses the first physical device and picks a queue family that can both draw and present to
// surface. Fills physical, family, device, queue and pool in g, and exits with 1 if any step
// fails.
void openDevice(Gpu &g, VkSurfaceKHR surface) {
    uint32_t count = 1;
    VkResult r = vkEnumeratePhysicalDevices(g.instance, &count, &g.physical);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
        std::fprintf(stderr, "%s: no Vulkan device\n", kName);
        std::exit(1);
    }
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g.physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(g.physical, &families, props.data());
    bool found = false;
    // The first family that has both graphics and presentation support wins.
    for (uint32_t f = 0; f < families && !found; ++f) {
        VkBool32 present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(g.physical, f, surface, &present);
        if (present && (props[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
            g.family = f;
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "%s: no queue that draws and presents\n", kName);
        std::exit(1);
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, g.family, 1, &priority};
    const char *deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo di{
        VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &qi, 0, nullptr, 1, deviceExtensions, nullptr};
    CHECK(vkCreateDevice(g.physical, &di, nullptr, &g.device));
    vkGetDeviceQueue(g.device, g.family, 0, &g.queue);
    // With flags 0, command buffers from this pool are recorded once and freed, never reset one by
    // one.
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, g.family};
    CHECK(vkCreateCommandPool(g.device, &pi, nullptr, &g.pool));
}

// Returns the index of the first memory type that is allowed by the bits in allowed and is both
// host-visible and host-coherent. Exits if none qualifies.
uint32_t hostMemory(const Gpu &g, uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g.physical, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    std::fprintf(stderr, "%s: no host-visible memory\n", kName);
    std::exit(1);
}

// Returns the chain's command buffers to the pool and frees its staging buffer and memory; with
// keepSwapchain false it also destroys the swapchain. The surface is left alone because main owns
// it. The device must be idle first.
void destroyChain(const Gpu &g, Chain &c, bool keepSwapchain) {
    if (!c.commands.empty()) vkFreeCommandBuffers(g.device, g.pool, uint32_t(c.commands.size()), c.commands.data());
    c.commands.clear();
    if (c.staging) vkDestroyBuffer(g.device, c.staging, nullptr);
    if (c.memory) vkFreeMemory(g.device, c.memory, nullptr);
    c.staging = VK_NULL_HANDLE;
    c.memory = VK_NULL_HANDLE;
    if (!keepSwapchain && c.swapchain) vkDestroySwapchainKHR(g.device, c.swapchain, nullptr);
}

// A swapchain of the window's size (`old` handed on, as a program does on a resize) and, for each
// of its images, a command buffer that copies the picture into it.
Chain makeChain(const Gpu &g, VkSurfaceKHR surface, bool inverted, uint32_t width, uint32_t height,
                VkSwapchainKHR old) {
    Chain c;
    c.surface = surface;
    c.inverted = inverted;
    VkSurfaceCapabilitiesKHR caps;
    CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g.physical, surface, &caps));
    // A currentExtent of 0xffffffff means the surface takes its size from the swapchain, so the
    // requested width and height are used instead.
    c.extent = caps.currentExtent.width != 0xffffffffu ? caps.currentExtent : VkExtent2D{width, height};
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(g.physical, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(g.physical, surface, &count, formats.data());
    VkSurfaceFormatKHR format{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // The last B8G8R8A8_UNORM entry wins, together with its colour space.
    for (const auto &f : formats)
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM) format = f;
    if (format.format == VK_FORMAT_UNDEFINED) {
        std::fprintf(stderr, "%s: the surface offers no B8G8R8A8_UNORM\n", kName);
        std::exit(1);
    }
    VkSwapchainCreateInfoKHR si{};
    si.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    si.surface = surface;
    // The smallest image count the surface allows is requested; the real number is read back
    // below.
    si.minImageCount = caps.minImageCount;
    si.imageFormat = format.format;
    si.imageColorSpace = format.colorSpace;
    si.imageExtent = c.extent;
    si.imageArrayLayers = 1;
    // The program's own usage: Vorna adds what it needs to a copy of this.
    si.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    si.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    si.preTransform = caps.currentTransform;
    si.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one present mode every implementation must offer, and it paces presents to the
    // display.
    si.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    si.clipped = VK_TRUE;
    si.oldSwapchain = old;
    // The swapchain create call must leave the caller's struct as it was; any change, by the
    // driver or by a layer, ends the program with 1.
    const VkSwapchainCreateInfoKHR before = si;
    CHECK(vkCreateSwapchainKHR(g.device, &si, nullptr, &c.swapchain));
    if (std::memcmp(&before, &si, sizeof si) != 0) {
        std::fprintf(stderr, "%s: vkCreateSwapchainKHR wrote into the create-info it was given\n", kName);
        std::exit(1);
    }
    // count is reused here for the number of images.
    vkGetSwapchainImagesKHR(g.device, c.swapchain, &count, nullptr);
    c.images.resize(count);
    vkGetSwapchainImagesKHR(g.device, c.swapchain, &count, c.images.data());

    // The picture is sized to the extent actually in use, so it matches the images even when the
    // surface imposes its own size.
    const std::vector<uint32_t> pixels = picture(c.extent.width, c.extent.height, inverted);
    // Four bytes per pixel: 320x240 gives 76800 pixels, or 307200 bytes.
    const VkDeviceSize bytes = pixels.size() * 4;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                          nullptr,
                          0,
                          bytes,
                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          VK_SHARING_MODE_EXCLUSIVE,
                          0,
                          nullptr};
    CHECK(vkCreateBuffer(g.device, &bi, nullptr, &c.staging));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g.device, c.staging, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                            hostMemory(g, req.memoryTypeBits)};
    CHECK(vkAllocateMemory(g.device, &ai, nullptr, &c.memory));
    CHECK(vkBindBufferMemory(g.device, c.staging, c.memory, 0));
    void *mapped = nullptr;
    // The memory is coherent, so the copy below is visible to the device without a flush.
    CHECK(vkMapMemory(g.device, c.memory, 0, VK_WHOLE_SIZE, 0, &mapped));
    std::memcpy(mapped, pixels.data(), bytes);
    vkUnmapMemory(g.device, c.memory);

    c.commands.resize(count);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g.pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, count};
    CHECK(vkAllocateCommandBuffers(g.device, &cai, c.commands.data()));
    // Each buffer is recorded once here and submitted again every time its image is acquired.
    for (uint32_t i = 0; i < count; ++i) {
        VkCommandBuffer cb = c.commands[i];
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        CHECK(vkBeginCommandBuffer(cb, &begin));
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // UNDEFINED lets the old contents be discarded, which is fine because the copy writes
        // every pixel.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = c.images[i];
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // A buffer row length of 0 means rows are packed tightly, width times 4 bytes each, which
        // matches the vector returned by picture.
        region.imageExtent = {c.extent.width, c.extent.height, 1};
        vkCmdCopyBufferToImage(cb, c.staging, c.images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = 0;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        // After the copy the image moves to the layout that presentation needs.
        b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &b);
        CHECK(vkEndCommandBuffer(cb));
    }
    return c;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

// Opens the windows, makes the extra instances and then the main one, builds one chain per window,
// and runs a loop of events, resize, acquire, submit, present and wait. Returns 2 for bad options
// and 1 when the display cannot be opened or an acquire or present fails.
int main(int argc, char **argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) return 2;
    Display *dpy = openTestDisplay(kName);
    if (!dpy) return 1;
    Window root = DefaultRootWindow(dpy);
    long pid = getpid();
    auto openWindow = [&](int x) {
        XSetWindowAttributes swa = {};
        swa.event_mask = KeyPressMask | StructureNotifyMask;
        Window w = XCreateWindow(dpy, root, x, 0, o.width, o.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWEventMask, &swa);
        nameTestWindow(dpy, w, kName);
        XMapWindow(dpy, w);
        XEvent mapped;
        do {
            XWindowEvent(dpy, w, StructureNotifyMask, &mapped);
        } while (mapped.type != MapNotify);
        return w;
    };
    // win is the one window the resize key acts on.
    const Window win = openWindow(0);
    std::vector<Window> windows{win};
    if (o.secondWindow) windows.push_back(openWindow(int(o.width) + 16));

    std::vector<Gpu> idle;
    // The extra instances exist before the main one and live until the end.
    for (unsigned i = 0; i < o.moreInstances; ++i) idle.push_back(idleInstance());
    Gpu g;
    createInstance(g);
    std::vector<VkSurfaceKHR> surfaces;
    for (Window w : windows) surfaces.push_back(surfaceOf(g, dpy, w));
    // The device and queue family are chosen with the first window's surface alone.
    openDevice(g, surfaces[0]);
    std::vector<Chain> chains;
    for (size_t i = 0; i < surfaces.size(); ++i)
        chains.push_back(makeChain(g, surfaces[i], i > 0, o.width, o.height, VK_NULL_HANDLE));
    VkSemaphoreCreateInfo semInfo{};
    semInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // Each chain gets a semaphore for its acquire; one semaphore, drawn, is signalled by the
    // single submit, and the fence starts unsignalled.
    std::vector<VkSemaphore> acquired(chains.size());
    for (VkSemaphore &a : acquired) CHECK(vkCreateSemaphore(g.device, &semInfo, nullptr, &a));
    VkSemaphore drawn;
    CHECK(vkCreateSemaphore(g.device, &semInfo, nullptr, &drawn));
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence done;
    CHECK(vkCreateFence(g.device, &fenceInfo, nullptr, &done));

    const double start = now();
    const double period = o.fps > 0 ? 1.0 / o.fps : 0;
    double next = start;
    long frames = 0;
    bool running = true, resizeDue = false;
    XEvent ev;
    while (running && !stopRequested) {
        while (XPending(dpy)) {
            XNextEvent(dpy, &ev);
            if (ev.type != KeyPress) continue;
            KeySym key = XLookupKeysym(&ev.xkey, 0);
            // Escape is fixed here: this program has no quit-key option.
            if (key == XK_Escape) running = false;
            if (o.resizeKey != NoSymbol && key == o.resizeKey) resizeDue = true;
        }
        if (!running) break;
        if (resizeDue) {
            resizeDue = false;
            XResizeWindow(dpy, win, o.resizeWidth, o.resizeHeight);
            // XSync waits until the server has applied the resize, so the surface capabilities
            // below report the new size.
            XSync(dpy, False);
            // The device must be idle before the old chain's command buffers and staging buffer
            // are freed.
            vkDeviceWaitIdle(g.device);
            // The old swapchain is passed on while still alive and destroyed only after the new
            // one exists.
            Chain fresh = makeChain(g, chains[0].surface, false, o.resizeWidth, o.resizeHeight, chains[0].swapchain);
            destroyChain(g, chains[0], false);
            chains[0] = fresh;
            // This prints the extent in use, which can differ from --resize-to when the surface
            // sets its own size.
            std::printf("%s: resized to %ux%u\n", kName, fresh.extent.width, fresh.extent.height);
            std::fflush(stdout);
        }
        std::vector<uint32_t> indices(chains.size());
        std::vector<VkSwapchainKHR> swapchains(chains.size());
        std::vector<VkCommandBuffer> commands(chains.size());
        for (size_t i = 0; i < chains.size(); ++i) {
            // UINT64_MAX waits as long as needed for an image. VK_SUBOPTIMAL_KHR still delivers
            // one, so it is accepted.
            VkResult r = vkAcquireNextImageKHR(g.device, chains[i].swapchain, UINT64_MAX, acquired[i], VK_NULL_HANDLE,
                                               &indices[i]);
            if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
                std::fprintf(stderr, "%s: vkAcquireNextImageKHR failed: VkResult %d\n", kName, int(r));
                return 1;
            }
            swapchains[i] = chains[i].swapchain;
            // The command buffer recorded for the acquired image is the one that copies into it.
            commands[i] = chains[i].commands[indices[i]];
        }
        // Each acquire semaphore is waited on at the transfer stage, where the copy first touches
        // the image.
        std::vector<VkPipelineStageFlags> stages(chains.size(), VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO,
                            nullptr,
                            uint32_t(chains.size()),
                            acquired.data(),
                            stages.data(),
                            uint32_t(chains.size()),
                            commands.data(),
                            1,
                            &drawn};
        // One submit waits on every acquire, runs each chain's copy, and signals drawn once all
        // are done.
        CHECK(vkQueueSubmit(g.queue, 1, &submit, done));
        // Every swapchain in one present, as a program with several windows may do.
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
                                 nullptr,
                                 1,
                                 &drawn,
                                 uint32_t(chains.size()),
                                 swapchains.data(),
                                 indices.data(),
                                 nullptr};
        // VK_SUBOPTIMAL_KHR still counts as presented; any other error ends the program with 1.
        VkResult r = vkQueuePresentKHR(g.queue, &present);
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
            std::fprintf(stderr, "%s: vkQueuePresentKHR failed: VkResult %d\n", kName, int(r));
            return 1;
        }
        // Waiting here keeps one frame in flight, so the same semaphores and command buffers are
        // safe to use again next frame. The fence is then reset for the next submit.
        CHECK(vkWaitForFences(g.device, 1, &done, VK_TRUE, UINT64_MAX));
        CHECK(vkResetFences(g.device, 1, &done));
        if (++frames == 1) {
            // The size printed is the one from the options, even after a resize.
            std::printf("%s: ready window 0x%lx pid %ld size %ux%u\n", kName, win, pid, o.width, o.height);
            std::fflush(stdout);
        }
        // When the time runs out the loop ends with a report. Escape and signals end it without
        // one.
        if (o.seconds > 0 && now() - start >= o.seconds) {
            std::printf("%s: %ld frames in %.3f s, time is up\n", kName, frames, now() - start);
            break;
        }
        // Unlike the GL programs there is no catch-up: a frame that runs late moves the schedule
        // to now.
        next += period;
        const double wait = next - now();
        if (wait > 0)
            usleep(useconds_t(wait * 1e6));
        else
            next = now();
    }
    // Teardown runs in reverse order of creation: chains before the pool and device, surfaces
    // before their instance, and the display closed last after every window.
    vkDeviceWaitIdle(g.device);
    for (Chain &c : chains) destroyChain(g, c, false);
    vkDestroyFence(g.device, done, nullptr);
    for (VkSemaphore a : acquired) vkDestroySemaphore(g.device, a, nullptr);
    vkDestroySemaphore(g.device, drawn, nullptr);
    vkDestroyCommandPool(g.device, g.pool, nullptr);
    vkDestroyDevice(g.device, nullptr);
    for (VkSurfaceKHR surface : surfaces) vkDestroySurfaceKHR(g.instance, surface, nullptr);
    vkDestroyInstance(g.instance, nullptr);
    for (const Gpu &i : idle) {
        vkDestroyDevice(i.device, nullptr);
        vkDestroyInstance(i.instance, nullptr);
    }
    for (Window w : windows) XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return 0;
}
