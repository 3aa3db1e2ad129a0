#include "sinks/output.h"

#include "base/log.h"
#include "stream_url.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

namespace server {
namespace {

constexpr const char *kExample = "file:///tmp/vorna.mivo";
// Numbered names tried before a random one: in a folder others can write to, another user can
// take every next number as fast as we try them; anywhere, counting on and on gets slow.
constexpr int kNumberedInShared = 8;
constexpr int kNumberedAlone = 10000;
// 64 random bits a try: running out of these means the file system itself refuses every name.
constexpr int kRandomTries = 1000;

Error refuse(const char *url, const std::string &why, ErrorKind kind = ErrorKind::Setting) {
    return {kind, "cannot record to '" + std::string(url) + "': " + why};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scheme as RFC 3986 spells it: a letter, then letters, digits, '+', '-', '.', then ':'.
std::string_view schemeOf(std::string_view url) {
    if (url.empty() || !isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (size_t i = 1; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':') return url.substr(0, i);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// "dir/name.ext" -> where the number goes: before the last dot of the last component, unless
// that dot starts the name (".hidden" has no extension).
size_t numberPosition(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) return path.size();
    return dot;
}

bool makeParents(const char *url, const std::string &path, Error *error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        // The folders hold recordings of the screen: the user's alone.
        if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            *error = refuse(url, "'" + printable(dir) + "' exists and is not a directory; choose another OUTPUT");
            return false;
        }
        *error = refuse(url,
                        "cannot create the directory '" + printable(dir) + "': " + strerror(errno) +
                            "; create it or choose another OUTPUT",
                        ErrorKind::System);
        return false;
    }
    return true;
}

// Whether a user other than us (or root) may write to the folder: it is theirs, or open to
// everyone, or to a group that is not ours.
bool othersWrite(const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return true;
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) && st.st_gid != getgid()) return true;
    return st.st_uid != getuid() && st.st_uid != 0;
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether another user may write to any folder above `path`: one who can rename a folder on the
// way can make the recording reachable, so it is made readable by us alone.
bool sharedAbove(const std::string &path) {
    for (std::string dir = folderOf(path);; dir = folderOf(dir)) {
        if (othersWrite(dir)) return true;
        if (dir == "/") return false;
    }
}

// "-" and 16 hex digits from the kernel's random numbers.
std::string randomPart() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits ^= uint64_t(now.tv_nsec) * 0x9e3779b97f4a7c15ull ^ uint64_t(getpid()) << 40;
    }
    char text[20];
    snprintf(text, sizeof text, "-%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

bool decodeFileUrl(const char *url, std::string *path, Error *error) {
    if (!url || !*url) {
        *error = {ErrorKind::Setting, std::string("no OUTPUT was given; set it to a file:// URL such as ") + kExample};
        return false;
    }
    std::string_view rest(url);
    std::string_view scheme = schemeOf(rest);
    if (scheme.empty()) {
        std::string hint = rest[0] == '/' ? std::string("file://") + url : std::string(kExample);
        *error = refuse(url, std::string("OUTPUT must be a file:// URL with an absolute path, such as ") + hint);
        return false;
    }
    if (streamurl::kindOf(url) != streamurl::Kind::NotAStream) {
        std::string shown(rest.size() + 16, '\0');
        streamurl::hideStreamKey(url, &shown[0], shown.size());
        shown.resize(strlen(shown.c_str()));
        *error = {ErrorKind::Setting, "cannot write a file to '" + printable(shown) +
                                          "': a stream takes no file; set OUTPUT to a file:// URL such as " + kExample +
                                          " and STREAM to the stream's URL"};
        return false;
    }
    if (!equalsNoCase(scheme, "file")) {
        *error = refuse(
            url, "the scheme '" + std::string(scheme) + "' is not supported; use a file:// URL such as " + kExample);
        return false;
    }
    rest.remove_prefix(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") {
        *error = refuse(url, std::string("a file URL starts with file:// and an absolute path, such as ") + kExample);
        return false;
    }
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsNoCase(host, "localhost")) {
        *error = refuse(url, "the file URL names the host '" + std::string(host) +
                                 "'; only local files are written, such as " + kExample);
        return false;
    }
    if (slash == std::string_view::npos) {
        *error = refuse(url, std::string("the URL has no path; give an absolute file path, such as ") + kExample);
        return false;
    }
    rest.remove_prefix(slash);

    std::string decoded;
    decoded.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        int low = high >= 0 ? hexValue(rest[i + 2]) : -1;
        if (low < 0) {
            *error =
                refuse(url, "'" + std::string(rest.substr(i, 3)) + "' is not a percent escape; write a '%' as %25");
            return false;
        }
        if (high == 0 && low == 0) {
            *error = refuse(url, "%00 cannot be part of a file name");
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (decoded.back() == '/') {
        *error = refuse(url, "the URL names a directory; add a file name, such as " + std::string(url) + "vorna.mivo");
        return false;
    }
    *path = std::move(decoded);
    return true;
}

OutputTarget::OutputTarget(OutputTarget &&other) noexcept
    : path(std::move(other.path)), fd(other.releaseFd()), container(other.container) {}

OutputTarget &OutputTarget::operator=(OutputTarget &&other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        path = std::move(other.path);
        fd = other.releaseFd();
        container = other.container;
    }
    return *this;
}

OutputTarget::~OutputTarget() {
    if (fd >= 0) close(fd);
}

int OutputTarget::releaseFd() {
    int handed = fd;
    fd = -1;
    return handed;
}

void releaseOutput(const std::string &path, dev_t device, ino_t inode) {
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_size == 0 && named.st_dev == device &&
        named.st_ino == inode)
        unlink(path.c_str());
}

Container containerForPath(const std::string &path) {
    size_t at = numberPosition(path);
    if (at < path.size() && equalsNoCase(std::string_view(path).substr(at), ".mp4")) return Container::FragmentedMp4;
    return Container::Matroska;
}

bool resolveOutput(const char *url, OutputTarget *target, Error *error) {
    std::string path;
    if (!decodeFileUrl(url, &path, error)) return false;

    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = refuse(url, "'" + printable(path) + "' is a directory; add a file name, such as " + printable(path) +
                                 "/vorna.mivo");
        return false;
    }
    if (!makeParents(url, path, error)) return false;
    const mode_t mode = sharedAbove(path) ? 0600 : 0666;
    const int numbered = othersWrite(folderOf(path)) ? kNumberedInShared : kNumberedAlone;

    // O_EXCL makes taking the name and creating the file one step, so two programs recording
    // into the same directory at once never write the same file; it also refuses a symbolic
    // link planted under the name. The descriptor is kept and written through, so the name
    // is never looked up again.
    size_t at = numberPosition(path);
    std::string candidate = path;
    int fd = -1;
    for (int tried = 1;; ++tried) {
        fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) break;
        if (errno != EEXIST) {
            *error = refuse(
                url, "cannot create '" + printable(candidate) + "': " + strerror(errno) + "; choose another OUTPUT",
                ErrorKind::System);
            return false;
        }
        if (tried >= numbered + kRandomTries) {
            *error = refuse(url,
                            "the file system refused " + std::to_string(kRandomTries) + " random names next to '" +
                                printable(path) + "' as taken; choose another OUTPUT",
                            ErrorKind::System);
            return false;
        }
        candidate =
            path.substr(0, at) + (tried < numbered ? "-" + std::to_string(tried + 1) : randomPart()) + path.substr(at);
    }
    if (target->fd >= 0) close(target->fd);
    target->fd = fd;
    target->path = std::move(candidate);
    target->container = containerForPath(target->path);
    return true;
}

}  // namespace server
