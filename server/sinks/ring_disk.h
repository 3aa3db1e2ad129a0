// The file a replay buffer on disk (REPLAY_STORAGE = disk) keeps its packets' bytes in: unlinked
// from the moment it is opened, so nothing is left behind however the server ends. Packets are
// appended at ever-growing offsets and the oldest part is punched out as the ring trims, so the
// blocks in use follow what the ring holds (plus at most one chunk), whatever the file's length
// says. At a file-size limit (EFBIG) the file starts again at offset 0, in the part already
// punched out before the oldest packet held, so the limit bounds the ring instead of emptying
// it. The ring sink keeps the index (offset, size, times, flags) in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace server {

class RingDisk {
public:
    // Punched out in whole chunks: fewer calls, and the file system frees whole blocks.
    static constexpr uint64_t kChunkBytes = uint64_t(1) << 20;
    static constexpr uint64_t kBlockBytes = 4096;

    // How the bytes reach the file: pwrite, or a stand-in that plays a full disk.
    using Writer = std::function<ssize_t(int fd, const void *data, size_t size, off_t offset)>;

    // The folder the files go in: $XDG_CACHE_HOME/vorna or ~/.cache/vorna.
    static std::string folder();

    // A new file in `folder` (made 0700 when missing; refused unless it is a folder of this
    // user's own that no one else may enter). Null and the cause in *error, also when the file
    // system cannot punch holes (then the disk use could not be bounded).
    static std::unique_ptr<RingDisk> open(const std::string &folder, std::string *error, Writer writer = {});
    ~RingDisk();
    RingDisk(const RingDisk &) = delete;
    RingDisk &operator=(const RingDisk &) = delete;

    // Appends `size` bytes; their offset in *offset. Offsets only grow, whether the bytes went
    // to the file's end or to its start again. 0, or the errno of the write that failed (ENOSPC,
    // EFBIG...), after which nothing was appended. EFBIG also when the file is at its size limit
    // and the room before the oldest byte held is too small.
    int append(const uint8_t *data, size_t size, uint64_t *offset);
    // Nothing before `offset` is read again: every whole chunk there is freed (with `tight`, on
    // a full disk, every whole block), and the file may start again at 0 when there is room.
    void release(uint64_t offset, bool tight = false);
    // Where in the file the bytes appended at `offset` lie, for read. Stays true while nothing
    // at or after `offset` is released.
    uint64_t place(uint64_t offset) const;
    // Reads back what append wrote, at its place. False on a read error. Any thread.
    bool read(uint64_t place, uint8_t *data, size_t size) const;
    // Starts again at offset 0; only when nothing the file holds is wanted any more.
    void restart();

private:
    RingDisk(int fd, Writer writer) : fd_(fd), writer_(std::move(writer)) {}
    int write(uint64_t at, const uint8_t *data, size_t size, uint64_t *written);
    bool punch(uint64_t from, uint64_t to);

    int fd_;
    Writer writer_;
    // The file's start went round: packets at offsets from lapStart_ on lie at their offset less
    // lapStart_; those before it, in the older lap, at their offset less oldLapStart_.
    uint64_t lapStart_ = 0;
    uint64_t end_ = 0;  // in the file: where the next packet goes
    bool twoLaps_ = false;
    uint64_t oldLapStart_ = 0;
    uint64_t oldLapEnd_ = 0;  // in the file: how far the older lap wrote
    uint64_t held_ = 0;       // the offset of the oldest byte still wanted
    uint64_t released_ = 0;   // in the file, in the lap of held_: everything before it is punched out
};

}  // namespace server
