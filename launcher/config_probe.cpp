// vorna-config-probe: started by `vorna config` under the name of the program asked about.
// Linking libvorna.so makes the core load its configuration before main, exactly as it does
// inside that program (its log lines go to stderr); this prints what it read and the result.
#include <vorna.h>

#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "config_files.h"
#include "environment.h"
#include "extra_settings.h"
#include "settings_table.h"
#include "stream_url.h"

namespace {

void warn(const char *line) {
    fprintf(stderr, "vorna config: %s", line);
}

// The core's values as a file would say them, one function for each kind of settings_table.h.
void showText(const char *field, char *out, size_t size) {
    snprintf(out, size, "%s", field);
}
void showKey(uint64_t field, char *out, size_t size) {
    const char *name = XKeysymToString(field);
    snprintf(out, size, "%s", name ? name : "NoSymbol");
}
void showReal(double field, char *out, size_t size) {
    snprintf(out, size, "%g", field);
}
void showInsets(const uint32_t *field, char *out, size_t size) {
    snprintf(out, size, "%u %u %u %u", field[0], field[1], field[2], field[3]);
}
void showCount(uint32_t field, char *out, size_t size) {
    snprintf(out, size, "%u", field);
}
void showLevel(uint64_t field, char *out, size_t size) {
    snprintf(out, size, "%llu", static_cast<unsigned long long>(field));
}

void showExtraKey(void *, const char *key, const char *value) {
    printf("  %s = %s\n", key, value);
}

void listFile(void *program, config::FileKind kind, const char *path) {
    // The core reads ~/.vorna/programs/ for a program without a name: no file is meant by it.
    if (kind == config::FileKind::Program && !*static_cast<const char *>(program)) return;
    printf("  %-48s %s\n", path, access(path, R_OK) == 0 ? "(read)" : "(not found)");
}

}  // namespace

int main(int, char **argv) {
    char name[config::kProgramNameSize];
    config::programNameOf(argv[0] ? argv[0] : "", name, sizeof name);
    const char *home = getenv("HOME");

    if (!name[0])
        printf("Program: none given\n");
    else
        printf("Program: %s\n", name);
    printf("Configuration files, in the order they are read (later ones win):\n");
    config::Walk walk;
    // The core, loaded before main, has said what is wrong with any of them.
    config::walkFiles(&walk, name, listFile, name, config::Faults::Quiet);
    if (!home)
        printf("  (HOME is not set: no files of the user's)\n");
    else if (!getenv(VORNA_ENV_PROFILE))
        printf("  (no profile: VORNA is not set)\n");

    printf("Resulting settings:\n");
    char text[VORNA_OUTPUT_SIZE + 64];
    char hidden[sizeof text];
    // A stream OUTPUT holds its key: shown hidden, as everywhere.
#define SHOW_KEY(NAME, field, kind, defaultText, values, readBy, start)                                          \
    show##kind(vornaGlobal.field, text, sizeof text);                                                            \
    if (streamurl::kindOf(text) != streamurl::Kind::NotAStream) streamurl::hideStreamKey(text, hidden, sizeof hidden); \
    printf("  %s = %s\n", #NAME, streamurl::kindOf(text) != streamurl::Kind::NotAStream ? hidden : text);
    VORNA_CORE_SETTINGS(SHOW_KEY)
#undef SHOW_KEY
    extra::ExtraSettings more;
    extra::LogSink log{warn};
    extra::readExtraSettings(&more, name, extra::sayBadValue, &log);
    extra::showExtraSettings(&more, showExtraKey, nullptr);
    for (uint32_t i = 0; i < more.replayHotkey.count; ++i)
        if (XStringToKeysym(more.replayHotkey.keys[i].key) == NoSymbol)
            fprintf(stderr, "vorna config: REPLAY_HOTKEY's key %s is no key X knows, so it saves nothing\n",
                    more.replayHotkey.keys[i].key);
    if (XStringToKeysym(more.markHotkey.key) == NoSymbol)
        fprintf(stderr, "vorna config: MARK_HOTKEY's key %s is no key X knows, so it marks nothing\n",
                more.markHotkey.key);
    return 0;
}
