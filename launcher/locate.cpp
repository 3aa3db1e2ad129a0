/*
 * Finds the launcher's own files from where its executable lies. executablePath reads
 * /proc/self/exe, and libraryDirectory applies VORNA_LIBDIR_FROM_BINDIR to that path's folder.
 * preloadEntry and dataDirectory recognise an installed PREFIX/VORNA_ARCH_LIBDIR/vorna tree to
 * build the preload path and the share folder.
 */
#include "locate.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace vorna {

std::string executablePath() {
    char path[PATH_MAX];
    // readlink does not add a terminator, so the returned length bounds the string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

std::string libraryDirectory(const std::string &executable) {
    std::string::size_type slash = executable.rfind('/');
    std::string directory = slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
    const char *relative = VORNA_LIBDIR_FROM_BINDIR;
    // Each leading "../" drops one last component: "/usr/bin" with "../lib/T/vorna" becomes
    // "/usr", then "/usr/lib/T/vorna".
    while (strncmp(relative, "../", 3) == 0 && directory.rfind('/') != std::string::npos) {
        directory.erase(directory.rfind('/'));
        relative += 3;
    }
    directory += '/';
    directory += relative;
    char resolved[PATH_MAX];
    // When realpath fails, for instance because the folder does not exist, the joined path is
    // returned unresolved.
    if (realpath(directory.c_str(), resolved)) return resolved;
    return directory;
}

namespace {

// PREFIX when `libraries` is PREFIX/lib/TRIPLET/vorna, else empty.
std::string prefixOf(const std::string &libraries) {
    const std::string own = "/" VORNA_ARCH_LIBDIR "/vorna";
    // The strict size test leaves a nonempty prefix: "/usr/lib/T/vorna" gives "/usr", while
    // "/lib/T/vorna" itself gives empty.
    if (libraries.size() > own.size() && libraries.compare(libraries.size() - own.size(), own.size(), own) == 0)
        return libraries.substr(0, libraries.size() - own.size());
    return std::string();
}

}  // namespace

std::string preloadEntry(const std::string &libraries) {
    const std::string prefix = prefixOf(libraries);
    if (!prefix.empty()) return prefix + "/$LIB/vorna/libvorna-preload.so";
    return libraries + "/libvorna-preload.so";
}

std::string dataDirectory(const std::string &libraries) {
    const std::string prefix = prefixOf(libraries);
    return prefix.empty() ? prefix : prefix + "/share";
}

}  // namespace vorna
