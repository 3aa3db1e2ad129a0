/*
 * Finds the user's socket folder, checks whether a server answers at a socket, and starts the
 * recording server so it can signal readiness through a pipe. startServer checks that the server
 * is executable, gets a socket path for this pid from wire, and spawns the server. The spawned
 * server gets an environment without LD_PRELOAD, /dev/null as stdin and stdout, and the pipe's
 * write end as fd 3. It then reaps the first process and waits up to kReadyMs for one byte on the
 * pipe. The socket path is returned only once that byte has been read.
 */
#include "server_start.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "server_folder.h"
#include "wire.h"

extern char **environ;

namespace vorna {
namespace {

// How long the server may take to load and listen.
constexpr int kReadyMs = 10000;

std::string errorText(int error) {
    return strerror(error);
}

}  // namespace

std::string serverDirectory(std::string *why) {
    char folder[sizeof(sockaddr_un{}.sun_path)], reason[512];
    if (wire::serverFolder(folder, sizeof folder, reason, sizeof reason)) return folder;
    *why = reason;
    return {};
}

bool serverAnswers(const std::string &path, int *error) {
    int ignored;
    if (!error) error = &ignored;
    *error = ENAMETOOLONG;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    // The connect is the whole check: nothing is sent, and the socket is closed right away.
    const bool answers = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    *error = answers ? 0 : errno;
    close(fd);
    return answers;
}

std::string startServer(const std::string &libraries, std::string *why) {
    const std::string program = libraries + "/" + wire::kServerProgram;
    if (access(program.c_str(), X_OK) != 0) {
        *why = program + " not found";
        return {};
    }
    char path[sizeof(sockaddr_un{}.sun_path)], reason[512];
    if (!wire::serverSocketFor(getpid(), path, sizeof path, reason, sizeof reason)) {
        *why = reason;
        return {};
    }
    const std::string socketPath = path;

    // O_CLOEXEC keeps both ends out of the program this process later becomes; the server still
    // gets the write end, because the dup2 to fd 3 makes a new descriptor.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *why = "couldn't make a pipe: " + errorText(errno);
        return {};
    }
    // "3" must match the dup2 target below; --watch passes our pid, which the program keeps after
    // exec.
    const std::string readyFd = "3", watch = std::to_string(getpid());
    std::vector<const char *> argv = {program.c_str(), "--listen",      socketPath.c_str(), "--watch", watch.c_str(),
                                      "--ready-fd",    readyFd.c_str(), "--detach",         nullptr};
    // The server loads none of what the program is given: no preload layer, no one else's.
    std::vector<char *> environment;
    // The vector holds pointers into environ, not copies, so environ must stay unchanged until
    // posix_spawn returns.
    for (char **entry = environ; entry && *entry; ++entry)
        if (strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.push_back(*entry);
    environment.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char *const *>(argv.data()),
                            environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // Once our copy is closed, only the server holds the write end: if it exits without writing,
    // poll reports the hang-up at once instead of waiting out kReadyMs.
    close(ready[1]);
    if (error != 0) {
        close(ready[0]);
        *why = "couldn't start " + program + ": " + errorText(error);
        return {};
    }
    // With --detach the first process leaves once the server runs on in a process of its own,
    // so the program we become has no child of ours to reap.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    pollfd answer{ready[0], POLLIN, 0};
    char byte = 0;
    int polled;
    // An interrupted poll starts over with the full timeout.
    do polled = poll(&answer, 1, kReadyMs);
    while (polled < 0 && errno == EINTR);
    // A timeout, a poll error, or a closed pipe (read returns 0) all count as not listening.
    const bool listening = polled > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!listening) {
        *why = program + " did not start listening at " + socketPath;
        return {};
    }
    return socketPath;
}

}  // namespace vorna
