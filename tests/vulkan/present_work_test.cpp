// What the layer submits inside a present, on a device of the test's own whose GPU finishes work
// only when the test says: a frame's read takes one of the three copy buffers, a present that
// only draws the mark takes none, so marks never cost a frame and are drawn while every copy is
// in flight.
// gtest first: the Xlib headers behind the layer's define None and Bool as macros.
#include <gtest/gtest.h>

#include "tables.h"
#include "wire.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

using namespace vorna_vk;

namespace {

// The fake GPU: what each command buffer holds, and the fences of what was submitted, in order.
std::map<VkCommandBuffer, std::vector<std::string>> recorded;
// One submission as the fake GPU saw it: the fence handed to queueSubmit and a copy of the
// commands its command buffer held then, so a later reset of that buffer cannot change what a test
// compares.
struct Submitted {
    VkFence fence;
    std::vector<std::string> commands;
};
// Submissions the GPU has not finished, oldest first; finish() pops them from the front and
// signals their fences.
std::deque<Submitted> inFlight;
// Fence state; operator[] inserts false for a fence never seen, so a new fence reads as
// unsignalled until finish() marks it.
std::map<VkFence, bool> signalled;
// Every submission since SetUp, never popped by finish(); a test counts the submissions of one
// present by comparing its size before and after.
std::vector<Submitted> submittedAll;
// Counter for handles that are not dispatchable; it starts at 1, so no handle is null, and it is
// never reset between tests.
uint64_t nextHandle = 1;
// Sixteen-byte slots whose addresses serve as dispatchable handles: command buffers are taken from
// slot 0 upward, the queue is slot 62 and the device slot 63, so command buffers must stay below
// 62.
char dispatchables[64][16];
int dispatchablesUsed = 0;

// Shifts the counter left by four, so the first handle is 0x10, the second 0x20, and each is
// distinct with its low four bits clear.
template <typename Handle>
Handle handle() {
    return reinterpret_cast<Handle>(uintptr_t(nextHandle++) << 4);
}

VKAPI_ATTR VkResult VKAPI_CALL createCommandPool(VkDevice, const VkCommandPoolCreateInfo *,
                                                 const VkAllocationCallbacks *, VkCommandPool *pool) {
    *pool = handle<VkCommandPool>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyCommandPool(VkDevice, VkCommandPool, const VkAllocationCallbacks *) {}
// Hands out one dispatchable slot a call and writes only commands[0], whatever count the
// allocate-info asks for.
VKAPI_ATTR VkResult VKAPI_CALL allocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo *,
                                                      VkCommandBuffer *commands) {
    *commands = reinterpret_cast<VkCommandBuffer>(dispatchables[dispatchablesUsed++]);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL freeCommandBuffers(VkDevice, VkCommandPool, uint32_t, const VkCommandBuffer *) {}
// Empties the buffer's list, so a command buffer reused by a later present starts with no
// commands; earlier submissions keep their own copies.
VKAPI_ATTR VkResult VKAPI_CALL resetCommandBuffer(VkCommandBuffer commands, VkCommandBufferResetFlags) {
    recorded[commands].clear();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo *) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL endCommandBuffer(VkCommandBuffer) {
    return VK_SUCCESS;
}
// Barriers are not recorded; the tests compare only the copies a present submits.
VKAPI_ATTR void VKAPI_CALL pipelineBarrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                                           VkDependencyFlags, uint32_t, const VkMemoryBarrier *, uint32_t,
                                           const VkBufferMemoryBarrier *, uint32_t, const VkImageMemoryBarrier *) {}
// The buffer and region of the most recent image-to-buffer copy.
struct ReadInto {
    VkBuffer buffer;
    VkBufferImageCopy region;
};
// Only the last read is kept, so gpuWritesLastRead() must run before the next read is recorded.
ReadInto lastRead{};
// Records "read" and keeps only the first region it is given.
VKAPI_ATTR void VKAPI_CALL copyImageToBuffer(VkCommandBuffer commands, VkImage, VkImageLayout, VkBuffer buffer,
                                             uint32_t, const VkBufferImageCopy *region) {
    recorded[commands].push_back("read");
    lastRead = ReadInto{buffer, *region};
}
// The mark is drawn by copying a buffer into the image, so each such copy is recorded as "mark".
VKAPI_ATTR void VKAPI_CALL copyBufferToImage(VkCommandBuffer commands, VkBuffer, VkImage, VkImageLayout, uint32_t,
                                             const VkBufferImageCopy *) {
    recorded[commands].push_back("mark");
}
VKAPI_ATTR VkResult VKAPI_CALL createFence(VkDevice, const VkFenceCreateInfo *, const VkAllocationCallbacks *,
                                           VkFence *fence) {
    *fence = handle<VkFence>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyFence(VkDevice, VkFence, const VkAllocationCallbacks *) {}
// Makes the fences unsignalled again; queueSubmit checks that the layer did this before submitting
// a fence.
VKAPI_ATTR VkResult VKAPI_CALL resetFences(VkDevice, uint32_t count, const VkFence *fences) {
    for (uint32_t i = 0; i < count; ++i) signalled[fences[i]] = false;
    return VK_SUCCESS;
}
// VK_SUCCESS only once finish() has signalled the fence, else VK_NOT_READY.
VKAPI_ATTR VkResult VKAPI_CALL fenceStatus(VkDevice, VkFence fence) {
    return signalled[fence] ? VK_SUCCESS : VK_NOT_READY;
}
// Never blocks: waitAll and the timeout are ignored, and any fence the GPU has not finished
// answers VK_TIMEOUT at once.
VKAPI_ATTR VkResult VKAPI_CALL waitForFences(VkDevice, uint32_t count, const VkFence *fences, VkBool32, uint64_t) {
    for (uint32_t i = 0; i < count; ++i)
        if (!signalled[fences[i]]) return VK_TIMEOUT;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL createSemaphore(VkDevice, const VkSemaphoreCreateInfo *, const VkAllocationCallbacks *,
                                               VkSemaphore *semaphore) {
    *semaphore = handle<VkSemaphore>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroySemaphore(VkDevice, VkSemaphore, const VkAllocationCallbacks *) {}
// Checks what the layer must keep: one batch signalling one semaphore, a fence that was reset and
// is not already on a submission in flight.
VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue, uint32_t count, const VkSubmitInfo *submits, VkFence fence) {
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(submits[0].signalSemaphoreCount, 1u);
    EXPECT_FALSE(signalled[fence]) << "a fence submitted while signalled";
    for (const Submitted &s : inFlight) EXPECT_NE(s.fence, fence) << "a submission of ours submitted again in flight";
    // Only the first command buffer of the batch is taken; its list is copied, not referenced.
    Submitted s{fence, recorded[submits[0].pCommandBuffers[0]]};
    inFlight.push_back(s);
    submittedAll.push_back(s);
    return VK_SUCCESS;
}
// Size each buffer was created with, so its memory requirements ask for exactly that many bytes.
std::map<VkBuffer, VkDeviceSize> bufferSizes;
VKAPI_ATTR VkResult VKAPI_CALL createBuffer(VkDevice, const VkBufferCreateInfo *info, const VkAllocationCallbacks *,
                                            VkBuffer *buffer) {
    *buffer = handle<VkBuffer>();
    bufferSizes[*buffer] = info->size;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroyBuffer(VkDevice, VkBuffer, const VkAllocationCallbacks *) {}
// Alignment 16 and memoryTypeBits 1, the single memory type SetUp gives the device.
VKAPI_ATTR void VKAPI_CALL bufferNeeds(VkDevice, VkBuffer buffer, VkMemoryRequirements *needs) {
    *needs = VkMemoryRequirements{bufferSizes[buffer], 16, 1};
}
// Memory of ours (calloc()ed, its address its handle), and host memory imported: the handle is
// the pointer imported.
std::vector<void *> mappings, imported;
// The memory each buffer is bound to, as a pointer; the binding offset is not kept, so
// gpuWritesLastRead() writes at that pointer plus the region's offset.
std::map<VkBuffer, void *> boundTo;
// Looks only at the first struct of the pNext chain: a host-pointer import makes the imported
// pointer the handle, anything else gets a zeroed calloc() block whose address is the handle.
VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *,
                                              VkDeviceMemory *memory) {
    auto *import = static_cast<const VkImportMemoryHostPointerInfoEXT *>(info->pNext);
    if (import && import->sType == VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT) {
        imported.push_back(import->pHostPointer);
    } else {
        mappings.push_back(calloc(1, info->allocationSize));
    }
    *memory = reinterpret_cast<VkDeviceMemory>(import ? imported.back() : mappings.back());
    return VK_SUCCESS;
}
// An imported pointer is only forgotten, since its pages belong to whoever lent them; memory of
// ours is freed. Tests read imported.size() to see whether the layer has let an import go.
VKAPI_ATTR void VKAPI_CALL freeMemory(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks *) {
    void *bytes = reinterpret_cast<void *>(memory);
    if (std::find(imported.begin(), imported.end(), bytes) != imported.end()) {
        imported.erase(std::remove(imported.begin(), imported.end(), bytes), imported.end());
        return;
    }
    mappings.erase(std::remove(mappings.begin(), mappings.end(), bytes), mappings.end());
    free(bytes);
}
VKAPI_ATTR VkResult VKAPI_CALL bindBufferMemory(VkDevice, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize) {
    boundTo[buffer] = reinterpret_cast<void *>(memory);
    return VK_SUCCESS;
}
// Every host pointer may be imported into memory type 0.
VKAPI_ATTR VkResult VKAPI_CALL hostPointerProperties(VkDevice, VkExternalMemoryHandleTypeFlagBits, const void *,
                                                     VkMemoryHostPointerPropertiesEXT *properties) {
    properties->memoryTypeBits = 1;
    return VK_SUCCESS;
}

// What the GPU writes for the last read: rows of `value` bytes into the memory its buffer is
// bound to, where the copy's region says.
void gpuWritesLastRead(uint8_t value) {
    // Writes go into the memory the buffer was bound to, which for an import is the pointer the
    // layer imported.
    auto *memory = static_cast<uint8_t *>(boundTo[lastRead.buffer]);
    const VkBufferImageCopy &r = lastRead.region;
    // A row length of zero means rows lie packed at the region's width, as in Vulkan's copy rules.
    const uint32_t rowLength = r.bufferRowLength ? r.bufferRowLength : r.imageExtent.width;
    for (uint32_t y = 0; y < r.imageExtent.height; ++y)
        memset(memory + r.bufferOffset + size_t(y) * rowLength * 4, value, size_t(r.imageExtent.width) * 4);
}
// Since a memory handle is its address, the mapping is the handle itself; offset and size are
// ignored.
VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice, VkDeviceMemory memory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags,
                                         void **mapped) {
    *mapped = reinterpret_cast<void *>(memory);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL unmapMemory(VkDevice, VkDeviceMemory) {}

// The GPU finishes the `count` oldest submissions.
void finish(int count) {
    // Stops as soon as nothing is in flight, so a count larger than what is queued drains
    // everything.
    for (; count > 0 && !inFlight.empty(); --count) {
        signalled[inFlight.front().fence] = true;
        inFlight.pop_front();
    }
}

// A frame of this swapchain is 64 * 48 * 4 = 12288 bytes at four bytes a pixel and 24576 at eight.
constexpr uint32_t kWidth = 64, kHeight = 48;

// Gives the layer a device whose entry points are this file's fakes and a swapchain of three
// images made from a program's create-info, so presents can be driven one at a time.
class PresentWork : public testing::Test {
protected:
    // Clears the fake GPU's queues and recordings; handles, buffer sizes, bindings and memory
    // lists carry over between tests.
    void SetUp() override {
        recorded.clear();
        inFlight.clear();
        signalled.clear();
        submittedAll.clear();
        device = devices.vacant();
        *device = Device{};
        Device &d = *device;
        d.handle = reinterpret_cast<VkDevice>(dispatchables[63]);
        d.key = &d;
        // One memory type, host visible, coherent and cached, so any memory the layer allocates
        // can be mapped; bufferNeeds() points every buffer at it.
        d.memory.memoryTypeCount = 1;
        d.memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                                VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        // One queue family, able to do graphics.
        d.familyCount = 1;
        d.familyFlags[0] = VK_QUEUE_GRAPHICS_BIT;
        d.CreateCommandPool = createCommandPool;
        d.DestroyCommandPool = destroyCommandPool;
        d.AllocateCommandBuffers = allocateCommandBuffers;
        d.FreeCommandBuffers = freeCommandBuffers;
        d.ResetCommandBuffer = resetCommandBuffer;
        d.BeginCommandBuffer = beginCommandBuffer;
        d.EndCommandBuffer = endCommandBuffer;
        d.CmdPipelineBarrier = pipelineBarrier;
        d.CmdCopyImageToBuffer = copyImageToBuffer;
        d.CmdCopyBufferToImage = copyBufferToImage;
        d.CreateFence = createFence;
        d.DestroyFence = destroyFence;
        d.ResetFences = resetFences;
        d.GetFenceStatus = fenceStatus;
        d.WaitForFences = waitForFences;
        d.CreateSemaphore = createSemaphore;
        d.DestroySemaphore = destroySemaphore;
        d.QueueSubmit = queueSubmit;
        d.CreateBuffer = createBuffer;
        d.DestroyBuffer = destroyBuffer;
        d.GetBufferMemoryRequirements = bufferNeeds;
        d.AllocateMemory = allocateMemory;
        d.FreeMemory = freeMemory;
        d.BindBufferMemory = bindBufferMemory;
        d.MapMemory = mapMemory;
        d.UnmapMemory = unmapMemory;
        for (VkImage &image : images) image = handle<VkImage>();
        // The swapchain is built from the create-info after withCopyUsage(), so its images can be
        // read from and drawn into.
        swapchain = swapchainFrom(createInfo(VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR),
                                  handle<VkSwapchainKHR>(), device, 1, 3, images, false);
    }

    // The GPU finishes everything first so no copy is still counted in flight when the layer
    // forgets the lent memory and frees its mark tiles and copies; the device entry is then
    // emptied.
    void TearDown() override {
        finish(kSubmissions);
        frameApi.forget();
        freeMarkTiles(*device);
        freeCopies(*device);
        *device = Device{};
    }

    // A program's create-info for a 64x48 swapchain, as the layer passes it on.
    static VkSwapchainCreateInfoKHR createInfo(VkFormat format, VkColorSpaceKHR space) {
        auto info = typed<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        info.imageFormat = format;
        info.imageColorSpace = space;
        info.imageExtent = {kWidth, kHeight};
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // The surface is taken to allow colour, copy-from and copy-into, so withCopyUsage() adds
        // both transfer usages to the program's colour usage.
        const VkImageUsageFlags all =
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkSwapchainCreateInfoKHR passed;
        withCopyUsage(info, all, &passed);
        return passed;
    }

    // One present of the swapchain: the frame read into slot `tag` when `read`, the mark drawn
    // when `mark`. Returns what the read answered (VornaVkStarted when not asked).
    int present(bool read, bool mark, uint32_t tag, uint32_t pixelBytes = 4, void *destination = nullptr,
                uint32_t x = 0) {
        // frameApi.read(), mark() and submitPresentWork() act on the present described in the
        // global presenting, so it is filled before them and emptied after.
        Presenting &p = presenting;
        p = Presenting{};
        p.active = true;
        p.device = device;
        p.queue = reinterpret_cast<VkQueue>(dispatchables[62]);
        p.info = &info;
        p.swapchain = &swapchain;
        // Image index cycles 0, 1, 2 through the swapchain's three images as the tag rises.
        p.image = tag % 3;
        int answer = VornaVkStarted;
        const char *why = nullptr;
        // Without a destination, the read lands in pixels[tag]; the tag is also what collect()
        // hands back.
        if (read)
            answer =
                frameApi.read(x, 0, kWidth, kHeight, destination ? destination : pixels[tag], pixelBytes, tag, &why);
        // Kept so a failing check can print why the read was refused.
        reason = why;
        if (mark) {
            const VornaVkRect rect{4, 4, 8, 8};
            const float green[4] = {0, 1, 0, 1};
            frameApi.mark(&rect, 1, green);
        }
        submitPresentWork();
        // The present counts as waiting on our work only when submitPresentWork() left a semaphore
        // for it to wait on.
        waitedOnUs = p.signalled != VK_NULL_HANDLE;
        // Emptied again so a later frameApi call does not see a present that has ended.
        p = Presenting{};
        return answer;
    }

    Device *device = nullptr;
    VkImage images[3];
    Swapchain swapchain;
    VkSemaphore programsSemaphore = handle<VkSemaphore>();
    // One wait semaphore, the program's own, and one swapchain.
    VkPresentInfoKHR info{
        VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &programsSemaphore, 1, nullptr, nullptr, nullptr};
    bool waitedOnUs = false;
    const char *reason = nullptr;
    // Eight slots, one for each tag modulo 8, each large enough for a 64x48 frame of 8-byte
    // pixels: 24576 bytes.
    uint8_t pixels[8][kWidth * kHeight * 8];
};

// Each step is a present after the GPU finished the oldest `finished` submissions of ours.
struct Step {
    int finished;
    bool read, mark;
    // Reads on steps that do not ask for one are expected to answer VornaVkStarted, which
    // present() returns without reading.
    int answer;                    // what the read answers
    std::vector<std::string> gpu;  // what the present submits, in order
};

struct Script {
    const char *name;
    std::vector<Step> steps;
};

// In the first script the reads of presents 2, 6 and 7 hold three copies, so present 8's read is
// busy and only its mark goes; finishing two submissions (presents 1 and 2) frees the copy of
// present 2 for present 9. In the second, finishing four frees all three copies.
TEST_F(PresentWork, MarksTakeNoCopyAndAreDrawnWhileEveryCopyIsInFlight) {
    const std::vector<std::string> read{"read"}, mark{"mark"}, both{"read", "mark"};
    const Script scripts[] = {
        {"marks between the reads of a GPU far behind",
         {{0, false, true, VornaVkStarted, mark},
          {0, true, false, VornaVkStarted, read},
          {0, false, true, VornaVkStarted, mark},
          {0, false, true, VornaVkStarted, mark},
          {0, false, true, VornaVkStarted, mark},
          {0, true, false, VornaVkStarted, read},
          {0, true, false, VornaVkStarted, read},
          // Three frames in flight: a fourth waits for a copy, the mark beside it does not.
          {0, true, true, VornaVkBusy, mark},
          {2, true, true, VornaVkStarted, both}}},
        {"marks while every copy is in flight",
         {{0, true, true, VornaVkStarted, both},
          {0, true, true, VornaVkStarted, both},
          {0, true, true, VornaVkStarted, both},
          {0, false, true, VornaVkStarted, mark},
          {0, false, true, VornaVkStarted, mark},
          {0, false, true, VornaVkStarted, mark},
          {0, false, true, VornaVkStarted, mark},
          {4, true, false, VornaVkStarted, read}}},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        // The tag rises on every present, read or not, and started keeps the tags of reads that
        // began, in order.
        uint32_t tag = 0;
        std::vector<uint32_t> started;
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step &step = script.steps[i];
            SCOPED_TRACE("present " + std::to_string(i + 1));
            finish(step.finished);
            const size_t before = submittedAll.size();
            EXPECT_EQ(present(step.read, step.mark, tag), step.answer);
            if (step.read && step.answer == VornaVkStarted) started.push_back(tag);
            // Modulo 8 keeps the tag within the eight slots of pixels.
            tag = (tag + 1) % 8;
            // Every present submits exactly once, even when its read is refused, so the present
            // always has our semaphore to wait on.
            EXPECT_EQ(submittedAll.size(), before + 1) << "nothing was submitted";
            if (submittedAll.size() > before) {
                EXPECT_EQ(submittedAll.back().commands, step.gpu);
            }
            EXPECT_TRUE(waitedOnUs) << "the present does not wait on what was submitted";
        }
        // Every frame read is handed over once the GPU is done.
        finish(kSubmissions);
        VornaVkDone done[8];
        const uint32_t count = frameApi.collect(done, 8, 0);
        std::vector<uint32_t> collected;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(done[i].ok, 1u);
            collected.push_back(done[i].tag);
        }
        EXPECT_EQ(collected, started);
        // Between scripts the fixture is rebuilt, so the second script starts with every copy free
        // and an empty fake GPU.
        TearDown();
        SetUp();
    }
}

// Whatever a program's create-info names, among the formats a game presents HDR in, its frames
// are read as they lie and handed over with their format and colour space; the server converts.
TEST_F(PresentWork, EveryFormatAndColourSpaceIsReadAsItLiesAndNamed) {
    struct Format {
        VkFormat format;
        uint32_t tag, bytes;
    };
    const Format formats[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, VornaVkBgra8, 4},
        {VK_FORMAT_R8G8B8A8_SRGB, VornaVkRgba8, 4},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VornaVkRgb10A2, 4},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VornaVkBgr10A2, 4},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VornaVkRgba16f, 8},
    };
    struct Space {
        VkColorSpaceKHR space;
        wire::ColorSpace sent;
    };
    const Space spaces[] = {
        {VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, wire::ColorSpace::Srgb},
        {VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT, wire::ColorSpace::ExtendedSrgbLinear},
        {VK_COLOR_SPACE_EXTENDED_SRGB_NONLINEAR_EXT, wire::ColorSpace::ExtendedSrgb},
        {VK_COLOR_SPACE_BT709_LINEAR_EXT, wire::ColorSpace::Bt709Linear},
        {VK_COLOR_SPACE_BT2020_LINEAR_EXT, wire::ColorSpace::Bt2020Linear},
        {VK_COLOR_SPACE_HDR10_ST2084_EXT, wire::ColorSpace::Hdr10},
        {VK_COLOR_SPACE_HDR10_HLG_EXT, wire::ColorSpace::Hlg},
        {VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT, wire::ColorSpace::DisplayP3},
        {VK_COLOR_SPACE_DISPLAY_P3_LINEAR_EXT, wire::ColorSpace::DisplayP3Linear},
        // Spaces no game presents HDR in are recorded as sRGB, never refused.
        {VK_COLOR_SPACE_PASS_THROUGH_EXT, wire::ColorSpace::Srgb},
        {VK_COLOR_SPACE_ADOBERGB_NONLINEAR_EXT, wire::ColorSpace::Srgb},
    };
    for (const Format &f : formats)
        for (const Space &c : spaces) {
            SCOPED_TRACE("VkFormat " + std::to_string(f.format) + ", VkColorSpaceKHR " + std::to_string(c.space));
            swapchain = swapchainFrom(createInfo(f.format, c.space), swapchain.handle, device, 1, 3, images, false);
            Presenting &p = presenting;
            p = Presenting{};
            p.active = true;
            p.swapchain = &swapchain;
            // 99 is a value the check expects no colour space to have, so a call that leaves it
            // unwritten fails.
            uint32_t format = 0, bytes = 0, space = 99;
            ASSERT_EQ(frameApi.presentedFormat(&format, &bytes, &space), 1);
            EXPECT_EQ(format, f.tag);
            EXPECT_EQ(bytes, f.bytes);
            EXPECT_EQ(space, uint32_t(c.sent));
            p = Presenting{};

            // The slot is zeroed so the byte just past the frame can show whether anything was
            // written beyond it.
            memset(pixels[0], 0, sizeof pixels[0]);
            // Slots of 8 bytes a pixel take every format, 4-byte ones included.
            ASSERT_EQ(present(true, false, 0, 8), VornaVkStarted) << reason;
            // What the GPU would have copied: every byte its own value.
            Copy *copy = nullptr;
            // The read's copy is found among the device's copies by its taken flag; its mapped
            // memory is where the test writes what the GPU would have copied.
            for (Copy &candidate : device->copies)
                if (candidate.taken) copy = &candidate;
            ASSERT_NE(copy, nullptr);
            // 12288 bytes for the 4-byte formats, 24576 for half floats.
            const size_t size = size_t(kWidth) * kHeight * f.bytes;
            // Bytes run 1, 8, 15, 22 and so on, wrapping at 256, so a shifted, swapped or
            // converted copy shows in the comparison.
            for (size_t i = 0; i < size; ++i) static_cast<uint8_t *>(copy->mapped)[i] = uint8_t(i * 7 + 1);
            finish(kSubmissions);
            VornaVkDone done[2];
            ASSERT_EQ(frameApi.collect(done, 2, 0), 1u);
            EXPECT_EQ(done[0].ok, 1u);
            EXPECT_EQ(done[0].format, f.tag);
            EXPECT_EQ(done[0].colorSpace, uint32_t(c.sent));
            EXPECT_EQ(memcmp(pixels[0], copy->mapped, size), 0) << "the pixels were not handed over as they lie";
            // For 4-byte formats this is byte 12288 of a 24576-byte slot, for half floats the
            // first byte after the slot.
            EXPECT_EQ(pixels[0][size], 0) << "written past the frame";
        }
}

