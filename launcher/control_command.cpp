// vorna status | toggle | save | mark | stream: one request to each recording server of this user, found by its
// socket in the folder `vorna run` makes them in (as does a server that a program's replay
// buffer started for itself). A server that was killed leaves its socket file behind; the first
// command that finds it refused, with the process it served gone, removes it.
#include "commands.h"
#include "server_start.h"

#include <dirent.h>
#include <signal.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire.h"

namespace vorna {
namespace {

// A save writes its file before the answer comes; a server that takes longer is stuck.
constexpr int kAnswerMs = 30000;

// Collects the server-*.sock files in the server directory; when the folder cannot be found or
// read, `why` says so and the list is empty, which the caller tells apart from an empty folder by
// `why` alone.
std::vector<std::string> serverSockets(std::string *why) {
    std::vector<std::string> found;
    const std::string folder = serverDirectory(why);
    if (folder.empty()) return found;
    DIR *listing = opendir(folder.c_str());
    if (!listing) {
        *why = "couldn't read " + folder + ": " + strerror(errno);
        return found;
    }
    while (dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind("server-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
            found.push_back(folder + "/" + name);
    }
    closedir(listing);
    // Sorting fixes the order the servers are asked in, and so the order of their lines; it is by
    // text, so server-100.sock comes before server-99.sock.
    std::sort(found.begin(), found.end());
    return found;
}

// Whether the process that the server at `path` (server-PID.sock) serves has ended. A live server
// outlives its process only while it finishes its files, and keeps listening until then.
bool servedProcessGone(const std::string &path) {
    // The pid is read from the file name after "server-": "server-4321.sock" gives 4321 with `end`
    // at ".sock"; a name that is not a positive number followed by exactly ".sock" counts as not
    // gone, so its socket is kept.
    const size_t slash = path.rfind('/');
    const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(name + strlen("server-"), &end, 10);
    if (errno || pid <= 0 || strcmp(end, ".sock") != 0) return false;
    // Signal 0 only checks that the process exists; only ESRCH means it has ended, and EPERM
    // (another user's process of that pid) counts as alive.
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

int connectTo(const std::string &path) {
    sockaddr_un address{};
    // sun_path must hold the path and its NUL, so a path of its full size or longer cannot be
    // reached.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    // SOCK_SEQPACKET matches the servers' transport: one record per packet.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    // Refused while its process lives: a server between bind() and listen(), left alone.
    if (fd >= 0 && errno == ECONNREFUSED && servedProcessGone(path)) unlink(path.c_str());
    if (fd >= 0) close(fd);
    return -1;
}

// What one server reported: `programs` from its last answer, `failed` set by any error line or
// broken answer.
struct Outcome {
    uint32_t programs = 0;
    bool failed = false;
};

// Sends the command to the server at `path` and prints its answers. A server that has gone
// (its socket left behind) counts for nothing.
Outcome ask(const std::string &path, const wire::Command &command) {
    Outcome outcome;
    int fd = connectTo(path);
    if (fd < 0) return outcome;
    // MSG_NOSIGNAL keeps a server that closed from raising SIGPIPE; a failed send counts as a
    // server gone, not as a failure.
    if (send(fd, &command, sizeof command, MSG_NOSIGNAL) != ssize_t(sizeof command)) {
        close(fd);
        return outcome;
    }
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The timeout applies to each answer, not to the whole exchange; an interrupted poll
        // starts its full wait again.
        int polled = poll(&ready, 1, kAnswerMs);
        if (polled < 0 && errno == EINTR) continue;
        alignas(8) char packet[wire::kMaxRecord];
        ssize_t got = polled > 0 ? recv(fd, packet, sizeof packet, 0) : -1;
        // A timeout or poll error leaves `got` at -1; a closed socket gives 0; classify rejects
        // any packet that is not a whole Answer of this magic and version.
        if (got <= 0 || wire::classify(packet, size_t(got)) != wire::Type::Answer) {
            // Only a timeout is reported as no answer in time; a receive error, a hangup or a
            // wrong record is reported as a broken-off answer.
            complain("the recording server at %s %s", path.c_str(),
                     polled == 0 ? "did not answer in time" : "broke off its answer");
            outcome.failed = true;
            break;
        }
        wire::Answer answer;
        memcpy(&answer, packet, sizeof answer);
        // The text is cut at its last byte so printing stops inside the field even when the server
        // sent no NUL.
        answer.text[sizeof answer.text - 1] = '\0';
        // An error line goes to stderr and marks the outcome failed, but reading goes on until the
        // answer with `last` set.
        if (!answer.ok) {
            complain("%s", answer.text);
            outcome.failed = true;
        } else if (answer.text[0]) {
            printf("%s\n", answer.text);
        }
        // The count of programs is taken only from the last answer; one that breaks off earlier
        // leaves it at 0.
        if (answer.last) {
            outcome.programs = answer.programs;
            break;
        }
    }
    close(fd);
    fflush(stdout);
    return outcome;
}

// Rejects an empty text, trailing characters, overflow, 0, anything above the largest 32-bit
// signed pid, and a leading '-', which strtoul would otherwise wrap into a huge number.
bool parsePid(const char *text, uint32_t *pid) {
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (!*text || *end || errno || value == 0 || value > 0x7fffffff || text[0] == '-') return false;
    *pid = uint32_t(value);
    return true;
}

// Seconds as the C locale writes them, whatever the user's locale says.
bool parseSeconds(const char *text, double *seconds) {
    char *end = nullptr;
    const double value = strtod(text, &end);
    // `!(value > 0)` also rejects NaN; the accepted range is above 0 and up to 3600, so "1.5"
    // passes and "0" does not.
    if (!*text || *end || !(value > 0) || value > 3600) return false;
    *seconds = value;
    return true;
}

void printHelp(const char *name) {
    if (strcmp(name, "status") == 0)
        fputs(
            "Usage: vorna status [PID]\n"
            "Lists each program that a recording server of yours serves: its pid, name, window size\n"
            "(for a Wayland program, 'Wayland surface' and its size), whether it records (to which\n"
            "file), and what its replay buffer holds.\n",
            stdout);
    else if (strcmp(name, "toggle") == 0)
        fputs(
            "Usage: vorna toggle [PID]\n"
            "Starts or stops recording, as F8 in the program's window would. Without PID, every\n"
            "program served. Bind it to a desktop shortcut to record a program that doesn't get F8.\n",
            stdout);
    else if (strcmp(name, "mark") == 0)
        fputs(
            "Usage: vorna mark [--pid PID] [--] [LABEL...]\n"
            "Puts a chapter mark at this moment, as MARK_HOTKEY (Alt+F9) in the program would: a\n"
            "chapter titled LABEL (without one, 'Mark N') in the file being recorded, and in the\n"
            "replay buffer for the clips that hold this moment. Without --pid, every program served\n"
            "that records or keeps a replay buffer. Fails when none does.\n",
            stdout);
    else if (strcmp(name, "stream") == 0)
        fputs(
            "Usage: vorna stream on|off [--pid PID]\n"
            "Starts or stops the live stream of what programs record (or keep in their replay\n"
            "buffer), to STREAM in ~/.vorna/conf; their recordings go on untouched. Without\n"
            "--pid, every program served.\n",
            stdout);
    else
        fputs(
            "Usage: vorna save [--last SECONDS] [PID]\n"
            "Writes what the replay buffer holds (REPLAY in ~/.vorna/conf) to a new file and\n"
            "prints its path once it is finished. --last saves only the last SECONDS of it.\n",
            stdout);
    // This closing note on exit statuses is printed after each subcommand's own help.
    fputs(
        "The exit status is 0 when every program was reached, 1 when none is served or one\n"
        "failed, 2 for a usage error.\n",
        stdout);
}

}  // namespace

void printControlHelp(const char *name) {
    printHelp(name);
}

int controlCommand(const char *name, int argc, char **argv) {
    auto command = wire::make<wire::Command>();
    // Any name that is not status, toggle or mark starts as Save; "stream" has its verb replaced
    // just below.
    command.verb = uint32_t(strcmp(name, "status") == 0   ? wire::Verb::List
                            : strcmp(name, "toggle") == 0 ? wire::Verb::Toggle
                            : strcmp(name, "mark") == 0   ? wire::Verb::Mark
                                                          : wire::Verb::Save);
    const bool stream = strcmp(name, "stream") == 0;
    if (stream) {
        if (argc > 0 && (strcmp(argv[0], "-h") == 0 || strcmp(argv[0], "--help") == 0)) {
            printHelp(name);
            return 0;
        }
        // The first argument of stream must be on or off; it is then dropped from argv so the loop
        // sees only what follows it.
        if (argc == 0 || (strcmp(argv[0], "on") != 0 && strcmp(argv[0], "off") != 0)) {
            complain("stream: say 'on' or 'off'; try 'vorna stream --help'");
            return exitUsage;
        }
        command.verb = uint32_t(strcmp(argv[0], "on") == 0 ? wire::Verb::StreamOn : wire::Verb::StreamOff);
        --argc;
        ++argv;
    }
    const bool mark = command.verb == uint32_t(wire::Verb::Mark);
    std::string label;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        // For mark, every argument not starting with '-', and every argument after "--", joins the
        // label with single spaces: `vorna mark boss fight` gives "boss fight"; a label word
        // starting with '-' therefore needs "--" before it.
        if (mark && (!options || arg[0] != '-')) {
            label += (label.empty() ? "" : " ") + std::string(arg);
        } else if (mark && strcmp(arg, "--") == 0) {
            options = false;
        } else if (mark && strcmp(arg, "--pid") == 0) {
            if (i + 1 >= argc || !parsePid(argv[i + 1], &command.pid)) {
                complain("%s: --pid needs a process id", name);
                return exitUsage;
            }
            ++i;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printHelp(name);
            return 0;
        } else if (command.verb == uint32_t(wire::Verb::Save) && strcmp(arg, "--last") == 0) {
            if (i + 1 >= argc || !parseSeconds(argv[i + 1], &command.lastSeconds)) {
                complain("%s: --last needs a number of seconds above 0 and up to 3600", name);
                return exitUsage;
            }
            ++i;
        } else if (strcmp(arg, "--pid") == 0) {
            // Outside mark a second pid is refused, whether the first came from --pid or from a
            // bare number.
            if (command.pid || i + 1 >= argc || !parsePid(argv[i + 1], &command.pid)) {
                complain("%s: --pid needs one process id", name);
                return exitUsage;
            }
            ++i;
        } else if (command.pid == 0 && parsePid(arg, &command.pid)) {
        } else {
            complain("%s: '%s' is not a pid nor an option it takes; try 'vorna %s --help'", name, arg, name);
            return exitUsage;
        }
    }

