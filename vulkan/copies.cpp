// Copies of presented images: a small ring per device of host-visible buffers, the submissions
// that fill them (a command buffer, fence and semaphore each), and the calls the capture client
// makes (vulkan_frame_api.h). read() records a copy inside the present, into the command buffer
// the mark goes into too, and the layer submits it once the core had the present's frames;
// collect() looks at fences later and copies landed pixels into the client's slot; nothing here
// waits for the GPU in a present. Where the device imports host memory and the client lent its
// slots, the copy lands in the slot itself and collect() has nothing to copy.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "log_line.h"
#include "tables.h"

namespace vorna_vk {
namespace {

constexpr uint32_t kEarlyCapacity = 16;
constexpr uint32_t kMaxWaits = 32;

std::atomic<bool> submitSaid{false};
// Some device holds an import of a lending that is over: presents look in to free it.
std::atomic<bool> oldImportsHeld{false};
uint64_t submitSequence = 0;
VornaVkDone early[kEarlyCapacity];
uint32_t earlyCount = 0;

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

void freeImport(Device &d, Import &i) {
    if (i.buffer) d.DestroyBuffer(d.handle, i.buffer, nullptr);
    if (i.memory) d.FreeMemory(d.handle, i.memory, nullptr);
    if (i.mapped) munmap(i.mapped, i.bytes);
    i = Import{};
}

// The imports of lendings that are over: freed when no copy lands in them any more, else their
// pages swapped for anonymous ones in the same place, so that the copies still in flight land
// in those and the caller's memory is let go. (A device that pinned the pages at the import
// writes into the old pages instead, which live until the memory is freed.)
void retireImports(Device &d) {
    for (Import &i : d.imports) {
        if (!i.serial || i.serial == lending.serial) continue;
        if (!i.users) {
            freeImport(d, i);
        } else if (!i.detached) {
            if (mmap(i.mapped, i.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED)
                i.detached = true;
            oldImportsHeld.store(true, std::memory_order_relaxed);
        }
    }
}

// The lent memory, mapped by us and imported into `d`; false leaves what was made for freeImport().
bool makeImport(Device &d, Import &i) {
    if (lending.bytes % d.hostAlignment) return false;
    void *pages = mmap(nullptr, lending.bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, lending.fd, 0);
    if (pages == MAP_FAILED) return false;
    i.mapped = static_cast<uint8_t *>(pages);
    i.bytes = lending.bytes;
    if (uintptr_t(pages) % d.hostAlignment) return false;
    auto pointer = typed<VkMemoryHostPointerPropertiesEXT>(VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT);
    if (d.GetMemoryHostPointerPropertiesEXT(d.handle, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pages,
                                            &pointer) != VK_SUCCESS)
        return false;
    auto external = typed<VkExternalMemoryBufferCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    auto info = typed<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.pNext = &external;
    info.size = i.bytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (d.CreateBuffer(d.handle, &info, nullptr, &i.buffer) != VK_SUCCESS) {
        i.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs;
    d.GetBufferMemoryRequirements(d.handle, i.buffer, &needs);
    // Coherent: the client reads the pixels through its own mapping, with nothing to invalidate.
    const int32_t type = memoryType(d.memory, needs.memoryTypeBits & pointer.memoryTypeBits,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type < 0 || needs.size > i.bytes) return false;
    auto import = typed<VkImportMemoryHostPointerInfoEXT>(VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = pages;
    auto allocate = typed<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.pNext = &import;
    allocate.allocationSize = i.bytes;
    allocate.memoryTypeIndex = uint32_t(type);
    if (d.AllocateMemory(d.handle, &allocate, nullptr, &i.memory) != VK_SUCCESS) {
        i.memory = VK_NULL_HANDLE;
        return false;
    }
    return d.BindBufferMemory(d.handle, i.buffer, i.memory, 0) == VK_SUCCESS;
}

// The import `length` bytes at `destination` can be copied into, made at its first use; null
// where they are not in lent memory or the device can't import it.
Import *importFor(Device &d, const uint8_t *destination, uint64_t length) {
    if (!d.hostAlignment || lending.fd < 0 || destination < lending.base || length > lending.bytes ||
        uint64_t(destination - lending.base) > lending.bytes - length)
        return nullptr;
    Import *spare = nullptr;
    for (Import &i : d.imports) {
        if (i.serial == lending.serial) return i.failed ? nullptr : &i;
        if (!i.serial && !spare) spare = &i;
    }
    // Both are taken while copies still land in the one before: through buffers until they have.
    if (!spare) return nullptr;
    if (!makeImport(d, *spare)) {
        freeImport(d, *spare);
        spare->failed = true;
    }
    spare->serial = lending.serial;
    return spare->failed ? nullptr : spare;
}

}  // namespace

void freeCopies(Device &d) {
    for (Import &i : d.imports) freeImport(d, i);
    for (Copy &c : d.copies) {
        freeBuffer(d, c);
        c = Copy{};
    }
    for (Submission &s : d.submissions) {
        if (s.fence) d.DestroyFence(d.handle, s.fence, nullptr);
        if (s.semaphore) d.DestroySemaphore(d.handle, s.semaphore, nullptr);
        s = Submission{};
    }
    if (d.pool) d.DestroyCommandPool(d.handle, d.pool, nullptr);
    d.pool = VK_NULL_HANDLE;
}

bool anyWork(const Device &d) {
    for (const Submission &s : d.submissions)
        if (s.state == Submission::Recording || s.state == Submission::Pending) return true;
    return false;
}

namespace {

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

// The command pool, made at the first present that needs work on `family`.
bool readyPool(Device &d, uint32_t family) {
    if (d.pool && d.poolFamily == family) return true;
    if (d.pool) {
        if (anyWork(d)) return false;
        freeCopies(d);
    }
    auto poolInfo = typed<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family;
    if (d.CreateCommandPool(d.handle, &poolInfo, nullptr, &d.pool) != VK_SUCCESS) return false;
    d.poolFamily = family;
    return true;
}

bool makeSubmission(Device &d, Submission &s) {
    auto allocate = typed<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = d.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    auto fence = typed<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    auto semaphore = typed<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // A command buffer we make ourselves bypasses the loader's trampoline, so its dispatch
    // pointer is ours to fill in.
    if (d.AllocateCommandBuffers(d.handle, &allocate, &s.commands) == VK_SUCCESS &&
        (!d.setLoaderData || d.setLoaderData(d.handle, s.commands) == VK_SUCCESS) &&
        d.CreateFence(d.handle, &fence, nullptr, &s.fence) == VK_SUCCESS &&
        d.CreateSemaphore(d.handle, &semaphore, nullptr, &s.semaphore) == VK_SUCCESS) {
        s.state = Submission::Free;
        return true;
    }
    if (s.commands) d.FreeCommandBuffers(d.handle, d.pool, 1, &s.commands);
    if (s.fence) d.DestroyFence(d.handle, s.fence, nullptr);
    s = Submission{};
    return false;
}

// Hands the pixels of a filled copy to its destination.
void deliver(Device &d, Copy &c) {
    if (!c.coherent) {
        auto range = typed<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        range.memory = c.memory;
        range.size = VK_WHOLE_SIZE;
        d.InvalidateMappedMemoryRanges(d.handle, 1, &range);
    }
    const Clip &clip = c.clip;
    auto *out = static_cast<uint8_t *>(c.destination);
    const size_t bytes = c.format.bytes, row = size_t(c.areaWidth) * bytes;
    if (clip.width != c.areaWidth || clip.height != c.areaHeight) memset(out, 0, row * c.areaHeight);
    const auto *in = static_cast<const uint8_t *>(c.mapped);
    for (uint32_t y = 0; y < clip.height; ++y)
        memcpy(out + (clip.offsetY + y) * row + clip.offsetX * bytes, in + size_t(y) * clip.width * bytes,
               clip.width * bytes);
}

// Retires every submission whose fence has signalled (and, with `waitNs`, those that signal
// within it), oldest first, moving the frames they read into `done`; copies nobody wants any
// more are freed on the way.
uint32_t settle(Device &d, VornaVkDone *done, uint32_t capacity, uint64_t waitNs) {
    uint32_t count = 0;
    for (;;) {
        Submission *oldest = nullptr;
        for (Submission &s : d.submissions)
            if (s.state == Submission::Pending && (!oldest || s.sequence < oldest->sequence)) oldest = &s;
        if (!oldest || (oldest->copy && oldest->copy->destination && count == capacity)) return count;
        VkResult status = d.lost ? VK_ERROR_DEVICE_LOST : d.GetFenceStatus(d.handle, oldest->fence);
        if (status == VK_NOT_READY && waitNs) status = d.WaitForFences(d.handle, 1, &oldest->fence, VK_TRUE, waitNs);
        if (status == VK_NOT_READY || status == VK_TIMEOUT) return count;
        oldest->state = Submission::Free;
        if (status == VK_ERROR_DEVICE_LOST) markLost(&d, "vkQueuePresentKHR");
        Copy *c = oldest->copy;
        oldest->copy = nullptr;
        if (!c) continue;
        c->taken = false;
        Import *into = c->into;
        c->into = nullptr;
        if (into) --into->users;
        if (!c->destination) continue;
        // A copy that landed in pages swapped out from under it brought nothing.
        const bool ok = status == VK_SUCCESS && !(into && into->detached);
        if (ok && !into) deliver(d, *c);
        done[count++] = VornaVkDone{c->tag, c->format.tag, ok ? 1u : 0u, c->colorSpace};
        c->destination = nullptr;
    }
}

// Frames settled outside collect(): handed over at its next call.
void keep(const VornaVkDone &done) {
    if (earlyCount < kEarlyCapacity) early[earlyCount++] = done;
}

// Retires the submissions that have signalled, outside collect(): their frames are kept for it.
void settleAndKeep(Device &d) {
    VornaVkDone settled[kCopies];
    const uint32_t count = settle(d, settled, kCopies, 0);
    for (uint32_t i = 0; i < count; ++i) keep(settled[i]);
}

}  // namespace

void finishCopies(Device &d) {
    VkFence fences[kSubmissions];
    uint32_t pending = 0;
    for (const Submission &s : d.submissions)
        if (s.state == Submission::Pending) fences[pending++] = s.fence;
    if (pending && !d.lost) d.WaitForFences(d.handle, pending, fences, VK_TRUE, 1000000000ull);
    settleAndKeep(d);
    for (Submission &s : d.submissions)
        if (s.state == Submission::Pending && s.copy && s.copy->destination) keep(VornaVkDone{s.copy->tag, 0, 0, 0});
    for (Copy &c : d.copies) c.destination = nullptr;
}

Submission *presentWork(Device &d, Presenting &p) {
    if (p.work) return p.work;
    if (p.info->waitSemaphoreCount > kMaxWaits || p.family >= d.familyCount ||
        !(d.familyFlags[p.family] & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT)) ||
        !readyPool(d, p.family))
        return nullptr;
    settleAndKeep(d);
    // The free submission used longest ago, and not one of the last two: see Submission. A new
    // one when none is.
    Submission *s = nullptr, *unmade = nullptr;
    for (Submission &candidate : d.submissions) {
        if (candidate.state == Submission::Unmade && !unmade) unmade = &candidate;
        if (candidate.state == Submission::Free && candidate.sequence + 2 <= submitSequence &&
            (!s || candidate.sequence < s->sequence))
            s = &candidate;
    }
    if (!s && unmade && makeSubmission(d, *unmade)) s = unmade;
    if (!s) return nullptr;
    auto begin = typed<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    d.ResetCommandBuffer(s->commands, 0);
    if (d.BeginCommandBuffer(s->commands, &begin) != VK_SUCCESS) return nullptr;
    // Taken until it is submitted: another thread's present must not record into it meanwhile.
    s->state = Submission::Recording;
    s->copy = nullptr;
    s->marked = false;
    p.work = s;
    return s;
}

void submitPresentWork() {
    Presenting &p = presenting;
    Submission *s = p.work;
    if (!s) return;
    p.work = nullptr;
    Locked locked;
    Device &d = *p.device;
    VkResult submitted = d.EndCommandBuffer(s->commands);
    if (submitted == VK_SUCCESS) {
        VkPipelineStageFlags stages[kMaxWaits];
        for (uint32_t i = 0; i < p.info->waitSemaphoreCount; ++i) stages[i] = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        auto submit = typed<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.waitSemaphoreCount = p.info->waitSemaphoreCount;
        submit.pWaitSemaphores = p.info->pWaitSemaphores;
        submit.pWaitDstStageMask = stages;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &s->commands;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &s->semaphore;
        d.ResetFences(d.handle, 1, &s->fence);
        submitted = d.QueueSubmit(p.queue, 1, &submit, s->fence);
    }
    if (submitted != VK_SUCCESS) {
        if (submitted == VK_ERROR_DEVICE_LOST)
            markLost(&d, "vkQueuePresentKHR");
        else
            reportOnce(submitSaid,
                       "vkQueuePresentKHR(): Vorna's copy of the frame could not be submitted (VkResult %d)\n",
                       int(submitted));
        // The client hears of a copy it was promised as lost.
        if (Copy *c = s->copy) {
            if (c->destination) keep(VornaVkDone{c->tag, c->format.tag, 0, c->colorSpace});
            c->destination = nullptr;
            c->taken = false;
            if (c->into) --c->into->users;
            c->into = nullptr;
        }
        s->copy = nullptr;
        s->state = Submission::Free;
        return;
    }
    s->state = Submission::Pending;
    s->sequence = ++submitSequence;
    p.signalled = s->semaphore;
}

void releaseOldImports(Device &d) {
    if (!oldImportsHeld.load(std::memory_order_relaxed)) return;
    Locked locked;
    settleAndKeep(d);
    retireImports(d);
    bool held = false;
    devices.each([&held](const Device &other) {
        for (const Import &i : other.imports) held |= i.serial && i.serial != lending.serial;
    });
    oldImportsHeld.store(held, std::memory_order_relaxed);
}

namespace {

// ---------------------------------------------------------------------------------------------
// What the capture client calls.

int apiPresenting() {
    return presenting.active;
}

int apiRead(uint32_t x, uint32_t y, uint32_t width, uint32_t height, void *destination, uint32_t pixelBytes,
            uint32_t tag, const char **reason) {
    Presenting &p = presenting;
    if (!p.active) {
        *reason = "the frame was asked for outside a Vulkan present";
        return VornaVkUnsupported;
    }
    if (p.work && p.work->copy) return VornaVkBusy;
    Locked locked;
    Device &d = *p.device;
    Swapchain &sc = *p.swapchain;
    if (d.lost) {
        *reason = "the Vulkan device was lost";
        return VornaVkUnsupported;
    }
    if (!sc.copyable) {
        *reason = "the swapchain's images can't be copied (they were made without TRANSFER_SRC usage)";
        return VornaVkUnsupported;
    }
    const FormatInfo format = formatInfo(sc.format);
    if (!format.tag) {
        static char text[128];
        snprintf(text, sizeof text, "the swapchain's pixel format (VkFormat %d) is not one Vorna records",
                 int(sc.format));
        *reason = text;
        return VornaVkUnsupported;
    }
    if (format.bytes > pixelBytes) {
        *reason = "the program's swapchain changed to 8-byte pixels during the recording; stop and record again";
        return VornaVkUnsupported;
    }
    if (p.family >= d.familyCount ||
        !(d.familyFlags[p.family] & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT))) {
        *reason = "the program presents on a queue that can't copy images";
        return VornaVkUnsupported;
    }
    if (p.info->waitSemaphoreCount > kMaxWaits) {
        *reason = "the present waits on more semaphores than Vorna can pass on";
        return VornaVkUnsupported;
    }
    if (p.image >= sc.imageCount) return VornaVkBusy;
    Clip clip;
    if (!clipArea(x, y, width, height, sc.extent, &clip)) return VornaVkBusy;
    Submission *s = presentWork(d, p);
    if (!s) return VornaVkBusy;
    Copy *c = nullptr;
    for (Copy &candidate : d.copies)
        if (!candidate.taken) c = &candidate;
    if (!c) return VornaVkBusy;
    const VkDeviceSize size = VkDeviceSize(clip.width) * clip.height * format.bytes;
    const uint64_t areaBytes = uint64_t(width) * height * format.bytes;
    auto *out = static_cast<uint8_t *>(destination);
    Import *into = importFor(d, out, areaBytes);
    if (!into && c->size < size) {
        freeBuffer(d, *c);
        if (!makeBuffer(d, *c, size)) return VornaVkBusy;
    }

    VkImage image = sc.images[p.image];
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto toCopy = typed<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    toCopy.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    toCopy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    toCopy.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    toCopy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    toCopy.srcQueueFamilyIndex = toCopy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toCopy.image = image;
    toCopy.subresourceRange = range;
    d.CmdPipelineBarrier(s->commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &toCopy);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {int32_t(clip.x), int32_t(clip.y), 0};
    region.imageExtent = {clip.width, clip.height, 1};
    VkBuffer buffer = c->buffer;
    if (into) {
        // Straight into the destination's rows; what the image does not cover is blacked now, before
        // the submission, which makes these writes visible to the device.
        buffer = into->buffer;
        region.bufferOffset =
            VkDeviceSize(out - lending.base) + (VkDeviceSize(clip.offsetY) * width + clip.offsetX) * format.bytes;
        region.bufferRowLength = width;
        if (clip.width != width || clip.height != height) memset(out, 0, areaBytes);
    }
    d.CmdCopyImageToBuffer(s->commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    VkImageMemoryBarrier back = toCopy;
    back.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    back.dstAccessMask = 0;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    auto toHost = typed<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = buffer;
    toHost.size = VK_WHOLE_SIZE;
    d.CmdPipelineBarrier(s->commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 1, &toHost,
                         1, &back);
    c->taken = true;
    s->copy = c;
    c->destination = destination;
    c->tag = tag;
    c->areaWidth = width;
    c->areaHeight = height;
    c->clip = clip;
    c->format = format;
    c->colorSpace = colorSpaceOf(sc.colorSpace);
    c->into = into;
    if (into) ++into->users;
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
    devices.each([&](Device &d) {
        if (d.handle && d.pool) count += settle(d, done + count, capacity - count, waitNs);
    });
    return count;
}

// A new lending, or none (fd -1): the imports of the one before are retired.
void lendUnlocked(int fd, uint64_t bytes, void *base) {
    if (lending.fd >= 0) close(lending.fd);
    const uint64_t serial = lending.serial + 1;
    lending = Lending{};
    lending.serial = serial;
    if (fd >= 0 && base && bytes) {
        lending.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        lending.base = static_cast<uint8_t *>(base);
        lending.bytes = bytes;
    }
    devices.each([](Device &d) {
        if (d.handle) retireImports(d);
    });
}

void apiLend(int fd, uint64_t bytes, void *base) {
    Locked locked;
    lendUnlocked(fd, bytes, base);
}

void apiForget() {
    Locked locked;
    earlyCount = 0;
    devices.each([](Device &d) {
        for (Copy &c : d.copies) c.destination = nullptr;
    });
    lendUnlocked(-1, 0, nullptr);
}

}  // namespace

const VornaVkFrameApi frameApi = {VORNA_VULKAN_FRAME_API_VERSION,
                                  sizeof(VornaVkFrameApi),
                                  apiPresenting,
                                  apiRead,
                                  apiCollect,
                                  apiForget,
                                  apiPresentedSize,
                                  apiMark,
                                  apiPresentedFormat,
                                  apiLend};

}  // namespace vorna_vk
