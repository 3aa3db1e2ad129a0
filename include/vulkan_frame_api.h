/* What the Vulkan layer offers the capture client, and the preload layer for the mark: the one
 * contract between libvorna-vulkan.so and those two. Each finds the layer already loaded (dlopen
 * of its soname with RTLD_NOLOAD) and asks vornaVulkanFrameApi() for this record. Everything here
 * runs inside the core's calls, under the preload layer's one lock, on the thread that presents
 * or on the one that stops a recording. The record only grows at its end: `size` says how far a
 * caller may read. */
#ifndef VORNA_VULKAN_FRAME_API_H
#define VORNA_VULKAN_FRAME_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNA_VULKAN_SONAME "libvorna-vulkan.so"
#define VORNA_VULKAN_FRAME_API_VERSION 2u

/* How the pixels the layer leaves in a destination lie: the swapchain's own, copied as they are
 * (the numbers are wire::PixelFormat's). */
enum {
    VornaVkBgra8 = 1,   /* 4 bytes: B G R A */
    VornaVkRgba8 = 2,   /* 4 bytes: R G B A */
    VornaVkRgb10A2 = 3, /* a 32-bit word: R in bits 0-9, G 10-19, B 20-29 (A2B10G10R10) */
    VornaVkBgr10A2 = 4, /* B in bits 0-9, R in 20-29 (A2R10G10B10) */
    VornaVkRgba16f = 5  /* 8 bytes: R G B A half floats (R16G16B16A16_SFLOAT) */
};

/* What read() did. */
enum {
    VornaVkStarted = 0,    /* the copy is recorded; collect() hands the frame over later */
    VornaVkBusy = 1,       /* every copy buffer is in flight: this frame is dropped */
    VornaVkUnsupported = 2 /* this swapchain can't be read; *reason says why */
};

typedef struct VornaVkDone {
    uint32_t tag;        /* as passed to read() */
    uint32_t format;     /* VornaVkBgra8 ... VornaVkRgba16f; rows are top-down */
    uint32_t ok;         /* 0: the copy was lost (device lost, swapchain gone); the destination is untouched */
    uint32_t colorSpace; /* what the values mean: a wire::ColorSpace, from the swapchain's VkColorSpaceKHR */
} VornaVkDone;

/* A rectangle of the image being presented, from its top-left corner, rows down. */
typedef struct VornaVkRect {
    int32_t x, y;
    uint32_t width, height;
} VornaVkRect;

typedef struct VornaVkFrameApi {
    uint32_t version; /* VORNA_VULKAN_FRAME_API_VERSION */
    uint32_t size;    /* sizeof(VornaVkFrameApi) */
    /* Nonzero on a thread inside vkQueuePresentKHR whose frame the layer is handing to the core. */
    int (*presenting)(void);
    /* Records a copy of the width x height area whose lower-left corner is (x, y) in the image being
     * presented, into `destination` (width * height * pixelBytes bytes, rows top-down, each pixel as
     * the swapchain holds it). Nothing waits for the GPU. Parts of the area outside the image come
     * out black. A swapchain whose pixels are wider than pixelBytes is unsupported. */
    int (*read)(uint32_t x, uint32_t y, uint32_t width, uint32_t height, void *destination, uint32_t pixelBytes,
                uint32_t tag, const char **reason);
    /* Hands over up to `capacity` copies whose fences have signalled, their pixels now in their
     * destinations. `waitMs` > 0 lets it wait that long for the ones in flight, except inside a present. */
    uint32_t (*collect)(VornaVkDone *done, uint32_t capacity, uint32_t waitMs);
    /* Drops every copy in flight, and the memory lent with lend(): no copy is handed over again, and
     * no destination written again (a copy still in flight into lent memory lands in pages of the
     * layer's own by then). */
    void (*forget)(void);
    /* The size of the image being presented; 0 outside a present. */
    int (*presentedSize)(uint32_t *width, uint32_t *height);
    /* Fills `count` rectangles of the image being presented with `rgba` (each channel 0 or 1),
     * after any copy read() recorded of it, in the same submission: the program's picture shows
     * them, the recording never does. Nothing is drawn on a swapchain made without TRANSFER_DST. */
    void (*mark)(const VornaVkRect *rects, uint32_t count, const float *rgba);
    /* The format (VornaVk*, 0 for one the layer does not record), the bytes of one of its pixels,
     * and the colour space of the image being presented; 0 outside a present. */
    int (*presentedFormat)(uint32_t *format, uint32_t *pixelBytes, uint32_t *colorSpace);
    /* The destinations read() is given lie in the `bytes` of the file `fd` that the caller maps
     * at `base`. Where the device can write into host memory, the layer maps the file itself and
     * has the copy land in a destination directly, with no copy of its own on the CPU; its own
     * mapping lasts while a copy may still be written, so the caller may close and unmap its own
     * once it called forget(). The layer keeps a duplicate of `fd` until forget() or the next
     * lend(). Nothing is required of it: a destination outside the lent memory, or a device
     * that can't, is copied through a buffer of the layer's as before. */
    void (*lend)(int fd, uint64_t bytes, void *base);
} VornaVkFrameApi;

#define VORNA_VULKAN_FRAME_API_ENTRY "vornaVulkanFrameApi"
typedef const VornaVkFrameApi *(*VornaVulkanFrameApiFunction)(void);

#ifdef __cplusplus
static_assert(sizeof(VornaVkDone) == 16, "VornaVkDone layout");
static_assert(offsetof(VornaVkFrameApi, presenting) == 8, "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, read) == 8 + sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, collect) == 8 + 2 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, forget) == 8 + 3 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, presentedSize) == 8 + 4 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, mark) == 8 + 5 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, presentedFormat) == 8 + 6 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkFrameApi, lend) == 8 + 7 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(sizeof(VornaVkFrameApi) == 8 + 8 * sizeof(void *), "VornaVkFrameApi layout");
static_assert(offsetof(VornaVkDone, colorSpace) == 12, "VornaVkDone layout");
static_assert(sizeof(VornaVkRect) == 16, "VornaVkRect layout");
#endif

#ifdef __cplusplus
}
#endif

#endif