    // The label and its NUL must fit the field of kLabelSize bytes, so at most 255 bytes of text.
    if (label.size() >= sizeof command.label) {
        complain("%s: the label is longer than %u bytes", name, unsigned(sizeof command.label - 1));
        return exitUsage;
    }
    wire::copyText(command.label, sizeof command.label, label.c_str());

    std::string why;
    const std::vector<std::string> sockets = serverSockets(&why);
    // Only an unreadable or unfound folder is an error here; no sockets at all is reported below
    // as no program served.
    if (!why.empty()) {
        complain("%s: %s", name, why.c_str());
        return 1;
    }
    Outcome total;
    // Every server is asked even after one fails; the programs add up across all of them.
    for (const std::string &path : sockets) {
        const Outcome outcome = ask(path, command);
        total.programs += outcome.programs;
        total.failed |= outcome.failed;
    }
    // A mark counts only the programs it reached; one named that had nothing to mark said so.
    if (mark && total.programs == 0 && (total.failed || !command.pid)) {
        // When a server failed it has already printed its reason, so only the case of no program
        // reached gets this extra line.
        if (!total.failed)
            complain(
                "%s: no program of yours is recording or keeps a replay buffer, so no mark was put; start "
                "recording (F8 or 'vorna toggle') or set REPLAY in ~/.vorna/conf",
                name);
        return 1;
    }
    // Zero programs in all means that no server served the pid given, or that no server served any
    // program.
    if (total.programs == 0) {
        if (command.pid)
            complain("%s: no recording server of yours serves pid %u; 'vorna status' lists the programs served", name,
                     unsigned(command.pid));
        else
            complain("%s: no program is served by a recording server of yours; start one with 'vorna run PROGRAM'",
                     name);
        return 1;
    }
    return total.failed ? 1 : 0;
}

}  // namespace vorna
