// Whether the program's swaps reach our hooks at all.
#ifndef VORNA_PRELOAD_SWAP_ORDER_H
#define VORNA_PRELOAD_SWAP_ORDER_H

#include "real_functions.h"

// Says once, when the program uses GLX or EGL, that another library's swap comes before ours.
// Cheap after the question is settled; gives up after a bounded number of calls in a process
// that never loads GL.
void noticeSwapTakenBefore();

// Says once, at the first swap `next` that belongs to another library than GL's own (an overlay
// preloaded after ours), that OVERLAYS = include cannot be met: that library draws after our copy.
void noticeOverlayBelow(Real swap, void *next);

#endif
