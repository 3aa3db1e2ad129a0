// The dynamic loader splits LD_PRELOAD at colons and blanks alike. A second copy of our layer
// (another build, another install) would hook every call twice and run two cores, so an entry
// with our file name that is not our file is dropped rather than kept next to ours.
//
// Ours goes first: the first library that defines glXSwapBuffers is the one the program calls,
// and an overlay's swap (MangoHud's) calls the driver's function itself, never the next
// library's; after it, our hook would never run.
#include "preload_list.h"

#include "wire.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

namespace vorna {
namespace {

std::string fileName(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const std::string &a, const std::string &b) {
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<std::string> entries(const std::string &list) {
    std::vector<std::string> result;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find_first_of(": ", start);
        if (end == std::string::npos) end = list.size();
        if (end > start) result.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

bool mustComeFirst(const std::string &entry) {
    const std::string name = fileName(entry);
    for (const char *runtime :
         {"libasan.so", "libtsan.so", "libhwasan.so", "libclang_rt.asan", "libclang_rt.tsan", "libclang_rt.hwasan"})
        if (name.compare(0, strlen(runtime), runtime) == 0) return true;
    return false;
}

}  // namespace

std::string withPreload(const char *current, const std::string &preload) {
    if (!current || !*current) return preload;
    const std::string name = fileName(preload);
    std::string first, rest;
    for (const std::string &entry : entries(current)) {
        if (sameFile(entry, preload) || fileName(entry) == name) continue;
        std::string &list = mustComeFirst(entry) ? first : rest;
        list += entry;
        list += ':';
    }
    std::string result = first + preload;
    if (!rest.empty()) result += ':' + rest.substr(0, rest.size() - 1);
    return result;
}

std::string withDataDirectory(const char *current, const std::string &directory, bool first) {
    const std::string value = current && *current ? current : "/usr/local/share:/usr/share";
    std::string::size_type start = 0;
    while (start <= value.size()) {
        std::string::size_type end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        std::string entry = value.substr(start, end - start);
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        if (entry == directory) return std::string();
        start = end + 1;
    }
    // The loader stacks implicit layers in the order it finds their manifests, the first found
    // nearest the program: first, our layer copies the picture before another overlay's layer
    // draws on it. Another tree's manifest may name the same layer (a package's in /usr/share
    // beside a build tree): Debian 12's loader (1.3.239) takes the copy it finds last, and it
    // searches a folder listed twice only where it first appears.
    return first ? directory + ':' + value : value + ':' + directory;
}

std::string withSoundId(const char *current, long pid) {
    const std::string was = current ? current : "";
    if (was.find(std::string(wire::kSoundIdProperty) + "=") != std::string::npos) return was;
    return (was.empty() ? "" : was + " ") + wire::kSoundIdProperty + "=" + std::to_string(pid);
}

}  // namespace vorna
