// The configuration files as everyone reads them: the core for its six keys, the reader of the
// extra keys, and `vorna config`. One list of files in one order, one line syntax, one rule for
// the program's name. Plain C++ on libc alone, no allocation beyond fdopen's: it goes into the
// program, and the core hands it buffers of its own.
#ifndef VORNA_COMMON_CONFIG_FILES_H
#define VORNA_COMMON_CONFIG_FILES_H

#include <stddef.h>

namespace config {

constexpr size_t kPathSize = 4096;
constexpr size_t kLineSize = 4096;
constexpr size_t kProgramNameSize = 4096;
// No settings file comes near it; /proc or a file that grows without end does.
constexpr size_t kMaxFileSize = 1 << 20;

// The buffers of one walk, the caller's: the core keeps its own in static storage.
struct Walk {
    char path[kPathSize];
    char line[kLineSize];
};

enum class FileKind { System, User, Program, Profile };

// The short name a program's file is named after: the last path element of `invoked`, cut at
// its last dot ("/usr/bin/python3.11" gives "python3", "./.hidden" and "odd/folder/" nothing).
void programNameOf(const char *invoked, char *out, size_t size);
// The same of this process's argv[0], as /proc/self/cmdline holds it; empty when unreadable.
void readProgramName(char *out, size_t size);

typedef void (*VisitFile)(void *context, FileKind kind, const char *path);
typedef void (*TakeSetting)(void *context, const char *key, const char *value);

// Who says what is wrong with a file: the readers of the core's keys (the core, the Wayland
// side). Every library that goes into a program holds its own copy of this walker, so the readers
// of the same files for other keys keep quiet, or each copy would say it once more.
enum class Faults { Said, Quiet };

// Calls `visit` with each file that applies, in the order they are read, later ones winning:
// /usr/local/etc/vorna/conf; with HOME, ~/.vorna/conf and ~/.vorna/programs/PROGRAM (also for
// an empty name: the core reads that path, a folder, and finds no lines); with VORNA set too,
// ~/.vorna/profiles/$VORNA. HOME is looked up afresh for every path, as the core always did.
// A path too long for the buffer is cut. A VORNA holding a '/' names no profile: it is left out
// with a WARN.
void walkFiles(Walk *walk, const char *program, VisitFile visit, void *context, Faults faults = Faults::Said);

// Reads `path` line by line: for a line KEY = value (blanks around the key, "KEY=value" as
// well) calls `take` with the key and all that follows the first '=', line end included. A line
// without '=', with nothing before it, or with nothing after it is skipped. Of a line longer than
// the buffer only its first kLineSize - 1 bytes are taken, the rest dropped with a WARN. Only a
// regular file is read (anything else but a folder gets a WARN), and of it the first
// kMaxFileSize bytes (a WARN when there is more; the line they cut is dropped). False when the
// file is not read. Each WARN is said once in a process (by each copy of the walker).
bool readFile(Walk *walk, const char *path, TakeSetting take, void *context, Faults faults = Faults::Said);

}  // namespace config

#endif