// The mark shows in every format a frame is recorded in, half floats among them.
TEST_F(PresentWork, TheMarkIsDrawnIntoEveryRecordedFormat) {
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                            VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_R16G16B16A16_SFLOAT}) {
        SCOPED_TRACE("VkFormat " + std::to_string(format));
        swapchain = swapchainFrom(createInfo(format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR), swapchain.handle, device, 1, 3,
                                  images, false);
        const size_t before = submittedAll.size();
        // A present that only marks must submit one "mark" and nothing else, whatever the format.
        present(false, true, 0);
        ASSERT_EQ(submittedAll.size(), before + 1);
        EXPECT_EQ(submittedAll.back().commands, std::vector<std::string>{"mark"});
        // Drained before the next format, so the next swapchain starts with nothing in flight.
        finish(kSubmissions);
    }
}

TEST_F(PresentWork, HalfFloatsIntoSlotsOfFourBytesAPixelAreRefusedWithTheReason) {
    swapchain = swapchainFrom(createInfo(VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT),
                              swapchain.handle, device, 1, 3, images, false);
    // A half-float frame needs 8 bytes a pixel, so a read asking for 4 is refused with a reason
    // naming it.
    EXPECT_EQ(present(true, false, 0, 4), VornaVkUnsupported);
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(strstr(reason, "8-byte pixels"), nullptr) << reason;
    // A refused read leaves the next read, with 8 bytes a pixel, free to start.
    EXPECT_EQ(present(true, false, 1, 8), VornaVkStarted);
}

