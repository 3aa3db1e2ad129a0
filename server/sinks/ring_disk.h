// The file a replay buffer on disk (REPLAY_STORAGE = disk) keeps its packets' bytes in: unlinked
// from the moment it is opened, so nothing is left behind however the server ends. Packets are
// appended at ever-growing offsets and the oldest part is punched out as the ring trims, so the
// blocks in use follow what the ring holds (plus at most one chunk), whatever the file's length
// says. The ring sink keeps the index (offset, size, times, flags) in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace server {

class RingDisk {
public:
    // Punched out in whole chunks: fewer calls, and the file system frees whole blocks.
    static constexpr uint64_t kChunkBytes = uint64_t(1) << 20;
    static constexpr uint64_t kBlockBytes = 4096;

    // The folder the files go in: $XDG_CACHE_HOME/vorna or ~/.cache/vorna.
    static std::string folder();

    // A new file in `folder` (made 0700 when missing; refused unless it is a folder of this
    // user's own that no one else may enter). Null and the cause in *error, also when the file
    // system cannot punch holes (then the disk use could not be bounded).
    static std::unique_ptr<RingDisk> open(const std::string &folder, std::string *error);
    ~RingDisk();
    RingDisk(const RingDisk &) = delete;
    RingDisk &operator=(const RingDisk &) = delete;

    // Appends `size` bytes; their offset in *offset. 0, or the errno of the write that failed
    // (ENOSPC, EFBIG...), after which nothing was appended.
    int append(const uint8_t *data, size_t size, uint64_t *offset);
    // Frees every whole chunk before `offset` (with `tight`, on a full disk, every whole block):
    // nothing there is read again.
    void release(uint64_t offset, bool tight = false);
    // Reads back what append wrote. False on a read error.
    bool read(uint64_t offset, uint8_t *data, size_t size) const;
    // Starts again at offset 0; only when nothing the file holds is wanted any more.
    void restart();

private:
    explicit RingDisk(int fd) : fd_(fd) {}
    int fd_;
    uint64_t end_ = 0;       // where the next packet goes
    uint64_t released_ = 0;  // everything before it is punched out
};

}  // namespace server
