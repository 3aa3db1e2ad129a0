// How the core's keys read their values (settings_table.h names each key's kind), for the core and
// the preload layer's Wayland side alike. Every reader takes the value text as a whole: leading
// whitespace is skipped, whatever follows the parsed part (the line end included) is ignored, and
// a conversion that matches nothing leaves the field as it was.
#ifndef VORNA_SETTING_VALUES_H
#define VORNA_SETTING_VALUES_H

#include <stddef.h>
#include <stdint.h>

namespace settings {

constexpr size_t kTextSize = 1024;
constexpr size_t kKeyNameSize = 33;

void readText(const char *value, char (*field)[kTextSize]);
// The key-symbol's name; who has Xlib turns it into a KeySym.
void readKeyName(const char *value, char (*field)[kKeyNameSize]);
// With '.' as the decimal point whatever locale the program set.
void readReal(const char *value, double *field);
void readLevel(const char *value, uint64_t *field);
// Stops at the first number that does not convert, keeping the elements after it.
void readInsets(const char *value, uint32_t (*field)[4]);
void readCount(const char *value, uint32_t *field);

// A folder OUTPUT ("file://.../") gets a file name: `program`, the local time, ".mivo".
void completeOutputName(char (*output)[kTextSize], const char *program);

// The lines a reader of the core's keys logs, the core's and the Wayland adapter's alike, through
// `log` (the core's logMessage or its like): the file it merges, at DEBUG, and what it read, at INFO.
typedef void (*LogFunction)(uint64_t level, const char *format, ...);
void logMerging(LogFunction log, const char *path);
void logSummary(LogFunction log, uint64_t verbosity, const char *hotkeyName, double fps, const uint32_t insets[4],
                const char *output, uint32_t scale);

// The one wording of the WARN for a value a key does not take: into `line`, ending in '\n'.
void badValueLine(char *line, size_t size, const char *key, const char *value, const char *defaultText);

}  // namespace settings

#endif