// Where the device imports host memory, a frame's copy lands in the slot of the memory the client
// lent, through the layer's own mapping of its file, and nothing is copied on the CPU; a
// destination outside it goes through a buffer of ours. Once the client takes its memory back, a
// copy still in flight lands in pages of the layer's own, and the import goes once it has landed.
TEST_F(PresentWork, CopiesLandInLentMemoryAndNeverOnceItIsTakenBack) {
    // A host alignment and a host-pointer properties entry point make the device one that imports
    // host memory.
    device->hostAlignment = 4096;
    device->GetMemoryHostPointerPropertiesEXT = hostPointerProperties;
    // Each slot is a frame rounded up to whole 4096-byte pages: 12288 is already three pages, so
    // slot is 12288.
    const size_t slot = (size_t(kWidth) * kHeight * 4 + 4095) / 4096 * 4096;
    const int fd = memfd_create("slots", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(3 * slot)), 0);
    auto *pool = static_cast<uint8_t *>(mmap(nullptr, 3 * slot, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(pool, MAP_FAILED);
    frameApi.lend(fd, 3 * slot, pool);
    // The client's descriptor is closed at once; the test's mapping of the file remains.
    close(fd);  // the layer keeps a file of its own
    const size_t frame = size_t(kWidth) * kHeight * 4;

    // Slot 1 is read with tag 1: one import, no calloc()ed buffer, a copy at offset 12288 with
    // rows 64 pixels long.
    ASSERT_EQ(present(true, false, 1, 4, pool + slot), VornaVkStarted);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_TRUE(mappings.empty()) << "a buffer of ours was made for a frame that lands in the slot";
    EXPECT_EQ(lastRead.region.bufferOffset, slot);
    EXPECT_EQ(lastRead.region.bufferRowLength, kWidth);
    gpuWritesLastRead(0x5a);
    finish(kSubmissions);
    VornaVkDone done[4];
    ASSERT_EQ(frameApi.collect(done, 4, 0), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].ok, 1u);
    // The fake GPU wrote through the layer's import, yet the bytes show in the client's mapping,
    // since both map the same file.
    EXPECT_EQ(std::count(pool + slot, pool + slot + frame, 0x5a), ptrdiff_t(frame))
        << "the frame is not in the slot the client maps";

    // An area the image covers 16 columns of: the rest is black, the columns land where they lie.
    memset(pool + 2 * slot, 0xff, frame);
    // The area starts at column 48 of a 64-wide image, so only columns 48 to 63 exist; they become
    // the area's first 16 columns, still 64 pixels a row.
    ASSERT_EQ(present(true, false, 2, 4, pool + 2 * slot, kWidth - 16), VornaVkStarted);
    EXPECT_EQ(lastRead.region.imageExtent.width, 16u);
    EXPECT_EQ(lastRead.region.bufferRowLength, kWidth);
    gpuWritesLastRead(0x5a);
    finish(kSubmissions);
    ASSERT_EQ(frameApi.collect(done, 4, 0), 1u);
    // Only each pixel's first byte is checked: 0x5a for the 16 columns read, 0 where the 0xff left
    // in the slot was blackened.
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(pool[2 * slot + (size_t(y) * kWidth + x) * 4], x < 16 ? 0x5a : 0) << x << "," << y;

    // Not in the lent memory: through a buffer of ours, as without an import.
    ASSERT_EQ(present(true, false, 0, 4, pixels[0]), VornaVkStarted);
    EXPECT_EQ(mappings.size(), 1u);
    EXPECT_EQ(boundTo[lastRead.buffer], mappings.back());
    finish(kSubmissions);
    ASSERT_EQ(frameApi.collect(done, 4, 0), 1u);

    // Taken back with a copy in flight: it never reaches the client's memory.
    memset(pool, 0, slot);
    // A read into slot 0, then the memory is taken back while its copy is still in flight.
    ASSERT_EQ(present(true, false, 0, 4, pool), VornaVkStarted);
    frameApi.forget();
    // The write goes to the memory the buffer was bound to; after forget() that is no longer the
    // client's pages, so slot 0 stays zeroed.
    gpuWritesLastRead(0x77);
    EXPECT_EQ(std::count(pool, pool + frame, 0x77), 0) << "a copy landed in memory taken back";
    EXPECT_EQ(imported.size(), 1u) << "the import went while a copy was landing in it";
    finish(kSubmissions);
    // Only after the copy has finished does releaseOldImports() let the import go; collect() then
    // hands nothing over, since the frame went with the lent memory.
    releaseOldImports(*device);
    EXPECT_TRUE(imported.empty()) << "the import outlived its last copy";
    EXPECT_EQ(frameApi.collect(done, 4, 0), 0u);
    munmap(pool, 3 * slot);
}

}  // namespace
