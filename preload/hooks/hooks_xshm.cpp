// libXext's XShmPutImage, and the door that tells the capture client about it (shm_picture.h).
//
// Mesa's software GL shows a window's frame by putting its back buffer, a shared memory segment,
// with XShmPutImage from inside glXSwapBuffers. The put is noted for the calling thread, the one
// whose next capture will want it, and handed on unchanged. Nothing here reads the pixels: the
// segment may be freed before the next frame, so the client attaches it itself.
#include "hook_export.h"
#include "real_functions.h"
#include "shm_picture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace {

// initial-exec: this library is always loaded with the program (LD_PRELOAD), so its TLS is in
// the static block and a look-up never calls into the loader.
__thread VornaShmPicture lastPut __attribute__((tls_model("initial-exec")));
__thread bool havePut __attribute__((tls_model("initial-exec")));

}  // namespace

extern "C" {

VORNA_HOOK Bool XShmPutImage(Display *display, Drawable drawable, GC gc, XImage *image, int srcX, int srcY, int dstX,
                             int dstY, unsigned int width, unsigned int height, Bool sendEvent) {
    auto put =
        reinterpret_cast<Bool (*)(Display *, Drawable, GC, XImage *, int, int, int, int, unsigned int, unsigned int,
                                  Bool)>(realFunctionOrSay(Real::XShmPutImage, "the program's picture is not shown"));
    if (!put) return False;
    const auto *segment = image ? reinterpret_cast<const XShmSegmentInfo *>(image->obdata) : nullptr;
    if (segment && image->data && srcX >= 0 && srcY >= 0) {
        lastPut = VornaShmPicture{uint64_t(drawable),
                                  segment->shmid,
                                  uint32_t(image->data - segment->shmaddr) +
                                      uint32_t(srcY) * uint32_t(image->bytes_per_line) +
                                      uint32_t(srcX) * uint32_t(image->bits_per_pixel / 8),
                                  uint32_t(image->bytes_per_line),
                                  width,
                                  height,
                                  dstX,
                                  dstY,
                                  uint32_t(image->bits_per_pixel),
                                  uint32_t(image->depth),
                                  image->byte_order == LSBFirst ? 1u : 0u,
                                  uint32_t(image->red_mask),
                                  uint32_t(image->green_mask),
                                  uint32_t(image->blue_mask),
                                  0};
        havePut = true;
    }
    return put(display, drawable, gc, image, srcX, srcY, dstX, dstY, width, height, sendEvent);
}

VORNA_HOOK int vornaShmPicture(VornaShmPicture *picture) {
    if (!picture || !havePut) return 0;
    *picture = lastPut;
    return 1;
}

}  // extern "C"
