// The core's six keys from the rows the core reads them by (settings_table.h): the files, their
// order, the line syntax and the program's name come from config_files.h, the readers of the
// values and the file name a folder OUTPUT gets from setting_values.h, as the core has them.
#include "wayland_settings.h"

#include "config_files.h"
#include "log_line.h"
#include "setting_values.h"
#include "settings_table.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Read under the core lock, as the core keeps its own.
config::Walk walk;
char program[config::kProgramNameSize];
// What is being read: its log lines follow the VERBOSE read so far, as the core's do.
const WaylandSettings *reading = nullptr;

void log(uint64_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log(uint64_t level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    waylandLogV(*reading, level, format, arguments);
    va_end(arguments);
}

using settings::readCount;
using settings::readInsets;
using settings::readLevel;
using settings::readReal;
using settings::readText;

// HOTKEY stays a name: Wayland key names come from the compositor's keymap, in the server.
void readKey(const char *value, char (*field)[settings::kKeyNameSize]) {
    settings::readKeyName(value, field);
}

struct Key {
    const char *name;
    void (*set)(WaylandSettings *, const char *);
    const char *defaultText;
};

#define WAYLAND_KEY(NAME, field, kind, defaultText, values, readBy, start) \
    {#NAME, [](WaylandSettings *s, const char *value) { read##kind(value, &s->field); }, defaultText},
const Key keys[] = {VORNA_CORE_SETTINGS(WAYLAND_KEY)};
#undef WAYLAND_KEY

void take(void *context, const char *key, const char *value) {
    auto *s = static_cast<WaylandSettings *>(context);
    for (const Key &k : keys)
        if (strcmp(k.name, key) == 0) k.set(s, value);
}

void mergeFile(void *context, config::FileKind, const char *path) {
    auto *s = static_cast<WaylandSettings *>(context);
    settings::logMerging(log, path);
    config::readFile(&walk, path, take, s);
}

}  // namespace

void readWaylandSettings(WaylandSettings *s) {
    reading = s;
    memset(s, 0, sizeof *s);
    for (const Key &k : keys) k.set(s, k.defaultText);
    config::readProgramName(program, sizeof program);
    config::walkFiles(&walk, program, mergeFile, s);
    settings::completeOutputName(&s->output, program);
    settings::logSummary(log, s->verbosity, s->hotkey, s->fps, s->insets, s->output, s->scale);
}

void waylandLogV(const WaylandSettings &settings, uint64_t level, const char *format, va_list arguments) {
    if (level > settings.verbosity) return;
    char line[4096];
    writeLogLine(line, vformatLogLine(line, sizeof line, level, false, format, arguments));
}
