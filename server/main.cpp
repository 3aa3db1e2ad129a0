// vorna-recorder: the recording server. It serves either one connection it was handed
// (--connection FD, from a client that spawned it) or every connection to a socket it listens
// on for the programs of one `vorna run` (--listen PATH --watch PID), for as long as any of
// them lives. A program that keeps a replay buffer without `vorna run`, or whose `vorna run`'s
// server has gone, hands it its connection with --control-socket: the server then listens as
// well, where `vorna run`'s server for that program would, so the program's control link and the
// `vorna` commands reach it, until every connection has ended.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "environment.h"
#include "base/log.h"
#include "server_folder.h"
#include "session/session.h"
#include "wire.h"

using namespace server;

namespace {

// How often a watched program without a pidfd is looked for, and how often the listener checks
// whether it may leave.
constexpr int kPollMs = 500;
// How often a server whose programs have not connected yet looks for its launch chain.
constexpr int64_t kChainLookMs = 2000;
// How long a listening server with nothing to serve stays for the rest of its launch chain, and
// the variable of the server's environment that sets it in seconds (tests shorten it).
constexpr int64_t kIdleGraceMs = 30000;
constexpr char kIdleGraceVariable[] = "VORNA_SERVER_IDLE_SECONDS";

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
        if (arg == "--connection")
            o.connection = int(number(value, "--connection")), ++i;
        else if (arg == "--listen" && value)
            o.listen = value, ++i;
        else if (arg == "--watch")
            o.watch = pid_t(number(value, "--watch")), ++i;
        else if (arg == "--ready-fd")
            o.readyFd = int(number(value, "--ready-fd")), ++i;
        else if (arg == "--detach")
            o.detach = true;
        else if (arg == "--control-socket")
            o.controlSocket = true;
        else
            usage(("'" + arg + "' is not an option it knows").c_str());
    }
    if ((o.connection >= 0) == !o.listen.empty()) usage("give either --connection or --listen");
    if (!o.listen.empty() && o.watch <= 0) usage("--listen needs --watch PID");
    if (o.controlSocket && o.connection < 0) usage("--control-socket goes with --connection");
    return o;
}

void signalReady(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {}
    close(fd);
}

// The program's descriptors that lack close-on-exec came along through exec: a game's listening
// port, a pipe whose reader waits for its end. Only the standard three and those named on the
// command line are ours.
void closeInherited(std::vector<int> kept) {
    kept.push_back(STDERR_FILENO);
    std::sort(kept.begin(), kept.end());
    unsigned first = STDERR_FILENO + 1;
    bool done = true;
    for (int fd : kept) {
        if (fd < int(first)) continue;
        if (unsigned(fd) > first && close_range(first, unsigned(fd) - 1, 0) != 0) done = false;
        first = unsigned(fd) + 1;
    }
    if (close_range(first, ~0u, 0) != 0) done = false;
    if (done) return;
    // Kernels before 5.9 have no close_range.
    DIR *listing = opendir("/proc/self/fd");
    if (!listing) return;
    std::vector<int> open;
    while (dirent *entry = readdir(listing)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (*entry->d_name && !*end && fd > STDERR_FILENO && fd != dirfd(listing)) open.push_back(int(fd));
    }
    closedir(listing);
    for (int fd : open)
        if (!std::binary_search(kept.begin(), kept.end(), fd)) close(fd);
}

// SIGTERM, SIGINT and SIGHUP (a logout, a stopped cgroup, a launcher ending its children) end the
// server as its programs' end would: blocked in every thread from the start and read from a
// signalfd by the main loop, which ends the sessions through `leaving`.
struct Leave {
    int signals = -1;
    int leaving = -1;
    int signal = 0;
};
Leave leave;

void takeLeaveSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    leave.signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    leave.leaving = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    endSessionsOn(leave.leaving);
}

// True once a leave signal has come; the first one is said and ends every session.
bool toldToLeave() {
    if (leave.signal) return true;
    signalfd_siginfo info{};
    if (leave.signals < 0 || read(leave.signals, &info, sizeof info) != ssize_t(sizeof info)) return false;
    leave.signal = int(info.ssi_signo);
    serverLog(kDefaultVerbosity, LogInfo, "vornaRecorder(): %s came; finishing every recording before leaving\n",
              sigabbrev_np(leave.signal) ? (std::string("SIG") + sigabbrev_np(leave.signal)).c_str() : "a signal");
    const uint64_t one = 1;
    if (write(leave.leaving, &one, sizeof one) != ssize_t(sizeof one))
        serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): couldn't end the sessions: %s\n", strerror(errno));
    return true;
}

std::atomic<int> liveSessions{0};
// Written when a session ends, so that the main loop sees the last one go at once.
int sessionEnded = -1;

