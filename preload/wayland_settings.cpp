// The core's six keys: the files, their order, the line syntax and the program's name come from
// config_files.h, as the core has them; the setters parse each value as the core's do.
#include "wayland_settings.h"

#include "c_locale.h"
#include "config_files.h"
#include "log_line.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Read under the core lock, as the core keeps its own.
config::Walk walk;
char program[config::kProgramNameSize];

// Every setter parses its value as the core's does: leading blanks skipped, the rest of the line
// ignored, a value that matches nothing leaving the field as it was.
void setOutput(WaylandSettings *s, const char *value) {
    sscanf(value, "%1023s", s->output);
}
void setHotkey(WaylandSettings *s, const char *value) {
    sscanf(value, "%32s", s->hotkey);
}
void setFps(WaylandSettings *s, const char *value) {
    locale_t previous = enterCLocale();
    sscanf(value, "%lf", &s->fps);
    leaveCLocale(previous);
}
void setVerbose(WaylandSettings *s, const char *value) {
    sscanf(value, "%" SCNu64, &s->verbosity);
}
void setInsets(WaylandSettings *s, const char *value) {
    sscanf(value, "%" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32, &s->insets[0], &s->insets[1], &s->insets[2],
           &s->insets[3]);
}
void setScale(WaylandSettings *s, const char *value) {
    sscanf(value, "%" SCNu32, &s->scale);
}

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

void take(void *context, const char *key, const char *value) {
    auto *s = static_cast<WaylandSettings *>(context);
    for (const Key &k : keys)
        if (strcmp(k.name, key) == 0) k.set(s, value);
}

void mergeFile(void *context, config::FileKind, const char *path) {
    auto *s = static_cast<WaylandSettings *>(context);
    waylandLog(*s, 4, "Merging configuration from '%s'\n", path);
    config::readFile(&walk, path, take, s);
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
    config::readProgramName(program, sizeof program);
    config::walkFiles(&walk, program, mergeFile, s);
    completeOutputName(s, program);
    waylandLog(*s, 3, "Active configuration (log-level: %" PRIu64 "):\n", s->verbosity);
    waylandLog(*s, 3, "   HOTKEY: %s, FPS: %.1f, INSETS: %" PRIu32 "/%" PRIu32 "/%" PRIu32 "/%" PRIu32 "\n", s->hotkey,
               s->fps, s->insets[0], s->insets[1], s->insets[2], s->insets[3]);
    waylandLog(*s, 3, "   OUTPUT: %s, SCALE: %" PRIu32 "\n", s->output, s->scale);
}

void waylandLog(const WaylandSettings &settings, uint64_t level, const char *format, ...) {
    if (level > settings.verbosity) return;
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    const size_t length = vformatLogLine(line, sizeof line, level, false, format, arguments);
    va_end(arguments);
    writeLogLine(line, length);
}
