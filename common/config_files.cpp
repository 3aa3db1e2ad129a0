#include "config_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "environment.h"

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

void walkFiles(Walk *walk, const char *program, VisitFile visit, void *context) {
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
    if (profile != nullptr && home != nullptr) {
        snprintf(walk->path, sizeof walk->path, "%s/.vorna/profiles/%s", home, profile);
        visit(context, FileKind::Profile, walk->path);
    }
}

bool readFile(Walk *walk, const char *path, TakeSetting take, void *context) {
    // "e": the descriptor must not leak into a program the host's other threads start meanwhile.
    FILE *file = fopen(path, "re");
    if (file == nullptr) return false;
    while (fgets(walk->line, sizeof walk->line, file) != nullptr) takeLine(walk->line, take, context);
    fclose(file);
    return true;
}

}  // namespace config
