#include "wayland_settings.h"

#include "c_locale.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Every setter parses its value as the core's does: leading blanks skipped, the rest of the line
// ignored, a value that matches nothing leaving the field as it was.
void setOutput(WaylandSettings *s, const char *value) { sscanf(value, "%1023s", s->output); }
void setHotkey(WaylandSettings *s, const char *value) { sscanf(value, "%32s", s->hotkey); }
void setFps(WaylandSettings *s, const char *value) {
    locale_t previous = enterCLocale();
    sscanf(value, "%lf", &s->fps);
    leaveCLocale(previous);
}
void setVerbose(WaylandSettings *s, const char *value) { sscanf(value, "%" SCNu64, &s->verbosity); }
void setInsets(WaylandSettings *s, const char *value) {
    sscanf(value, "%" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32, &s->insets[0], &s->insets[1], &s->insets[2],
           &s->insets[3]);
}
void setScale(WaylandSettings *s, const char *value) { sscanf(value, "%" SCNu32, &s->scale); }

struct Key {
    const char *name;
    void (*set)(WaylandSettings *, const char *);
    const char *defaultText;
};

const Key keys[] = {
    {"OUTPUT", setOutput, "file:///tmp/vorna.mivo"},
    {"HOTKEY", setHotkey, "F8"},
    {"FPS", setFps, "30.0"},
    {"VERBOSE", setVerbose, "5"},
    {"INSETS", setInsets, nullptr},
    {"SCALE", setScale, nullptr},
};

void mergeLine(WaylandSettings *s, const char *line) {
    const char *equals = strchr(line, '=');
    char key[10];
    if (!equals || sscanf(line, " %9[^=\f\n\r\t\v ]", key) != 1) return;
    const char *value = equals + 1;
    if (value[0] == '\0' || value[0] == '\n') return;
    for (const Key &k : keys)
        if (strcmp(k.name, key) == 0) k.set(s, value);
}

void mergeFile(WaylandSettings *s, const char *path) {
    waylandLog(*s, 4, "Merging configuration from '%s'\n", path);
    FILE *file = fopen(path, "re");
    if (!file) return;
    char line[4096];
    while (fgets(line, sizeof line, file)) mergeLine(s, line);
    fclose(file);
}

void programName(char *out, size_t size) {
    out[0] = '\0';
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t got = read(fd, out, size - 1);
    close(fd);
    out[got > 0 ? got : 0] = '\0';
    const char *slash = strrchr(out, '/');
    if (slash) memmove(out, slash + 1, strlen(slash + 1) + 1);
    char *dot = strrchr(out, '.');
    if (dot) *dot = '\0';
}

void completeOutputName(WaylandSettings *s, const char *program) {
    char *output = s->output;
    size_t length = strlen(output);
    if (strncmp(output, "file://", 7) != 0 || length == 0 || output[length - 1] != '/') return;
    size_t room = sizeof s->output - length;
    if (room <= strlen(program) + 27) return;
    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "-%F-%T", &local) == 0) stamp[0] = '\0';
    snprintf(output + length, room, "%s%s.mivo", program, stamp);
}

}  // namespace

void readWaylandSettings(WaylandSettings *s) {
    memset(s, 0, sizeof *s);
    for (const Key &k : keys)
        if (k.defaultText) k.set(s, k.defaultText);
    static char program[4096], path[4096];
    programName(program, sizeof program);
    mergeFile(s, "/usr/local/etc/vorna/conf");
    const char *home = getenv("HOME");
    const char *profile = getenv("VORNA");
    if (home) {
        snprintf(path, sizeof path, "%s/.vorna/conf", home);
        mergeFile(s, path);
        snprintf(path, sizeof path, "%s/.vorna/programs/%s", home, program);
        mergeFile(s, path);
        if (profile) {
            snprintf(path, sizeof path, "%s/.vorna/profiles/%s", home, profile);
            mergeFile(s, path);
        }
    }
    completeOutputName(s, program);
    waylandLog(*s, 3, "Active configuration (log-level: %" PRIu64 "):\n", s->verbosity);
    waylandLog(*s, 3, "   HOTKEY: %s, FPS: %.1f, INSETS: %" PRIu32 "/%" PRIu32 "/%" PRIu32 "/%" PRIu32 "\n", s->hotkey,
               s->fps, s->insets[0], s->insets[1], s->insets[2], s->insets[3]);
    waylandLog(*s, 3, "   OUTPUT: %s, SCALE: %" PRIu32 "\n", s->output, s->scale);
}

void waylandLog(const WaylandSettings &settings, uint64_t level, const char *format, ...) {
    static const char names[5][6] = {"PANIC", "ERROR", "WARN ", "INFO ", "DEBUG"};
    if (level > settings.verbosity) return;
    locale_t previous = enterCLocale();
    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    char line[4096];
    int prefix = snprintf(line, sizeof line, "[ %s | %s ]: ", stamp, level < 5 ? names[level] : "TRACE");
    if (prefix > 0 && size_t(prefix) < sizeof line - 1) {
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(line + prefix, sizeof line - size_t(prefix), format, arguments);
        va_end(arguments);
    }
    leaveCLocale(previous);
    size_t total = strlen(line);
    for (size_t written = 0; written < total;) {
        ssize_t n = write(STDERR_FILENO, line + written, total - written);
        if (n <= 0) break;
        written += size_t(n);
    }
}
