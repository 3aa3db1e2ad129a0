// vorna config: the core itself answers. The probe links libvorna.so, so loading it runs the
// core's own configuration loading with the user's environment; it is started under PROGRAM's
// name, which is where the core takes the program name from.
#include "commands.h"
#include "environment.h"
#include "locate.h"
#include "options.h"
#include "settings_table.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace vorna {

void printConfigHelp() {
    fputs(
        "Usage: vorna config [--profile NAME] [PROGRAM]\n"
        "Shows the configuration files PROGRAM would read, in order, and the settings that\n"
        "result. Without PROGRAM, only the files that apply to every program count.\n"
        "Vorna's own log lines (one per file it tries, then its summary) go to stderr, at the\n"
        "verbosity the files set; the listing goes to stdout.\n"
        "\n"
        "Options:\n"
        "  --profile NAME  also read ~/.vorna/profiles/NAME (the same as VORNA=NAME)\n"
        "  -h, --help      show this help\n"
        "\n"
        "Settings (KEY = value, one a line):\n",
        stdout);
// SHOW_ROW expands once for each row of VORNA_SETTINGS and prints only its name, the values it
// takes and its default text; the other columns of the table are ignored here.
#define SHOW_ROW(NAME, field, kind, defaultText, values, readBy, start) \
    printf("  %-17s %s; default %s\n", #NAME, values, defaultText);
    VORNA_SETTINGS(SHOW_ROW)
#undef SHOW_ROW
}

int configCommand(int argc, char **argv) {
    CommandOptions options = parseOptions("config", argc, argv);
    if (!options.valid) return exitUsage;
    if (options.help) {
        printConfigHelp();
        return 0;
    }
    // options.operands is the index of the first operand, so argc minus it counts the operands:
    // for `--profile work game` it is 2 of 3, one program, which is accepted.
    if (argc - options.operands > 1) {
        complain("config: takes at most one program; try 'vorna config --help'");
        return exitUsage;
    }
    // With no operand the probe is started under an empty name, which the help text describes as
    // counting only the files that apply to every program.
    const char *program = options.operands < argc ? argv[options.operands] : "";

    const std::string self = executablePath();
    const std::string libraries = libraryDirectory(self);
    const std::string probe = libraries + "/vorna-config-probe";
    // Checked before exec so that a missing probe gets a message naming where it was looked for
    // and status 1, rather than the generic exec failure below.
    if (access(probe.c_str(), X_OK) != 0) {
        complain("vorna-config-probe not found next to %s (looked in %s)", self.c_str(), libraries.c_str());
        return 1;
    }
    // The profile reaches the probe only through the environment, which execv passes on unchanged.
    if (options.profile && setenv(VORNA_ENV_PROFILE, options.profile, 1) != 0) {
        complain("couldn't set the environment: %s", strerror(errno));
        return 1;
    }
    // The probe's argv[0] is the program's name, because that is where the core loaded by the
    // probe takes the program name from; no other argument is passed.
    char *probeArguments[] = {const_cast<char *>(program), nullptr};
    execv(probe.c_str(), probeArguments);
    // execv returns only when it failed, so reaching here means the probe could not be started.
    complain("%s: %s", probe.c_str(), strerror(errno));
    return exitCannotRun;
}

}  // namespace vorna
