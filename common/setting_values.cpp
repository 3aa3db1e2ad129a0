/*
 * Turns the value text of settings-file keys into their fields, builds a file name for a folder
 * OUTPUT, and words the log and warning lines about settings. Each reader is a single sscanf whose
 * width fits its field, so none can write past it. The real-number reader switches to the C locale
 * only around its own scan, and completeOutputName writes only into the room left after the URL's
 * terminator.
 */
#include "setting_values.h"

#include "c_locale.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace settings {

void readText(const char *value, char (*field)[kTextSize]) {
    // The %s conversion stops at the first whitespace, so a value "a b" keeps only "a".
    static_assert(kTextSize == 1024, "the width below is the buffer less its terminator");
    sscanf(value, "%1023s", *field);
}

void readKeyName(const char *value, char (*field)[kKeyNameSize]) {
    static_assert(kKeyNameSize == 33, "the width below is the buffer less its terminator");
    sscanf(value, "%32s", *field);
}

void readReal(const char *value, double *field) {
    // The locale the program had is handed back afterwards, so only this one scan reads '.' as the
    // decimal point.
    locale_t previous = enterCLocale();
    sscanf(value, "%lf", field);
    leaveCLocale(previous);
}

void readLevel(const char *value, uint64_t *field) {
    sscanf(value, "%" SCNu64, field);
}

void readInsets(const char *value, uint32_t (*field)[4]) {
    sscanf(value, "%" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32, &(*field)[0], &(*field)[1], &(*field)[2],
           &(*field)[3]);
}

void readCount(const char *value, uint32_t *field) {
    sscanf(value, "%" SCNu32, field);
}

void completeOutputName(char (*output)[kTextSize], const char *program) {
    char *text = *output;
    size_t length = strlen(text);
    if (strncmp(text, "file://", 7) != 0 || length == 0 || text[length - 1] != '/') return;
    size_t room = kTextSize - length;
    // The stamp "-%F-%T" adds 20 characters, ".mivo" 5 and the terminator 1. So with program
    // "game" (4), room must exceed 31, or the name is left unfinished.
    if (room <= strlen(program) + 27) return;

    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    // When the local time cannot be read or formatted, the stamp is empty and the name becomes
    // just "game.mivo".
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, "-%F-%T", &local) == 0) stamp[0] = '\0';
    snprintf(text + length, room, "%s%s.mivo", program, stamp);
}

void logMerging(LogFunction log, const char *path) {
    log(4, "Merging configuration from '%s'\n", path);
}

void logSummary(LogFunction log, uint64_t verbosity, const char *hotkeyName, double fps, const uint32_t insets[4],
                const char *output, uint32_t scale) {
    log(3, "Active configuration (log-level: %" PRIu64 "):\n", verbosity);
    log(3, "   HOTKEY: %s, FPS: %.1f, INSETS: %" PRIu32 "/%" PRIu32 "/%" PRIu32 "/%" PRIu32 "\n", hotkeyName, fps,
        insets[0], insets[1], insets[2], insets[3]);
    log(3, "   OUTPUT: %s, SCALE: %" PRIu32 "\n", output, scale);
}

void badValueLine(char *line, size_t size, const char *key, const char *value, const char *defaultText) {
    snprintf(line, size, "%s = %s is not a value %s takes, so it is %s; see the README for its values\n", key, value,
             key, defaultText);
}

}  // namespace settings
