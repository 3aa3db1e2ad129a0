// vorna-recorder: the recording server. It serves either one connection it was handed
// (--connection FD, from a client that spawned it) or every connection to a socket it listens
// on for the programs of one `vorna run` (--listen PATH --watch PID). A program started without
// `vorna run` that keeps a replay buffer hands it its buffer's connection with --control-socket:
// the server then listens as well, where `vorna run`'s server for that program would, so the
// program's control link and the `vorna` commands reach it, until the handed connection ends.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "log.h"
#include "server_folder.h"
#include "session.h"

using namespace mivo;

namespace {

// How often a watched program without a pidfd is looked for, and how often the listener checks
// whether it may leave.
constexpr int kPollMs = 500;

struct Options {
    int connection = -1;
    std::string listen;
    pid_t watch = 0;
    int readyFd = -1;
    bool detach = false;
    bool controlSocket = false;
};

void usage(const char *why) {
    serverLog(kDefaultVerbosity, LogError,
              "vornaRecorder(): %s; run it as vorna-recorder --connection FD [--control-socket] [--detach] or "
              "vorna-recorder --listen PATH --watch PID [--ready-fd FD] [--detach]\n",
              why);
    exit(2);
}

long number(const char *text, const char *option) {
    char *end = nullptr;
    errno = 0;
    long value = text ? strtol(text, &end, 10) : -1;
    if (!text || !*text || *end || errno || value < 0 || value > INT32_MAX)
        usage((std::string(option) + " needs a number").c_str());
    return value;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--connection") o.connection = int(number(value, "--connection")), ++i;
        else if (arg == "--listen" && value) o.listen = value, ++i;
        else if (arg == "--watch") o.watch = pid_t(number(value, "--watch")), ++i;
        else if (arg == "--ready-fd") o.readyFd = int(number(value, "--ready-fd")), ++i;
        else if (arg == "--detach") o.detach = true;
        else if (arg == "--control-socket") o.controlSocket = true;
        else usage(("'" + arg + "' is not an option it knows").c_str());
    }
    if ((o.connection >= 0) == !o.listen.empty())
        usage("give either --connection or --listen");
    if (!o.listen.empty() && o.watch <= 0) usage("--listen needs --watch PID");
    if (o.controlSocket && o.connection < 0) usage("--control-socket goes with --connection");
    return o;
}

void signalReady(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

void runSession(int fd) {
    pthread_setname_np(pthread_self(), "vorna-session");
    serveConnection(fd);
}

int serveOne(int fd) {
    std::thread session(runSession, fd);
    session.join();
    return 0;
}

std::atomic<int> liveSessions{0};

// The watched program: through a pidfd that turns readable when it exits; kill(pid, 0) every
// half second where the kernel has no pidfd_open (before 5.3).
class Watch {
public:
    explicit Watch(pid_t pid) : pid_(pid), pidfd_(int(syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watch() {
        if (pidfd_ >= 0) close(pidfd_);
    }
    int fd() const { return pidfd_; }
    bool gone() {
        if (gone_) return true;
        if (pidfd_ >= 0) {
            struct pollfd p = {pidfd_, POLLIN, 0};
            gone_ = poll(&p, 1, 0) > 0;
        } else {
            gone_ = kill(pid_, 0) != 0 && errno == ESRCH;
        }
        return gone_;
    }

private:
    pid_t pid_;
    int pidfd_;
    bool gone_ = false;
};

int listenSocket(const std::string &path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): the socket path %s is longer than %zu bytes; choose a shorter one\n",
                  path.c_str(), sizeof address.sun_path - 1);
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    // bind() creates the socket file with the umask applied; nothing else runs yet, so the
    // process-wide umask may be narrowed for this one call.
    const mode_t previous = umask(0177);
    int rc = fd >= 0 ? bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) : -1;
    umask(previous);
    if (rc != 0 || listen(fd, 16) != 0) {
        serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): cannot listen on %s: %s; check that its directory exists and is yours\n",
                  path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void accept(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        serverLog(kDefaultVerbosity, LogWarn,
                  "vornaRecorder(): refused a connection from pid %d of user %u; only user %u's programs are recorded here\n",
                  int(peer.pid), unsigned(peer.uid), unsigned(getuid()));
        close(fd);
        return;
    }
    liveSessions.fetch_add(1);
    try {
        std::thread([fd] {
            runSession(fd);
            liveSessions.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &e) {
        serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): cannot start a thread for a program's connection: %s\n", e.what());
        close(fd);
        liveSessions.fetch_sub(1);
    }
}

int serveListening(const Options &o) {
    Watch watch(o.watch);
    int listener = listenSocket(o.listen);
    if (listener < 0) return 1;
    signalReady(o.readyFd);
    while (!watch.gone() || liveSessions.load() > 0) {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        const bool watching = watch.fd() >= 0 && !watch.gone();
        int rc = poll(fds, watching ? 2 : 1, kPollMs);
        if (rc > 0 && (fds[0].revents & POLLIN)) accept(listener);
    }
    unlink(o.listen.c_str());
    close(listener);
    return 0;
}

// The handed connection's peer is the program; its socket goes where its control link and the
// `vorna` commands look. Accepted connections are served as a listening server's are, and the
// server ends once the program's connection and every other one have.
int serveOneWithControl(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    char path[sizeof(sockaddr_un{}.sun_path)], why[512] = "its peer is unknown";
    int listener = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        wire::serverSocketFor(peer.pid, path, sizeof path, why, sizeof why))
        listener = listenSocket(path);
    else
        serverLog(kDefaultVerbosity, LogWarn,
                  "vornaRecorder(): no socket for `vorna save` and the program's control link (%s); the replay buffer "
                  "is kept but can't be saved from outside\n",
                  why);
    if (listener < 0) return serveOne(fd);
    liveSessions.fetch_add(1);
    std::thread session([fd] {
        runSession(fd);
        liveSessions.fetch_sub(1);
    });
    while (liveSessions.load() > 0) {
        struct pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) > 0 && (ready.revents & POLLIN)) accept(listener);
    }
    session.join();
    unlink(path);
    close(listener);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Write errors past a file-size limit become EFBIG, as they were inside the program.
    signal(SIGXFSZ, SIG_IGN);
    if (options.detach) {
        pid_t child = fork();
        if (child < 0) {
            serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): cannot start in the background: %s\n", strerror(errno));
            return 1;
        }
        if (child > 0) _exit(0);
        // A session of its own: Ctrl-C in the program's terminal goes to the program's process
        // group, and the recording it leaves must still be finished.
        setsid();
    }
    // Every thread inherits this: a recorder that wakes for a frame never preempts the
    // program's threads, yet keeps its full share of the CPU.
    struct sched_param param {};
    sched_setscheduler(0, SCHED_BATCH, &param);

    if (options.connection >= 0) {
        fcntl(options.connection, F_SETFD, FD_CLOEXEC);
        signalReady(options.readyFd);
        return options.controlSocket ? serveOneWithControl(options.connection) : serveOne(options.connection);
    }
    return serveListening(options);
}
