/*
 * Decides whether the recording server can start where this process runs, by having the dynamic
 * loader list the server's libraries in a child process. It also builds the one-line messages said
 * when a server cannot be reached or cannot run. serverProgramBeside finds the executable.
 * serverRunsHere spawns it with loader tracing and scans the piped output line by line through
 * lackedInLine, with spawnWithDefaultSignals keeping the program's signal setup from reaching the
 * child. unreachableLine and noServerLine turn that outcome and the socket folder's presence into
 * advice.
 */
#include "server_reach.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "wire.h"

extern char **environ;

namespace wire {
namespace {

constexpr int kListingMs = 5000;
// The suffix the loader puts after a library it could not find; sizeof minus one is its length
// without the NUL.
constexpr char kNotFound[] = " => not found";

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line of the listing: "\tlibXi.so.6 => not found".
bool lackedInLine(const char *line, size_t length, char *out, size_t size) {
    while (length > 0 && (*line == '\t' || *line == ' ')) ++line, --length;
    const size_t tail = sizeof kNotFound - 1;
    // A line no longer than the suffix has no name before it and does not count. The name is what
    // lies between the leading blanks and the suffix: "\tlibXi.so.6 => not found" gives
    // "libXi.so.6".
    if (length <= tail || memcmp(line + length - tail, kNotFound, tail) != 0) return false;
    snprintf(out, size, "%.*s", int(length - tail), line);
    return true;
}

// The folder of `socket`: the part before its last slash.
int folderLength(const char *socket) {
    const char *slash = strrchr(socket, '/');
    // With no slash, or a slash only at the start, the length is 1; for "/x.sock" that yields the
    // folder "/".
    return slash && slash != socket ? int(slash - socket) : 1;
}

}  // namespace

bool serverProgramBeside(const char *besideFile, char *out, size_t size) {
    const char *slash = strrchr(besideFile, '/');
    // The count includes the slash, so the server's name follows it directly; without a slash the
    // name alone is written.
    const int folder = slash ? int(slash - besideFile) + 1 : 0;
    int length = snprintf(out, size, "%.*s%s", folder, besideFile, kServerProgram);
#ifdef VORNA_SERVER_FROM_LIBDIR
    // When nothing executable is at the first path, a second one puts the VORNA_SERVER_FROM_LIBDIR
    // text between the folder and the name.
    if (length > 0 && size_t(length) < size && access(out, X_OK) != 0)
        length = snprintf(out, size, "%.*s%s%s", folder, besideFile, VORNA_SERVER_FROM_LIBDIR, kServerProgram);
#endif
    return length > 0 && size_t(length) < size;
}

bool lackedLibrary(const char *listing, char *out, size_t size) {
    for (const char *line = listing; *line;) {
        const char *end = strchr(line, '\n');
        const size_t length = end ? size_t(end - line) : strlen(line);
        if (lackedInLine(line, length, out, size)) return true;
        // Steps past a newline only when one was found, so an unterminated last line ends the loop
        // at its NUL.
        line += length + (end ? 1 : 0);
    }
    return false;
}

bool serverRunsHere(const char *program, char *const *environment, char *why, size_t whySize) {
    const char *name = strrchr(program, '/') ? strrchr(program, '/') + 1 : program;
    if (access(program, X_OK) != 0) {
        snprintf(why, whySize, "%s is not there", program);
        return false;
    }
    char *const *base = environment ? environment : environ;
    size_t count = 0;
    while (base && base[count]) ++count;
    // Two slots beyond the environment: one for the trace variable and one for the terminating
    // null, which calloc already zeroes.
    char **traced = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    int pipeFds[2];
    if (!traced || pipe2(pipeFds, O_CLOEXEC) != 0) {
        free(traced);
        snprintf(why, whySize, "couldn't look at what %s needs (%s)", name, strerror(errno));
        return false;
    }
    // The loader of a program started with this variable lists the libraries it found for it,
    // and those it did not, then exits without running anything of the program.
    char trace[] = "LD_TRACE_LOADED_OBJECTS=1";
    traced[0] = trace;
    // Every LD_PRELOAD entry is dropped from the child's environment; the other entries are shared
    // by pointer.
    for (size_t i = 0, kept = 1; i < count; ++i)
        if (strncmp(base[i], "LD_PRELOAD=", 11) != 0) traced[kept++] = base[i];

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // No /dev/null: a sandbox may mount /dev without devices, and the loader reads nothing.
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    // Both stdout and stderr go into the pipe, so the listing is read whichever stream the loader
    // writes it to.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    spawnWithDefaultSignals(&attributes);
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program, &actions, &attributes, argv, traced);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    free(traced);
    // The parent's write end is closed right after the spawn, so read returns 0 once the child's
    // copy is gone.
    close(pipeFds[1]);
    if (error != 0) {
        close(pipeFds[0]);
        snprintf(why, whySize, "%s cannot start here (%s)", name, strerror(error));
        return false;
    }