bool startSession(int fd) {
    liveSessions.fetch_add(1);
    try {
        std::thread([fd] {
            pthread_setname_np(pthread_self(), "vorna-session");
            serveConnection(fd);
            liveSessions.fetch_sub(1);
            const uint64_t one = 1;
            if (write(sessionEnded, &one, sizeof one) < 0) {}
        }).detach();
        return true;
    } catch (const std::system_error &e) {
        serverLog(kDefaultVerbosity, LogError,
                  "vornaRecorder(): cannot start a thread for a program's connection: %s\n", e.what());
        close(fd);
        liveSessions.fetch_sub(1);
        return false;
    }
}

// The watched program: through a pidfd that turns readable when it exits; kill(pid, 0) every
// half second where the kernel has no pidfd_open (before 5.3).
class Watch {
public:
    explicit Watch(pid_t pid) : pid_(pid), pidfd_(int(syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watch() {
        if (pidfd_ >= 0) close(pidfd_);
    }
    int fd() const { return gone_ ? -1 : pidfd_; }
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

int64_t monotonicMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether a process of this user, other than us, was started with VORNA_SERVER naming `path`.
// The first process of a launch chain may leave before the program it started draws a frame and
// connects (`sh -c 'game &'`, a launcher that starts the game and exits, Wine's start): the chain
// lives on in the processes that inherited its environment. Asked only while no program is
// connected and the watched one has gone.
bool chainLivesOn(const std::string &path) {
    // Looked over once every two seconds at most: the answer only decides when to leave.
    static int64_t nextLookMs = 0;
    static bool lives = false;
    const int64_t nowMs = monotonicMs();
    if (nowMs < nextLookMs) return lives;
    nextLookMs = nowMs + kChainLookMs;
    const std::string entry = std::string(VORNA_ENV_SERVER) + "=" + path;
    DIR *listing = opendir("/proc");
    if (!listing) return false;
    bool found = false;
    const pid_t self = getpid();
    while (!found) {
        dirent *process = readdir(listing);
        if (!process) break;
        char *end = nullptr;
        const long pid = strtol(process->d_name, &end, 10);
        if (!*process->d_name || *end || pid <= 0 || pid == self) continue;
        struct stat owner {};
        if (fstatat(dirfd(listing), process->d_name, &owner, 0) != 0 || owner.st_uid != getuid()) continue;
        // An exited process that nobody has reaped yet shows an empty environment.
        std::ifstream environment(std::string("/proc/") + process->d_name + "/environ", std::ios::binary);
        std::string variable;
        while (!found && std::getline(environment, variable, '\0')) found = variable == entry;
    }
    closedir(listing);
    lives = found;
    return found;
}

int64_t idleGraceMs() {
    const char *text = getenv(kIdleGraceVariable);
    if (!text || !*text) return kIdleGraceMs;
    char *end = nullptr;
    errno = 0;
    const double seconds = strtod(text, &end);
    if (*end || errno || !(seconds >= 0 && seconds <= 86400)) {
        serverLog(kDefaultVerbosity, LogWarn, "vornaRecorder(): %s=%s is not a number of seconds; %lld is used\n",
                  kIdleGraceVariable, text, static_cast<long long>(kIdleGraceMs / 1000));
        return kIdleGraceMs;
    }
    return int64_t(seconds * 1000);
}

// When a listening server leaves: once the program it watches has gone and no connection is open
// (no program draws, nothing records), at once when no other process of its launch chain lives,
// else after the grace. The chain's first process may leave before the program it started
// connects (`sh -c 'game &'`, a launcher that starts the game and exits), and the grace waits for
// that program; a launcher's helper that lingers for hours serves nobody and keeps no server.
class IdleRule {
public:
    IdleRule(Watch *watch, std::string path) : watch_(watch), path_(std::move(path)), graceMs_(idleGraceMs()) {}
    bool mayLeave() {
        if (!watch_->gone() || liveSessions.load() != 0) {
            idleSinceMs_ = -1;
            return false;
        }
        const int64_t now = monotonicMs();
        if (idleSinceMs_ < 0) idleSinceMs_ = now;
        if (!chainLivesOn(path_)) return true;
        if (now - idleSinceMs_ < graceMs_) return false;
        serverLog(kDefaultVerbosity, LogInfo,
                  "vornaRecorder(): no program to serve for %.0f s; leaving, though processes of its launch chain "
                  "live on (a program they start later starts a server of its own)\n",
                  double(graceMs_) / 1000);
        return true;
    }

private:
    Watch *watch_;
    std::string path_;
    int64_t graceMs_;
    int64_t idleSinceMs_ = -1;
};

int connectTo(const std::string &path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The socket this server listens on, and the file bind() made for it: at the end it is removed
// only while the name is still that file, not one a later server put there.
struct Listener {
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() {
        if (fd < 0) return;
        struct stat now {};
        if (lstat(path.c_str(), &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino)
            unlink(path.c_str());
        close(fd);
    }
    bool open(const std::string &where) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (where.size() >= sizeof address.sun_path) {
            serverLog(kDefaultVerbosity, LogError,
                      "vornaRecorder(): the socket path %s is longer than %zu bytes; choose a shorter one\n",
                      where.c_str(), sizeof address.sun_path - 1);
            return false;
        }
        memcpy(address.sun_path, where.c_str(), where.size());
        struct stat st {};
        if (lstat(where.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // A socket that answers is another server's, serving its programs still.
            const int other = connectTo(where);
            if (other >= 0) {
                close(other);
                serverLog(kDefaultVerbosity, LogError,
                          "vornaRecorder(): another recording server listens on %s already; it is left alone\n",
                          where.c_str());
                return false;
            }
            unlink(where.c_str());
        }
        int made = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // bind() creates the socket file with the umask applied; nothing else runs yet, so the
        // process-wide umask may be narrowed for this one call.
        const mode_t previous = umask(0177);
        int rc = made >= 0 ? bind(made, reinterpret_cast<struct sockaddr *>(&address), sizeof address) : -1;
        umask(previous);
        const bool bound = rc == 0 && lstat(where.c_str(), &file) == 0;
        if (!bound || listen(made, 16) != 0) {
            serverLog(kDefaultVerbosity, LogError,
                      "vornaRecorder(): cannot listen on %s: %s; check that its directory exists and is yours\n",
                      where.c_str(), strerror(errno));
            if (bound) unlink(where.c_str());
            if (made >= 0) close(made);
            return false;
        }
        fd = made;
        path = where;
        return true;
    }

    int fd = -1;
    std::string path;
    struct stat file {};
};

void accept(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        serverLog(
            kDefaultVerbosity, LogWarn,
            "vornaRecorder(): refused a connection from pid %d of user %u; only user %u's programs are recorded here\n",
            int(peer.pid), unsigned(peer.uid), unsigned(getuid()));
        close(fd);
        return;
    }
    startSession(fd);
}

// Serves until `done` says the server may leave, or a leave signal came and every session has
// finished. New connections are taken until then.
template <typename Done>
void serve(Listener *listener, Watch *watch, Done done) {
    for (;;) {
        if (toldToLeave() ? liveSessions.load() == 0 : done()) return;
        const int watched = watch && !watch->gone() ? watch->fd() : -1;
        struct pollfd fds[4] = {{listener && !leave.signal ? listener->fd : -1, POLLIN, 0},
                                {watched, POLLIN, 0},
                                {leave.signals, POLLIN, 0},
                                {sessionEnded, POLLIN, 0}};
        if (poll(fds, 4, kPollMs) <= 0) continue;
        if (fds[3].revents & POLLIN) {
            uint64_t count;
            if (read(sessionEnded, &count, sizeof count) < 0) {}
        }
        if (fds[0].revents & POLLIN) accept(listener->fd);
    }
}

int serveOne(int fd) {
    if (!startSession(fd)) return 1;
    serve(nullptr, nullptr, [] { return liveSessions.load() == 0; });
    return 0;
}

int serveListening(const Options &o) {
    Watch watch(o.watch);
    Listener listener;
    if (!listener.open(o.listen)) return 1;
    signalReady(o.readyFd);
    IdleRule idle(&watch, o.listen);
    serve(&listener, &watch, [&] { return idle.mayLeave(); });
    return 0;
}

// The handed connection's peer is the program; its socket goes where its control link and the
// `vorna` commands look. Accepted connections are served as a listening server's are, and the
// server ends once the program's connection and every other one have.
int serveOneWithControl(int fd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    char path[sizeof(sockaddr_un{}.sun_path)], why[512] = "its peer is unknown";
    Listener listener;
    const bool named = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                       wire::serverSocketFor(peer.pid, path, sizeof path, why, sizeof why);
    if (!named)
        serverLog(kDefaultVerbosity, LogWarn,
                  "vornaRecorder(): no socket for `vorna save` and the program's control link (%s); the program is "
                  "recorded, but `vorna save`, `vorna toggle` and the key watcher can't reach it\n",
                  why);
    if (!named || !listener.open(path)) return serveOne(fd);
    if (!startSession(fd)) return 1;
    serve(&listener, nullptr, [] { return liveSessions.load() == 0; });
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    closeInherited({options.connection, options.readyFd});
    takeLeaveSignals();
    sessionEnded = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    // Write errors past a file-size limit become EFBIG, as they were inside the program.
    signal(SIGXFSZ, SIG_IGN);
    if (options.detach) {
        pid_t child = fork();
        if (child < 0) {
            serverLog(kDefaultVerbosity, LogError, "vornaRecorder(): cannot start in the background: %s\n",
                      strerror(errno));
            return 1;
        }
        if (child > 0) _exit(0);
        // A process group of its own: Ctrl-C in the program's terminal goes to the program's
        // process group, and the recording it leaves must still be finished. Not a session of its
        // own: the scheduler groups each session's processes (autogroup), and only inside the
        // program's group does a program thread that wakes take the CPU at once from our
        // idle-time encoder; from a group of its own the encoder kept the core for the rest of
        // its slice, 2.7 ms a wake on average at 1920x1080. In the background of the program's
        // terminal, `stty tostop` would stop us at our first log line there: with SIGTTOU ignored
        // the line is written, and with SIGTTIN ignored a read fails instead of stopping us.
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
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
