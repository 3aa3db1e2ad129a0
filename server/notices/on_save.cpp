#include "notices/on_save.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "extra_settings.h"
#include "setting_values.h"

extern char **environ;

namespace server {
namespace {

constexpr size_t kFirstLineMax = 512;

struct Run {
    pid_t pid;
    int errors;  // the read end of the command's standard error
    std::string path;
    std::string kind;
    uint32_t verbosity;
};

enum class Got { Data, End, Nothing };

// Keeps the first line of the command's standard error and reads the rest away, so a chatty
// command never blocks on a full pipe.
Got readErrors(int fd, std::string *firstLine, bool *lineDone) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return Got::End;
    if (n < 0) return errno == EINTR ? Got::Data : errno == EAGAIN ? Got::Nothing : Got::End;
    for (ssize_t i = 0; i < n && !*lineDone; ++i) {
        if (buffer[i] == '\n' || firstLine->size() >= kFirstLineMax)
            *lineDone = true;
        else
            *firstLine += buffer[i];
    }
    return Got::Data;
}

// On a thread of its own. The pid's descriptor tells the command's end even while something it
// started in the background still holds its standard error open.
void watch(const Run &run) {
    const int pidfd = int(syscall(SYS_pidfd_open, run.pid, 0));
    std::string firstLine;
    bool lineDone = false;
    for (;;) {
        pollfd fds[2] = {{run.errors, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(fds, pidfd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents && readErrors(run.errors, &firstLine, &lineDone) == Got::End) break;
        if (pidfd >= 0 && fds[1].revents) {
            fcntl(run.errors, F_SETFL, O_NONBLOCK);
            while (readErrors(run.errors, &firstLine, &lineDone) == Got::Data) {}
            break;
        }
    }
    close(run.errors);
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {}
    const std::string path = printable(run.path), line = printable(firstLine);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        serverLog(run.verbosity, LogInfo, "Vorna's ON_SAVE command for the %s %s exited with status 0\n",
                  run.kind.c_str(), path.c_str());
    else if (WIFEXITED(status))
        serverLog(run.verbosity, LogWarn,
                  "vornaRecorder(): the ON_SAVE command for the %s %s exited with status %d%s%s\n", run.kind.c_str(),
                  path.c_str(), WEXITSTATUS(status), line.empty() ? "" : ": ", line.c_str());
    else
        serverLog(run.verbosity, LogWarn,
                  "vornaRecorder(): the ON_SAVE command for the %s %s was ended by signal %d%s%s\n", run.kind.c_str(),
                  path.c_str(), WTERMSIG(status), line.empty() ? "" : ": ", line.c_str());
}

struct BadOnSave {
    uint32_t verbosity;
};

// The server reads every key but says only ON_SAVE's faults: the program says the others.
void sayBadOnSave(void *context, const char *key, const char *value, const char *defaultText) {
    if (strcmp(key, "ON_SAVE") != 0) return;
    char line[512];
    settings::badValueLine(line, sizeof line, key, value, defaultText);
    serverLog(static_cast<const BadOnSave *>(context)->verbosity, LogWarn, "%s", line);
}

}  // namespace

std::string readOnSave(const std::string &program, uint32_t verbosity) {
    auto settings = std::make_unique<extra::ExtraSettings>();
    BadOnSave bad{verbosity};
    extra::readExtraSettings(settings.get(), program.c_str(), sayBadOnSave, &bad);
    return settings->onSave;
}

void runOnSave(const std::string &command, const std::string &path, const char *kind, uint32_t verbosity) {
    if (command.empty()) return;
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
        serverLog(verbosity, LogWarn, "vornaRecorder(): the ON_SAVE command for the %s %s was not run: %s\n", kind,
                  printable(path).c_str(), strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of the server's own output is handed on: a command left running would hold it open
    // for whoever reads the server's output to its end.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: a terminal's signals and the server's end leave it alone. What the
    // server blocks or ignores would be inherited through exec; the command gets the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ, SIGTTOU, SIGTTIN})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string script = command + " \"$@\"";
    const char *const argv[] = {"sh", "-c", script.c_str(), "vorna", path.c_str(), kind, nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(errors[1]);
    if (error != 0) {
        close(errors[0]);
        serverLog(verbosity, LogWarn, "vornaRecorder(): the ON_SAVE command for the %s %s was not run: %s\n", kind,
                  printable(path).c_str(), strerror(error));
        return;
    }
    Run run{pid, errors[0], path, kind, verbosity};
    try {
        std::thread(watch, run).detach();
    } catch (const std::system_error &) {
        // Nobody to wait for it: it is let go, and its status is not known.
        close(errors[0]);
        serverLog(verbosity, LogWarn,
                  "vornaRecorder(): the ON_SAVE command for the %s %s runs, but no thread can wait for its status\n",
                  kind, printable(path).c_str());
    }
}

}  // namespace server
