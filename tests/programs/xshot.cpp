// vorna-xshot WINDOW: the window's picture as the X server shows it now (XGetImage), written to
// stdout as a binary PPM. The end-to-end suite looks for Vorna's mark in it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: vorna-xshot WINDOW\nWrites the window's picture to stdout as a binary PPM.\n", stderr);
        return 2;
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fputs("vorna-xshot: cannot open display\n", stderr);
        return 1;
    }
    // Base 0 accepts the id in decimal or with a 0x prefix, as X tools print it.
    const Window window = std::strtoul(argv[1], nullptr, 0);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, window, &a)) {
        std::fprintf(stderr, "vorna-xshot: no window %s\n", argv[1]);
        return 1;
    }
    // Reads the whole window from its origin, all planes, one pixel value per position.
    XImage *image = XGetImage(dpy, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) {
        std::fputs("vorna-xshot: XGetImage failed\n", stderr);
        return 1;
    }
    // Binary PPM header: width, height, then 255 as the largest value of each channel.
    std::printf("P6\n%d %d\n255\n", a.width, a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Each channel is masked and shifted down by its mask's trailing zeros: with a red
            // mask of 0xff0000, pixel 0x123456 gives red 0x12, green 0x34 and blue 0x56.
            const unsigned char rgb[3] = {
                static_cast<unsigned char>((p & image->red_mask) >> __builtin_ctzl(image->red_mask)),
                static_cast<unsigned char>((p & image->green_mask) >> __builtin_ctzl(image->green_mask)),
                static_cast<unsigned char>((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask))};
            std::fwrite(rgb, 1, 3, stdout);
        }
    XDestroyImage(image);
    XCloseDisplay(dpy);
    return 0;
}
