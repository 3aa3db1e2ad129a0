// The area a recording keeps of a window: the window less INSETS (top, right, bottom, left),
// which the core and the replay buffer both measure. The insets fit when they leave no negative
// side; the sums are taken in 64 bits so that huge values cannot wrap into a small sum that fits.
// An area with a side of 0 fits, and holds nothing to record.
#ifndef VORNA_CAPTURE_INSET_AREA_H
#define VORNA_CAPTURE_INSET_AREA_H

#include <stdint.h>

inline bool insetArea(unsigned int width, unsigned int height, const uint32_t insets[4], uint32_t *areaWidth,
                      uint32_t *areaHeight) {
    if ((uint64_t)insets[0] + insets[2] > height || (uint64_t)insets[1] + insets[3] > width) return false;
    *areaWidth = width - (insets[1] + insets[3]);
    *areaHeight = height - (insets[0] + insets[2]);
    return true;
}

#endif
