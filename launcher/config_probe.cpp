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

namespace {

void sayBadValue(void *, const char *key, const char *value, const char *defaultText) {
    fprintf(stderr, "vorna config: %s = %s is not a value %s takes, so it is %s\n", key, value, key, defaultText);
}

void showKey(void *, const char *key, const char *value) {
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

    const Settings &settings = vornaGlobal;
    const char *hotkey = XKeysymToString(settings.hotkey);
    printf("Resulting settings:\n");
    printf("  OUTPUT = %s\n", settings.output);
    printf("  HOTKEY = %s\n", hotkey ? hotkey : "NoSymbol");
    printf("  FPS = %g\n", settings.fps);
    printf("  INSETS = %u %u %u %u\n", settings.insets[0], settings.insets[1], settings.insets[2], settings.insets[3]);
    printf("  SCALE = %u\n", settings.scale);
    printf("  VERBOSE = %llu\n", static_cast<unsigned long long>(settings.verbosity));
    extra::ExtraSettings more;
    extra::readExtraSettings(&more, name, sayBadValue, nullptr);
    extra::showExtraSettings(&more, showKey, nullptr);
    if (XStringToKeysym(more.replayKey) == NoSymbol)
        fprintf(stderr, "vorna config: REPLAY_HOTKEY's key %s is no key X knows, so no key saves the replay buffer\n",
                more.replayKey);
    return 0;
}
