/* The door from the capture client into the preload layer for a software renderer's picture.
 *
 * Mesa's software GL on an X11 display with MIT-SHM (llvmpipe, softpipe) draws each frame of a
 * window into a shared memory segment and shows it with XShmPutImage from inside the swap. The
 * segment is the back buffer itself, so at the next frame it holds what the program has just
 * drawn, top row first, in the X server's pixel format. The preload layer's XShmPutImage notes
 * each put of the calling thread; the client reads the frame straight from the segment after
 * checking that it holds what the GL would read, which spares the driver's per-pixel read-back.
 * libvorna-preload.so defines and exports the call; the client looks it up with dlsym. */
#ifndef VORNA_SHM_PICTURE_H
#define VORNA_SHM_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNA_SHM_PICTURE_ENTRY "vornaShmPicture"

/* One XShmPutImage as it was asked for. */
struct VornaShmPicture {
    uint64_t drawable; /* where it was put */
    int32_t shmid;     /* the segment holding the image */
    uint32_t offset;   /* of the put's first pixel (src_x, src_y) in the segment */
    uint32_t stride;   /* bytes from one row to the next */
    uint32_t width;    /* of the put, in pixels */
    uint32_t height;
    int32_t dstX; /* where the put lands in the drawable */
    int32_t dstY;
    uint32_t bitsPerPixel;
    uint32_t depth;
    uint32_t lsbFirst; /* 1: the image's byte order is LSBFirst */
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t reserved; /* 0; keeps the size a multiple of 8 on i386 too */
};

/* The calling thread's last XShmPutImage: 1 and *picture filled in, or 0 when it made none. */
int vornaShmPicture(struct VornaShmPicture *picture);

typedef int (*VornaShmPictureFunction)(struct VornaShmPicture *picture);

#ifdef __cplusplus
}

static_assert(sizeof(VornaShmPicture) == 64, "the door's record is the same in every build");
static_assert(offsetof(VornaShmPicture, shmid) == 8 && offsetof(VornaShmPicture, blueMask) == 56,
              "the door's record is the same in every build");
#endif

#endif
