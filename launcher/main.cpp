// vorna: runs a program with the recorder loaded into it.
#include "commands.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace vorna {

// Every message gets the "vorna: " prefix and a newline, so callers pass neither.
void complain(const char *format, ...) {
    fputs("vorna: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
}

}  // namespace vorna

namespace {

void printHelp() {
    fputs(
        "Usage: vorna COMMAND [ARGS...]\n"
        "Records X11 OpenGL programs: start one through 'vorna run', press F8 to start\n"
        "recording and F8 again to stop.\n"
        "\n"
        "Commands:\n"
        "  run [--record] [--profile NAME] [--] PROGRAM [ARGS...]\n"
        "                    run PROGRAM with Vorna loaded into it\n"
        "  config [--profile NAME] [PROGRAM]\n"
        "                    show the configuration files PROGRAM would read and the\n"
        "                    settings that result\n"
        "  status [PID]      list the programs Vorna serves, what they record and hold\n"
        "  toggle [PID]      start or stop recording, as F8 in the program would\n"
        "  save [--last SECONDS] [PID]\n"
        "                    write the replay buffer to a new file and print its path\n"
        "  mark [--pid PID] [LABEL]\n"
        "                    put a chapter mark in the recording and the replay buffer\n"
        "  stream on|off [--pid PID]\n"
        "                    start or stop streaming live to STREAM, recordings untouched\n"
        "  help [COMMAND]    show this help, or the help of COMMAND\n"
        "\n"
        "Options:\n"
        "  -h, --help        show this help\n"
        "  -V, --version     show the version\n"
        "\n"
        "Recordings go where OUTPUT in ~/.vorna/conf says: your first 'vorna run' writes that\n"
        "file with your videos folder's Vorna/ (~/Videos/Vorna/); without it, to\n"
        "file:///tmp/vorna.mivo.\n",
        stdout);
}

// The same five names decide both help and dispatch, so the two always agree.
bool isControl(const char *command) {
    return strcmp(command, "status") == 0 || strcmp(command, "toggle") == 0 || strcmp(command, "save") == 0 ||
           strcmp(command, "mark") == 0 || strcmp(command, "stream") == 0;
}

// Returns 0 for any known command, and exitUsage after a complaint otherwise; "help help" prints
// the general help.
int help(const char *command) {
    if (!command) {
        printHelp();
        return 0;
    }
    if (strcmp(command, "run") == 0) {
        vorna::printRunHelp();
        return 0;
    }
    if (strcmp(command, "config") == 0) {
        vorna::printConfigHelp();
        return 0;
    }
    if (strcmp(command, "help") == 0) {
        printHelp();
        return 0;
    }
    if (isControl(command)) {
        vorna::printControlHelp(command);
        return 0;
    }
    vorna::complain("no such command '%s'; try 'vorna --help'", command);
    return vorna::exitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        vorna::complain("missing command; try 'vorna --help'");
        return vorna::exitUsage;
    }
    const char *command = argv[1];
    // Help and version are recognised only as the first argument; after a command they belong to
    // that command's own parser.
    if (strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0) return help(nullptr);
    if (strcmp(command, "-V") == 0 || strcmp(command, "--version") == 0) {
        puts("vorna " VORNA_VERSION);
        return 0;
    }
    if (strcmp(command, "help") == 0) {
        // argc 3 means exactly one operand after "help"; argc 2 gives the general help.
        if (argc > 3) {
            vorna::complain("help takes at most one command; try 'vorna --help'");
            return vorna::exitUsage;
        }
        return help(argc == 3 ? argv[2] : nullptr);
    }
    // Each command gets only the arguments after its own name, hence argc - 2 and argv + 2.
    if (strcmp(command, "run") == 0) return vorna::runCommand(argc - 2, argv + 2);
    if (strcmp(command, "config") == 0) return vorna::configCommand(argc - 2, argv + 2);
    if (isControl(command)) return vorna::controlCommand(command, argc - 2, argv + 2);
    // A leading dash is reported as an option rather than as a command, so the message fits what
    // was typed.
    if (command[0] == '-')
        vorna::complain("unknown option '%s'; try 'vorna --help'", command);
    else
        vorna::complain("no such command '%s'; try 'vorna --help'", command);
    return vorna::exitUsage;
}
