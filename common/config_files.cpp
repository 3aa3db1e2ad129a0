#include "config_files.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "environment.h"
#include "log_line.h"

namespace config {
namespace {

// Longer than any key, so a longer word is cut to a length no key has.
constexpr size_t kKeySize = 32;

void takeLine(const char *line, TakeSetting take, void *context) {
    const char *equals = strchr(line, '=');
    if (equals == nullptr) return;
    char key[kKeySize];
    if (sscanf(line, " %31[^=\f\n\r\t\v ]", key) != 1) return;
    const char *value = equals + 1;
    if (value[0] == '\0' || value[0] == '\n') return;
    take(context, key, value);
}

// The core and the Wayland side read the same files again at every start: each fault of a file
// is said once by this copy of the walker. A full list only means saying it again.
std::atomic<uint64_t> said[64];

uint64_t faultKey(const char *path, uint64_t what) {
    uint64_t hash = 14695981039346656037ull ^ what;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c; ++c)
        hash = (hash ^ *c) * 1099511628211ull;
    return hash ? hash : 1;
}

bool saidBefore(uint64_t key) {
    for (std::atomic<uint64_t> &slot : said) {
        uint64_t held = slot.load(std::memory_order_relaxed);
        if (held == key) return true;
        if (held == 0 && slot.compare_exchange_strong(held, key)) return false;
        if (held == key) return true;
    }
    return false;
}

// One WARN line, formatted in `line` (the caller is done with what it held).
__attribute__((format(printf, 4, 5))) void warnOnce(char *line, uint64_t key, const char *format, ...) {
    if (saidBefore(key)) return;
    va_list args;
    va_start(args, format);
    size_t length = vformatLogLine(line, kLineSize, LogWarn, true, format, args);
    va_end(args);
    writeLogLine(line, length);
}

enum Fault : uint64_t { BadProfile = 1, NotAFile, TooLarge, LongLine };

// The file at `path` when it is a regular one, read from its start; a folder (the program's
// file of a nameless program) holds no lines and is passed over without a word. A FIFO would block
// open(2) and a device can give bytes without end: neither is opened to be read.
FILE *openSettings(char *line, const char *path, Faults faults) {
    struct stat before;
    if (stat(path, &before) != 0 || S_ISDIR(before.st_mode)) return nullptr;
    if (!S_ISREG(before.st_mode)) {
        if (faults == Faults::Said)
            warnOnce(line, faultKey(path, NotAFile), "'%s' is not a regular file, so no settings are read from it\n",
                     path);
        return nullptr;
    }
    // O_NONBLOCK: the path may have become a FIFO since stat. O_CLOEXEC: the descriptor must not
    // leak into a program the host's other threads start meanwhile.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "re");
    if (file == nullptr) close(fd);
    return file;
}

// The last path element, cut at its last dot, in place.
void shortenToProgramName(char *name) {
    char *slash = strrchr(name, '/');
    if (slash != nullptr) memmove(name, slash + 1, strlen(slash + 1) + 1);
    char *dot = strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

}  // namespace

void programNameOf(const char *invoked, char *out, size_t size) {
    if (size == 0) return;
    snprintf(out, size, "%s", invoked);
    shortenToProgramName(out);
}

void readProgramName(char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t filled = 0;
    while (filled < size - 1) {
        ssize_t got = read(fd, out + filled, size - 1 - filled);
        if (got <= 0) break;
        filled += size_t(got);
    }
    close(fd);
    out[filled] = '\0';
    // cmdline holds every argument, each ending in NUL: the string functions see argv[0] alone.
    shortenToProgramName(out);
}

void walkFiles(Walk *walk, const char *program, VisitFile visit, void *context, Faults faults) {
    snprintf(walk->path, sizeof walk->path, "%s", "/usr/local/etc/vorna/conf");
    visit(context, FileKind::System, walk->path);
    const char *home = getenv("HOME");
    if (home != nullptr) {
        snprintf(walk->path, sizeof walk->path, "%s/.vorna/conf", home);
        visit(context, FileKind::User, walk->path);
    }
    home = getenv("HOME");
    if (home != nullptr) {
        snprintf(walk->path, sizeof walk->path, "%s/.vorna/programs/%s", home, program);
        visit(context, FileKind::Program, walk->path);
    }
    const char *profile = getenv(VORNA_ENV_PROFILE);
    home = getenv("HOME");
    if (profile != nullptr && strchr(profile, '/') != nullptr) {
        if (faults == Faults::Said)
            warnOnce(walk->line, faultKey(profile, BadProfile),
                     "VORNA=%s is no profile name (it names a file in ~/.vorna/profiles/), so no profile is read\n",
                     profile);
    } else if (profile != nullptr && home != nullptr) {
        snprintf(walk->path, sizeof walk->path, "%s/.vorna/profiles/%s", home, profile);
        visit(context, FileKind::Profile, walk->path);
    }
}

bool readFile(Walk *walk, const char *path, TakeSetting take, void *context, Faults faults) {
    FILE *file = openSettings(walk->line, path, faults);
    if (file == nullptr) return false;
    size_t bytes = 0;
    size_t length = 0;
    unsigned lineNumber = 1;
    unsigned firstLong = 0;
    unsigned longLines = 0;
    bool cut = false;  // the line grew past the buffer: the rest of it is dropped
    bool tooLarge = false;
    for (;;) {
        int c = getc_unlocked(file);
        if (c == EOF) break;
        if (++bytes > kMaxFileSize) {
            // A line that the limit cuts is no line: "FPS = 25" could be taken as "FPS = 2".
            tooLarge = true;
            length = 0;
            break;
        }
        if (!cut) {
            if (length < sizeof walk->line - 1) {
                walk->line[length++] = char(c);
            } else if (c != '\n') {
                cut = true;
                if (longLines++ == 0) firstLong = lineNumber;
            }
        }
        if (c != '\n') continue;
        if (length > 0) {
            walk->line[length] = '\0';
            takeLine(walk->line, take, context);
        }
        length = 0;
        cut = false;
        ++lineNumber;
    }
    if (length > 0) {
        walk->line[length] = '\0';
        takeLine(walk->line, take, context);
    }
    fclose(file);
    if (faults == Faults::Quiet) return true;
    if (longLines > 0) {
        char more[64] = "";
        if (longLines > 1) snprintf(more, sizeof more, "; %u more lines are cut the same way", longLines - 1);
        warnOnce(walk->line, faultKey(path, LongLine + (uint64_t(firstLong) << 8)),
                 "'%s' line %u is longer than %zu bytes: only its first %zu are read%s\n", path, firstLong,
                 sizeof walk->line - 1, sizeof walk->line - 1, more);
    }
    if (tooLarge)
        warnOnce(walk->line, faultKey(path, TooLarge),
                 "'%s' is larger than %zu KiB, more than a settings file needs: only its first %zu KiB are read\n",
                 path, kMaxFileSize / 1024, kMaxFileSize / 1024);
    return true;
}

}  // namespace config
