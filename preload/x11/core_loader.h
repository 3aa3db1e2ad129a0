// Loading libvorna.so into the program, privately, at the first frame.
#ifndef VORNA_PRELOAD_CORE_LOADER_H
#define VORNA_PRELOAD_CORE_LOADER_H

#include <vorna.h>

#include "mivo.h"

struct CoreEntries {
    void (*event)(Display *display, XEvent *event);
    void (*capture)(Display *display, Drawable drawable);
    Settings *settings;
    void (*log)(uint64_t level, const char *format, ...);
    // These three may be missing (null): the replay buffer is off then. The capture client's
    // calls are found through the core, whose dependency it is: the buffer is a client of the
    // layer's own.
    MivoClient *(*clientCreate)(const CaptureParams *params);
    int (*clientCapture)(MivoClient *client, uint32_t x, uint32_t y);
    // Whether the core's start made a recording client; missing in a client older than this
    // layer, when every start counts as made.
    int (*clientRecording)();
};

// Loads the core that sits next to this library and resolves its entries. Null on failure,
// which is reported once. Called once, under the core lock.
const CoreEntries *loadCore();

#endif
