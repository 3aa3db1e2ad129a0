// Composing LD_PRELOAD.
#ifndef VORNA_LAUNCHER_PRELOAD_LIST_H
#define VORNA_LAUNCHER_PRELOAD_LIST_H

#include <string>

namespace vorna {

// The value LD_PRELOAD must have for `preload` to be loaded once and ahead of every other
// library: `preload`, then the entries of `current` (null when unset) joined by colons, without
// `preload` itself and without other copies of a library of the same file name.
std::string withPreload(const char *current, const std::string &preload);

// The value XDG_DATA_DIRS must have for the Vulkan loader to take the layer's manifest from
// `directory` (PREFIX/share): `current`, or the loader's default when it is unset or empty
// (/usr/local/share:/usr/share), with `directory` first (ahead of other overlays' layers, for
// OVERLAYS = exclude) or last (below them, for include). Empty when the loader already looks
// there (an installed /usr/share, or `directory` listed), so the program keeps XDG_DATA_DIRS as
// it was, unset included, and the order the user chose.
std::string withDataDirectory(const char *current, const std::string &directory, bool first);

// The value PULSE_PROP must have for every sound stream of the program to carry
// wire::kSoundIdProperty = `pid` (libpulse adds these client properties to each stream):
// `current` (null when unset) with it appended, or unchanged when it carries one already (a
// `vorna run` inside another's: the outer one's tree holds the inner's).
std::string withSoundId(const char *current, long pid);

}  // namespace vorna

#endif