    // Line by line: the listing of a server's many libraries is longer than a line is.
    char line[1024], lacked[256] = "";
    size_t held = 0;
    bool ended = false;
    // One deadline covers the whole read: each poll waits only the time left, and when it runs out
    // the loop stops with ended still false.
    const int64_t deadline = nowMs() + kListingMs;
    while (!ended) {
        const int64_t left = deadline - nowMs();
        pollfd ready{pipeFds[0], POLLIN, 0};
        const int polled = left > 0 ? poll(&ready, 1, int(left)) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char chunk[512];
        const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ended = got <= 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                // Bytes past the line buffer are dropped and held stops at 1024, so a line that
                // filled the buffer is later skipped rather than matched cut short.
                if (held < sizeof line) line[held++] = chunk[i];
                continue;
            }
            // Only the first missing library is kept.
            if (!*lacked && held < sizeof line) lackedInLine(line, held, lacked, sizeof lacked);
            held = 0;
        }
    }
    // The last line may end without a newline.
    if (!*lacked && held > 0 && held < sizeof line) lackedInLine(line, held, lacked, sizeof lacked);
    close(pipeFds[0]);
    // A child still running past the deadline is killed, so the waitpid below cannot block.
    if (!ended) kill(pid, SIGKILL);
    // A program whose own SIGCHLD handler reaps every child may have taken it (ECHILD): the
    // listing says what matters.
    int status = 0;
    pid_t reaped;
    do reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (*lacked) {
        snprintf(why, whySize, "%s lacks %s", name, lacked);
        return false;
    }
    if (!ended) {
        snprintf(why, whySize, "the loader did not list what %s needs within %d s", name, kListingMs / 1000);
        return false;
    }
    // Only a reaped child's status is judged. When waitpid failed, a complete listing with nothing
    // missing counts as success.
    if (reaped == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        snprintf(why, whySize, "the loader here cannot load %s", name);
        return false;
    }
    return true;
}

void spawnWithDefaultSignals(posix_spawnattr_t *attributes) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &all);
    // The flags make the spawn apply both sets: an empty mask in the child, and every signal reset
    // to its default action.
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

bool socketFolderThere(const char *socket) {
    char folder[128];
    snprintf(folder, sizeof folder, "%.*s", folderLength(socket), socket);
    return access(folder, F_OK) == 0;
}

void unreachableLine(char *out, size_t size, const char *socket, int error, const char *cannotRun, bool folderThere) {
    // A socket's path fits in sun_path, 108 bytes.
    char folder[128];
    snprintf(folder, sizeof folder, "%.*s", folderLength(socket), socket);
    // No socket folder at all: this process sees a file system other than the server's (a
    // sandbox). The folder without the socket is a server that has ended (its grace for idle
    // servers over, or killed), and the first recording starts one of the program's own.
    const bool elsewhere = error == ENOENT && !folderThere;
    char share[512] = "";
    if (elsewhere)
        snprintf(share, sizeof share, "share %s into this sandbox, e.g. bwrap --bind %s %s", folder, folder, folder);
    // Three wordings: no server can run here at all; the socket's folder is missing, so this is
    // another file system; or the folder is there and a server may yet answer.
    if (cannotRun)
        snprintf(out, size,
                 "couldn't reach the recording server at %s (%s) and none can run here (%s), so nothing is recorded; "
                 "%s%s\n",
                 socket, strerror(error), cannotRun, elsewhere ? "the server runs outside: " : "",
                 elsewhere ? share : "start the program through `vorna run` anew");
    else if (elsewhere)
        snprintf(out, size,
                 "couldn't reach the recording server at %s (%s), so `vorna status`, `vorna toggle` and `vorna save` "
                 "don't see this program; F8 still records, through a server of the program's own; for them to see "
                 "it, %s\n",
                 socket, strerror(error), share);
    else
        snprintf(out, size,
                 "couldn't reach the recording server at %s (%s); `vorna status`, `vorna toggle` and `vorna save` "
                 "see this program once a server answers there or its first recording starts one, and F8 records "
                 "all the same\n",
                 socket, strerror(error));
}

void noServerLine(char *out, size_t size, const char *cannotRun) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    char folder[128];
    // %.100s keeps the runtime path short enough that "/vorna" still fits the 128-byte buffer. The
    // folder is named as serverFolder's first two choices would name it, without its ownership
    // checks.
    if (runtime && *runtime == '/')
        snprintf(folder, sizeof folder, "%.100s/vorna", runtime);
    else
        snprintf(folder, sizeof folder, "/tmp/vorna-%u", unsigned(getuid()));
    snprintf(out, size,
             "no recording server can run here (%s), so nothing is recorded; start the program through "
             "`vorna run` outside this sandbox and share %s into the sandbox, e.g. bwrap --bind %s %s\n",
             cannotRun, folder, folder, folder);
}

}  // namespace wire
