#include "frame_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mivo {
namespace {

constexpr uint64_t kMaxPoolBytes = uint64_t(300) << 20;
constexpr uint32_t kSlots = 6;

}  // namespace

FramePool::~FramePool() {
    if (base_) munmap(base_, count_ * slotBytes_);
    if (fd_ >= 0) close(fd_);
}

bool FramePool::create(uint64_t frameBytes, char *error, size_t errorSize) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    slotBytes_ = (frameBytes + page - 1) / page * page;
    // A few frames in flight between us and the server, one more that its idle-time encoder may
    // keep while it is starved in the middle of converting, and one of grace for catching up.
    uint64_t count = kMaxPoolBytes / slotBytes_;
    count_ = uint32_t(count > kSlots ? kSlots : count < 1 ? 1 : count);
    const uint64_t bytes = count_ * slotBytes_;

    // Sealed against shrinking: the server reads these pages, and a pool cut short under it would
    // be a SIGBUS there, not here.
    fd_ = memfd_create("vorna-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0 || ftruncate(fd_, off_t(bytes)) != 0 ||
        fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        snprintf(error, errorSize, "no shared memory for %u frames of %llu bytes (%s)", count_,
                 static_cast<unsigned long long>(frameBytes), strerror(errno));
        return false;
    }
    // Faulted in here, all at once. Touched a page at a time by the first copy, 8 MB took 22 ms
    // in a virtual machine and stalled the first frames of every recording; MAP_POPULATE maps
    // the same in 2.5 ms.
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (pages == MAP_FAILED) {
        snprintf(error, errorSize, "cannot map %llu bytes of shared memory (%s)",
                 static_cast<unsigned long long>(bytes), strerror(errno));
        return false;
    }
    base_ = static_cast<uint8_t *>(pages);
    return true;
}

int FramePool::acquire() {
    for (uint32_t i = 0; i < count_; ++i)
        if (!busy_[i]) {
            busy_[i] = true;
            return int(i);
        }
    return -1;
}

void FramePool::release(uint32_t slot) {
    if (slot < count_) busy_[slot] = false;
}

}  // namespace mivo
