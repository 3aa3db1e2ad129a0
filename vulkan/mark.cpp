// The mark in a Vulkan frame: rectangles of the presented image filled from a small buffer of
// flat colour tiles (vkCmdCopyBufferToImage; vkCmdClearColorImage clears whole images only),
// recorded after the recording's copy into the same command buffer, so the copy never sees it.
// The image goes PRESENT_SRC -> TRANSFER_DST -> PRESENT_SRC around it, as the copy's does around
// its read; the swapchain needs TRANSFER_DST usage for that, added where the surface allows it.
#include <string.h>

#include "tables.h"

namespace vorna_vk {
namespace {

constexpr uint32_t kColours = 16;
// Room for pixels of up to 8 bytes (half floats); smaller ones leave the rest of a tile unused.
constexpr VkDeviceSize kTileBytes = VkDeviceSize(kMarkTile) * kMarkTile * 8;

// Colour `index` (bit 0 red, 1 green, 2 blue, 3 alpha) as the frame interface gives colours.
void colourOf(uint32_t index, float *rgba) {
    for (uint32_t i = 0; i < 4; ++i) rgba[i] = (index >> i) & 1 ? 1.0f : 0.0f;
}

uint32_t indexOf(const float *rgba) {
    uint32_t index = 0;
    for (uint32_t i = 0; i < 4; ++i) index |= (rgba[i] > 0.5f ? 1u : 0u) << i;
    return index;
}

bool makeTiles(Device &d) {
    MarkTiles &t = d.mark;
    auto info = typed<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = kTileBytes * kColours;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (d.CreateBuffer(d.handle, &info, nullptr, &t.buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements needs;
    d.GetBufferMemoryRequirements(d.handle, t.buffer, &needs);
    int32_t type = -1;
    for (uint32_t i = 0; i < d.memory.memoryTypeCount && type < 0; ++i)
        if ((needs.memoryTypeBits & (1u << i)) &&
            (d.memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
            type = int32_t(i);
    auto allocate = typed<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = uint32_t(type);
    if (type < 0 || d.AllocateMemory(d.handle, &allocate, nullptr, &t.memory) != VK_SUCCESS ||
        d.BindBufferMemory(d.handle, t.buffer, t.memory, 0) != VK_SUCCESS ||
        d.MapMemory(d.handle, t.memory, 0, VK_WHOLE_SIZE, 0, &t.mapped) != VK_SUCCESS) {
        freeMarkTiles(d);
        return false;
    }
    t.coherent = d.memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    t.format = VK_FORMAT_UNDEFINED;
    return true;
}

// The tiles in `format`. Written anew only while no mark of ours being recorded or in flight
// may read them.
bool readyTiles(Device &d, VkFormat format) {
    if (!d.mark.buffer && !makeTiles(d)) return false;
    if (d.mark.format == format) return true;
    // A submission whose fence has signalled is done with them, settled or not: presents that only
    // mark settle nothing, and would otherwise never see the tiles free again.
    for (const Submission &s : d.submissions)
        if (s.marked && (s.state == Submission::Recording ||
                         (s.state == Submission::Pending && d.GetFenceStatus(d.handle, s.fence) != VK_SUCCESS)))
            return false;
    for (uint32_t colour = 0; colour < kColours; ++colour) {
        float rgba[4];
        colourOf(colour, rgba);
        uint8_t pixel[8];
        const uint32_t bytes = markPixel(format, rgba, pixel);
        if (!bytes) return false;
        auto *tile = static_cast<uint8_t *>(d.mark.mapped) + colour * kTileBytes;
        for (uint32_t i = 0; i < kMarkTile * kMarkTile; ++i) memcpy(tile + i * bytes, pixel, bytes);
    }
    if (!d.mark.coherent) {
        auto range = typed<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        range.memory = d.mark.memory;
        range.size = VK_WHOLE_SIZE;
        d.FlushMappedMemoryRanges(d.handle, 1, &range);
    }
    d.mark.format = format;
    return true;
}

}  // namespace

void freeMarkTiles(Device &d) {
    MarkTiles &t = d.mark;
    if (t.mapped) d.UnmapMemory(d.handle, t.memory);
    if (t.buffer) d.DestroyBuffer(d.handle, t.buffer, nullptr);
    if (t.memory) d.FreeMemory(d.handle, t.memory, nullptr);
    t = MarkTiles{};
}

int apiPresentedSize(uint32_t *width, uint32_t *height) {
    const Presenting &p = presenting;
    if (!p.active || !p.swapchain) return 0;
    Locked locked;
    *width = p.swapchain->extent.width;
    *height = p.swapchain->extent.height;
    return 1;
}

int apiPresentedFormat(uint32_t *format, uint32_t *pixelBytes, uint32_t *colorSpace) {
    const Presenting &p = presenting;
    if (!p.active || !p.swapchain) return 0;
    Locked locked;
    const FormatInfo info = formatInfo(p.swapchain->format);
    *format = info.tag;
    *pixelBytes = info.bytes;
    *colorSpace = colorSpaceOf(p.swapchain->colorSpace);
    return 1;
}

void apiMark(const VornaVkRect *rects, uint32_t count, const float *rgba) {
    Presenting &p = presenting;
    if (!p.active || !p.swapchain || count == 0) return;
    Locked locked;
    Device &d = *p.device;
    const Swapchain &sc = *p.swapchain;
    if (d.lost || !sc.markable || p.image >= sc.imageCount) return;
    VkBufferImageCopy regions[8];
    uint32_t used = 0;
    const VkDeviceSize tile = kTileBytes * indexOf(rgba);
    for (uint32_t i = 0; i < count && used < 8; ++i) {
        const int64_t x0 = rects[i].x < 0 ? 0 : rects[i].x, y0 = rects[i].y < 0 ? 0 : rects[i].y;
        int64_t x1 = int64_t(rects[i].x) + rects[i].width, y1 = int64_t(rects[i].y) + rects[i].height;
        if (x1 > sc.extent.width) x1 = sc.extent.width;
        if (y1 > sc.extent.height) y1 = sc.extent.height;
        if (x1 <= x0 || y1 <= y0 || x1 - x0 > kMarkTile || y1 - y0 > kMarkTile) continue;
        VkBufferImageCopy &r = regions[used++];
        r = VkBufferImageCopy{};
        r.bufferOffset = tile;
        r.bufferRowLength = kMarkTile;
        r.bufferImageHeight = kMarkTile;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageOffset = {int32_t(x0), int32_t(y0), 0};
        r.imageExtent = {uint32_t(x1 - x0), uint32_t(y1 - y0), 1};
    }
    if (used == 0 || !readyTiles(d, sc.format)) return;
    Submission *s = presentWork(d, p);
    if (!s) return;
    s->marked = true;

    auto toFill = typed<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    toFill.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    toFill.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toFill.oldLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    toFill.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toFill.srcQueueFamilyIndex = toFill.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toFill.image = sc.images[p.image];
    toFill.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // After every earlier command, the recording's copy of this image among them.
    d.CmdPipelineBarrier(s->commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &toFill);
    d.CmdCopyBufferToImage(s->commands, d.mark.buffer, toFill.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, used,
                           regions);
    VkImageMemoryBarrier back = toFill;
    back.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    back.dstAccessMask = 0;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    back.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    d.CmdPipelineBarrier(s->commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &back);
}

}  // namespace vorna_vk
