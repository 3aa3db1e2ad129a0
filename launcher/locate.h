// Where the launcher's libraries are.
#ifndef VORNA_LAUNCHER_LOCATE_H
#define VORNA_LAUNCHER_LOCATE_H

#include <string>

namespace vorna {

// The running executable, from /proc/self/exe; empty when it cannot be read.
std::string executablePath();

// The library folder that belongs to `executable`: the same relative place in the build tree
// and in an installed tree (bin/vorna next to lib/x86_64-linux-gnu/vorna/).
std::string libraryDirectory(const std::string &executable);

// The LD_PRELOAD entry for the layer in `libraries`: PREFIX/$LIB/vorna/libvorna-preload.so, so
// that the loader of each process picks the copy of its own class (lib/i386-linux-gnu/vorna/
// for a 32-bit one). The plain path when `libraries` is not in such a tree.
std::string preloadEntry(const std::string &libraries);

// PREFIX/share for libraries in PREFIX/lib/TRIPLET/vorna, where the Vulkan layer's manifest lies
// under vulkan/implicit_layer.d/; empty when `libraries` is not in such a tree.
std::string dataDirectory(const std::string &libraries);

}  // namespace vorna

#endif
