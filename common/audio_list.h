// AUDIO's list of sound tracks: "program + app:Discord, desktop" is two tracks, the first the
// program's sound and Discord's mixed, the second the desktop's. Entries: program, desktop,
// app:NAME, device:NAME, or none alone. Read in the program (the settings) and in the server
// (the Start record carries the list as text), so libc only.
#ifndef VORNA_AUDIO_LIST_H
#define VORNA_AUDIO_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

namespace audio {

constexpr uint32_t kMaxTracks = wire::kMaxSoundTracks;
constexpr size_t kListSize = wire::kAudioListSize;

enum class Kind : uint32_t { Program, Desktop, App, Device };

enum class Fault : uint32_t {
    Unknown,    // not an entry AUDIO takes
    EmptyName,  // app: or device: with no name
    NoneInList  // none beside other entries
};

struct Walker {
    void *context;
    // Each good entry, in order; `track` counts from 0 among the tracks kept. `name` is `length`
    // characters, not terminated (empty for program and desktop).
    void (*entry)(void *context, uint32_t track, Kind kind, const char *name, size_t length);
    // Each entry left out, as written (`length` characters, blanks around it cut off). May be null.
    void (*bad)(void *context, const char *text, size_t length, Fault fault);
};

struct Walked {
    uint32_t tracks;   // kept: the first kMaxTracks with a good entry
    uint32_t leftOut;  // tracks with a good entry past those
    uint32_t bad;      // entries left out
    bool none;         // the list is "none"
};

Walked walkList(const char *text, const Walker &walker);

// The list as its good entries make it, "program+app:Discord,desktop", in `out`; "none" when
// there are none and the list said so, "" when it had no good entry at all.
Walked normalList(const char *text, char *out, size_t size);

}  // namespace audio

#endif
