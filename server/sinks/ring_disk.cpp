#include "sinks/ring_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "base/log.h"

namespace server {
namespace {

// A folder made when missing and then checked: ours, and closed to everyone else.
bool ownFolder(const std::string &path, std::string *error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make the folder " + printable(path) + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *error = "cannot look at " + printable(path) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        *error = printable(path) + " is not a folder of this user's own";
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        *error = "cannot close " + printable(path) + " to other users: " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string RingDisk::folder() {
    const char *cache = getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/vorna";
    const char *home = getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.cache/vorna";
}

std::unique_ptr<RingDisk> RingDisk::open(const std::string &folder, std::string *error) {
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = folder.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + printable(parent) + ": " + strerror(errno);
            return nullptr;
        }
    }
    if (!ownFolder(folder, error)) return nullptr;
    // O_TMPFILE makes a file that never had a name; file systems without it (and kernels that
    // answer EISDIR for the unknown flag) get a named one, unlinked before it holds a byte.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = folder + "/replay-XXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
        *error = "cannot make a file in " + printable(folder) + ": " + strerror(errno);
        return nullptr;
    }
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kChunkBytes) != 0) {
        *error = "the file system of " + printable(folder) + " cannot free part of a file (" + strerror(errno) + ")";
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<RingDisk>(new RingDisk(fd));
}

RingDisk::~RingDisk() {
    close(fd_);
}

int RingDisk::append(const uint8_t *data, size_t size, uint64_t *offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd_, data + done, size - done, off_t(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        // A short write means the next one fails with the reason; what was written is ignored,
        // as the next append writes over it.
        if (n <= 0) return n == 0 ? ENOSPC : errno;
        done += size_t(n);
    }
    *offset = end_;
    end_ += size;
    return 0;
}

void RingDisk::release(uint64_t offset, bool tight) {
    const uint64_t unit = tight ? kBlockBytes : kChunkBytes;
    const uint64_t upTo = offset / unit * unit;
    if (upTo <= released_) return;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(released_), off_t(upTo - released_)) == 0)
        released_ = upTo;
}

bool RingDisk::read(uint64_t offset, uint8_t *data, size_t size) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd_, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void RingDisk::restart() {
    if (ftruncate(fd_, 0) != 0) return;
    end_ = released_ = 0;
}

}  // namespace server
