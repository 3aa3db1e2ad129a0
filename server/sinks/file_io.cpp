/*
 * Wraps a descriptor as the writable, seekable file that FFmpeg's I/O callbacks use. adopt must
 * succeed first. It checks that the descriptor is a new empty regular file still named by its
 * path, and records its device and inode. removeIfStillNamed compares those before unlinking, and
 * failed writes and seeks keep their errno in lastErrno_.
 */
#include "sinks/file_io.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
}

namespace server {

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
}

bool OutputFile::adopt(int fd, const std::string &path, std::string *error) {
    path_ = path;
    fd_ = fd;
    struct stat st {
    }, named{};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
        *error = "the file is not a new empty file, and is never overwritten";
    } else if (lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        // Removed or replaced (by a symbolic link, say) since it was created: a recording
        // nobody can find by its name is no recording.
        *error = "the file was removed or replaced since it was created";
    } else {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        return true;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
}

bool OutputFile::write(const uint8_t *data, size_t size) {
    while (size > 0) {
        // Partial writes move `data` forward and retry; EINTR retries without counting as a
        // failure.
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            lastErrno_ = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int64_t OutputFile::seek(int64_t offset, int whence) {
    // AVSEEK_SIZE asks for the size without moving the offset; fstat supplies it.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            lastErrno_ = errno;
            return -1;
        }
        return st.st_size;
    }
    // AVSEEK_FORCE is masked off, so lseek sees only the plain whence value.
    off_t at = lseek(fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (at < 0) lastErrno_ = errno;
    return at;
}

bool OutputFile::removed() {
    struct stat st {};
    // An st_nlink of zero means the open file has no name left.
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

int64_t OutputFile::size() {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

bool OutputFile::truncate(int64_t size) {
    // The offset moves to the new end as well, so the next write lands right after the kept bytes.
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0 || lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0)
        return false;
    return true;
}

bool OutputFile::removeIfStillNamed() {
    struct stat named {};
    // lstat looks at the name itself rather than what a symbolic link there points to.
    if (fd_ < 0 || lstat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_) return false;
    return unlink(path_.c_str()) == 0;
}

}  // namespace server
