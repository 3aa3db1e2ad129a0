/*
 * Default sink that refuses every frame, so the reader frees the slot, and ignores drops.
 */
#include "frame_sink.h"

namespace mivo {

bool FrameSink::deliver(uint32_t, wire::PixelFormat, wire::ColorSpace, wire::Orientation, int64_t) {
    return false;
}
void FrameSink::dropped() {}

}  // namespace mivo
