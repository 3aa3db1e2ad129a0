// The file a recording is written to, as FFmpeg's I/O layer sees it: plain write/seek on a
// descriptor we own, so that every failure keeps its errno and a removed file can be noticed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace server {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Takes over `fd`, the empty file resolveOutput created as `path`; it is closed with the
    // sink, or at once when refused. False and the cause in *error when it is not an empty
    // regular file, or `path` no longer names it.
    bool adopt(int fd, const std::string &path, std::string *error);
    bool write(const uint8_t *data, size_t size);
    // lseek(2), plus FFmpeg's AVSEEK_SIZE; -1 on failure.
    int64_t seek(int64_t offset, int whence);
    // True once the file has lost its last name: on Linux writes to it go on succeeding, and the
    // data would vanish when we close it.
    bool removed();
    // The file's size now; -1 when it cannot be told.
    int64_t size();
    // Cuts the file back to `size` bytes and goes on writing there.
    bool truncate(int64_t size);
    // Removes the file, only when `path` still names it (the same device and inode): a file
    // renamed meanwhile stays, and whatever took its name is never touched.
    bool removeIfStillNamed();

    int lastErrno() const { return lastErrno_; }
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    int lastErrno_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string path_;
};

}  // namespace server
