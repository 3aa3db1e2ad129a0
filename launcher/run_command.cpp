// vorna run: LD_PRELOAD gains the preload layer, then the program replaces us, so its exit
// status, its signals and its standard streams are its own.
#include "commands.h"
#include "first_run.h"
#include "locate.h"
#include "options.h"
#include "preload_list.h"
#include "server_start.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config_files.h"
#include "environment.h"
#include "extra_settings.h"
#include "server_reach.h"
#include "wire.h"

namespace vorna {

void printRunHelp() {
    fputs(
        "Usage: vorna run [--record] [--profile NAME] [--] PROGRAM [ARGS...]\n"
        "Runs PROGRAM with Vorna loaded into it. Press F8 in its window to start recording\n"
        "and F8 again to stop. Fits a game launcher's command template: vorna run %command%\n"
        "\n"
        "Options:\n"
        "  --record        start recording at PROGRAM's first frame, without a key press; F8\n"
        "                  stops it (when PROGRAM gets key presses through Xlib) and so does\n"
        "                  PROGRAM's exit. Every OpenGL or Vulkan program PROGRAM starts\n"
        "                  records too.\n"
        "  --profile NAME  also read ~/.vorna/profiles/NAME (the same as VORNA=NAME)\n"
        "  -h, --help      show this help\n"
        "\n"
        "The exit status is PROGRAM's; 127 when PROGRAM is not found, 126 when it cannot be run.\n",
        stdout);
}

namespace {

constexpr char kManifestName[] = "vorna_capture.x86_64.json";

// Whether another folder the loader searches holds a manifest of our layer (an installed
// package beside a build tree). The loader takes the copy it finds last: ours must stay last
// then, above other overlays or not.
bool layerElsewhere(const std::string &data) {
    const char *current = getenv("XDG_DATA_DIRS");
    const std::string dirs = current && *current ? current : "/usr/local/share:/usr/share";
    std::string::size_type start = 0;
    while (start <= dirs.size()) {
        std::string::size_type end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string folder = dirs.substr(start, end - start);
        if (!folder.empty() && folder != data &&
            access((folder + "/vulkan/implicit_layer.d/" + kManifestName).c_str(), F_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The Vulkan loader of Debian 12 (1.3.239) finds implicit layers only in the XDG data folders
// and /etc: PREFIX/share goes into XDG_DATA_DIRS unless the loader looks there already (first
// for OVERLAYS = exclude, last for include), and the layer's manifest loads it only where
// VORNA_VULKAN=1. A tree without the manifest leaves both alone.
bool enableVulkanLayer(const std::string &libraries, extra::Overlays overlays) {
    const std::string data = dataDirectory(libraries);
    if (data.empty() || access((data + "/vulkan/implicit_layer.d").c_str(), R_OK) != 0) return true;
    const bool first = overlays == extra::Overlays::Exclude && !layerElsewhere(data);
    const std::string dirs = withDataDirectory(getenv("XDG_DATA_DIRS"), data, first);
    if (!dirs.empty() && setenv("XDG_DATA_DIRS", dirs.c_str(), 1) != 0) return false;
    return setenv(VORNA_ENV_VULKAN, "1", 1) == 0;
}

int execProgram(char **program) {
    execvp(program[0], program);
    int error = errno;
    if (error == ENOENT && !strchr(program[0], '/')) {
        complain("%s: command not found", program[0]);
        return exitNotFound;
    }
    complain("%s: %s", program[0], strerror(error));
    return error == ENOENT ? exitNotFound : exitCannotRun;
}

// False, after saying why and what to do, when no recording server can run here: the server of
// an outer `vorna run` (`outer`, unreachable for `error`) is out of reach from a sandbox and a
// server of our own lacks what it needs in the sandbox's /usr.
bool serverRunsHere(const std::string &libraries, const char *outer, int error) {
    // One that is not there at all is a broken install, which startServer() reports as such.
    const std::string server = libraries + "/" + wire::kServerProgram;
    char why[256], line[1024];
    if (access(server.c_str(), X_OK) != 0 || wire::serverRunsHere(server.c_str(), nullptr, why, sizeof why))
        return true;
    if (outer && *outer)
        wire::unreachableLine(line, sizeof line, outer, error, why, wire::socketFolderThere(outer));
    else
        wire::noServerLine(line, sizeof line, why);
    line[strcspn(line, "\n")] = '\0';
    complain("%s", line);
    return false;
}

}  // namespace

int runCommand(int argc, char **argv) {
    CommandOptions options = parseOptions("run", argc, argv, true);
    if (!options.valid) return exitUsage;
    if (options.help) {
        printRunHelp();
        return 0;
    }
    if (options.operands >= argc) {
        complain("missing program; try 'vorna --help'");
        return exitUsage;
    }
    char **program = argv + options.operands;

    const std::string self = executablePath();
    const std::string libraries = libraryDirectory(self);
    const std::string layer = libraries + "/libvorna-preload.so";
    if (access(layer.c_str(), R_OK) != 0) {
        complain("libvorna-preload.so not found next to %s (looked in %s)", self.c_str(), libraries.c_str());
        return 1;
    }
    // The loader splits LD_PRELOAD at blanks and colons, with no way to quote them.
    if (layer.find_first_of(": ") != std::string::npos) {
        complain("%s can't go into LD_PRELOAD: its path holds a blank or a colon; install Vorna elsewhere",
                 layer.c_str());
        return 1;
    }
    const std::string preload = preloadEntry(libraries);
    writeFirstSettings();
    // One recording server for everything this run starts: the program, and the programs it
    // starts (a nested `vorna run` keeps the one it finds answering). Without one, each program
    // starts a server of its own at its first recording.
    const char *outer = getenv(VORNA_ENV_SERVER);
    int outerError = 0;
    const bool outerAnswers = outer && *outer && serverAnswers(outer, &outerError);
    if (!outerAnswers && !serverRunsHere(libraries, outer, outerError)) {
        // Nothing here could record: the program runs as it would without Vorna, after one line
        // that says where the server must run.
        unsetenv(VORNA_ENV_SERVER);
        return execProgram(program);
    }
    if (!outerAnswers) {
        std::string why;
        const std::string server = startServer(libraries, &why);
        if (server.empty()) {
            complain("couldn't start the recording server (%s); each recording will start one of its own", why.c_str());
            unsetenv(VORNA_ENV_SERVER);
        } else if (setenv(VORNA_ENV_SERVER, server.c_str(), 1) != 0) {
            complain("couldn't set the environment: %s", strerror(errno));
            return 1;
        }
    }
    const std::string value = withPreload(getenv("LD_PRELOAD"), preload);
    // A plain run started by a program under `vorna run --record` would inherit the request to
    // record at once; it asked for no such thing.
    const int recordSet =
        options.record ? setenv(VORNA_ENV_RECORD_AT_START, "1", 1) : unsetenv(VORNA_ENV_RECORD_AT_START);
    // A program in a sandbox with process ids of its own (bwrap --unshare-pid, Flatpak) names
    // itself on its streams by a pid the recording server cannot place: this id it can.
    const std::string soundId = withSoundId(getenv("PULSE_PROP"), long(getpid()));
    if (setenv("LD_PRELOAD", value.c_str(), 1) != 0 || setenv("PULSE_PROP", soundId.c_str(), 1) != 0 ||
        (options.profile && setenv(VORNA_ENV_PROFILE, options.profile, 1) != 0) || recordSet != 0) {
        complain("couldn't set the environment: %s", strerror(errno));
        return 1;
    }
    // The program's own parts warn of a bad value; read here, it would be said twice.
    char name[config::kProgramNameSize];
    config::programNameOf(program[0], name, sizeof name);
    extra::ExtraSettings settings;
    extra::readExtraSettings(&settings, name, nullptr, nullptr);
    if (!enableVulkanLayer(libraries, settings.overlays)) {
        complain("couldn't set the environment: %s", strerror(errno));
        return 1;
    }

    return execProgram(program);
}

}  // namespace vorna
