// Composing LD_PRELOAD.
#ifndef VORNA_LAUNCHER_PRELOAD_LIST_H
#define VORNA_LAUNCHER_PRELOAD_LIST_H

#include <string>

namespace vorna {

// The value LD_PRELOAD must have for `preload` to be loaded once: `current` (null when unset)
// unchanged if it already names `preload`, else `current` with every other copy of a library of
// the same file name dropped and `preload` appended after a colon.
std::string withPreload(const char *current, const std::string &preload);

// The value XDG_DATA_DIRS must have for the Vulkan loader to look for implicit layers in
// `directory` (PREFIX/share): `current` with `directory` first, or the default the loader assumes
// when it is unset or empty (/usr/local/share:/usr/share) with `directory` first. Unchanged when
// `directory` is already listed.
std::string withDataDirectory(const char *current, const std::string &directory);

}  // namespace vorna

#endif
