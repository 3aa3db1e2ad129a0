// Where the readers (GL, Vulkan) hand their finished frames.
#pragma once

#include <stdint.h>

#include "wire.h"

namespace mivo {

// Where finished frames go. (No pure virtuals: the client is built without the C++ runtime,
// which is where __cxa_pure_virtual lives.)
class FrameSink {
public:
    // The slot holds a frame of `format` in colour space `space` whose rows run as `rows` says
    // (bottom-up as GL reads them, top-down from Vulkan). False when it was not taken; the reader
    // then frees the slot.
    virtual bool deliver(uint32_t slot, wire::PixelFormat format, wire::ColorSpace space, wire::Orientation rows,
                         int64_t timeNs);
    // A frame was due but could not be taken.
    virtual void dropped();

protected:
    ~FrameSink() = default;
};

}  // namespace mivo
