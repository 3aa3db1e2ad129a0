// The frame slots, in one block of shared memory that the recording server maps as well: the GL
// read writes a frame straight into a slot, a message names the slot, and the server's answer
// hands it back. Only the program's thread inside the client's calls touches the busy marks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

namespace mivo {

class FramePool {
public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;

    // Room for frames of `frameBytes`: up to six slots, fewer for huge frames so the pool stays
    // under about 300 MB. False and the cause in `error` when the memory cannot be had.
    bool create(uint64_t frameBytes, char *error, size_t errorSize);

    int fd() const { return fd_; }
    uint32_t count() const { return count_; }
    uint64_t slotBytes() const { return slotBytes_; }
    uint64_t bytes() const { return count_ * slotBytes_; }
    uint8_t *pixels(uint32_t slot) const { return base_ + slot * slotBytes_; }

    // A free slot, now marked busy; -1 when every slot is out.
    int acquire();
    // The slot may be written again. Slots out of range, or not out, are ignored.
    void release(uint32_t slot);
    bool busy(uint32_t slot) const { return slot < count_ && busy_[slot]; }

private:
    int fd_ = -1;
    uint8_t *base_ = nullptr;
    uint64_t slotBytes_ = 0;
    uint32_t count_ = 0;
    bool busy_[wire::kMaxSlots] = {};
};

}  // namespace mivo
