#include "sinks/ring_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::unique_ptr<RingDisk> RingDisk::open(const std::string &folder, std::string *error, Writer writer) {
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
    return std::unique_ptr<RingDisk>(new RingDisk(fd, std::move(writer)));
}

RingDisk::~RingDisk() {
    close(fd_);
}

int RingDisk::write(uint64_t at, const uint8_t *data, size_t size, uint64_t *written) {
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const void *from = data + done;
        const off_t where = off_t(at + done);
        const ssize_t n = writer_ ? writer_(fd_, from, size - done, where) : pwrite(fd_, from, size - done, where);
        if (n < 0 && errno == EINTR) continue;
        // A short write means the next one fails with the reason; what was written is ignored,
        // as the next append writes over it.
        if (n <= 0) {
            error = n == 0 ? ENOSPC : errno;
            break;
        }
        done += size_t(n);
    }
    *written = done;
    return error;
}

int RingDisk::append(const uint8_t *data, size_t size, uint64_t *offset) {
    // The newer lap ends where the older one's oldest byte held lies.
    if (twoLaps_ && end_ + size > held_ - oldLapStart_) return EFBIG;
    uint64_t written = 0;
    int error = write(end_, data, size, &written);
    if (error == EFBIG && !twoLaps_ && held_ >= lapStart_ && size <= held_ - lapStart_) {
        twoLaps_ = true;
        oldLapStart_ = lapStart_;
        oldLapEnd_ = end_ + written;
        lapStart_ += end_;
        end_ = 0;
        error = write(0, data, size, &written);
    }
    if (error != 0) return error;
    *offset = lapStart_ + end_;
    end_ += size;
    return 0;
}

bool RingDisk::punch(uint64_t from, uint64_t to) {
    from = (from + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    if (to <= from) return true;
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from)) == 0;
}

void RingDisk::release(uint64_t offset, bool tight) {
    held_ = offset;
    if (twoLaps_ && offset >= lapStart_) {
        // Nothing in the older lap is wanted: what it wrote past the newer lap's end goes.
        const uint64_t fileEnd = (oldLapEnd_ + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
        punch(std::max(released_, end_), fileEnd);
        twoLaps_ = false;
        released_ = 0;
    }
    const uint64_t unit = tight ? kBlockBytes : kChunkBytes;
    const uint64_t upTo = place(offset) / unit * unit;
    if (upTo <= released_) return;
    // In the older lap, the newer one's bytes lie before end_.
    if (!punch(twoLaps_ ? std::max(released_, end_) : released_, upTo)) return;
    released_ = upTo;
}

uint64_t RingDisk::place(uint64_t offset) const {
    return twoLaps_ && offset < lapStart_ ? offset - oldLapStart_ : offset - lapStart_;
}

bool RingDisk::read(uint64_t place, uint8_t *data, size_t size) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd_, data + done, size - done, off_t(place + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

void RingDisk::restart() {
    // Nothing in the file is wanted: one that cannot be cut is written over from 0 all the same.
    if (ftruncate(fd_, 0) != 0) punch(0, std::max(end_, oldLapEnd_));
    lapStart_ = end_ = oldLapStart_ = oldLapEnd_ = held_ = released_ = 0;
    twoLaps_ = false;
}

}  // namespace server
