#include "server_link.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "environment.h"
#include "server_folder.h"
#include "server_reach.h"

extern char **environ;

namespace mivo {
namespace {

// How long the server may take to start and open the file and the encoder. It answers in tens
// of milliseconds; a loaded machine loading FFmpeg for a fresh server can take seconds.
constexpr int kAnswerMs = 10000;
constexpr char kFn[] = "mivoClientCreate";
// The descriptor a server we start finds its end of the socket at.
constexpr int kServerFd = 3;

union Record {
    wire::Header header;
    char bytes[wire::kMaxRecord];
};

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sendRecord(int fd, const void *record, size_t size, int passFd = -1) {
    iovec data{const_cast<void *>(record), size};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    ssize_t sent;
    do sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(size);
}

// The server's executable, next to this library in the build tree and the installed tree alike.
bool serverPath(char *path, size_t size) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&serverPath), &info) || !info.dli_fname) return false;
    return wire::serverProgramBeside(info.dli_fname, path, size);
}

// Whether a server of our own can start here, asked once a process: where it cannot (a sandbox
// whose /usr lacks FFmpeg), it would only fail with the loader's words.
const char *cannotRunHere(const char *program) {
    static int runs = -1;
    static char why[256];
    // One that is not there at all is a broken install, which spawnServer() reports as such.
    if (runs < 0) runs = access(program, X_OK) != 0 || wire::serverRunsHere(program, nullptr, why, sizeof why);
    return runs ? nullptr : why;
}

// The program's environment, less what belongs to the program alone: the server must not load
// our preload layer into itself, nor look for a server of its own.
char **serverEnvironment() {
    size_t count = 0;
    while (environ && environ[count]) ++count;
    char **out = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    if (!out) return nullptr;
    size_t kept = 0;
    const size_t serverEnvLength = strlen(VORNA_ENV_SERVER);
    for (size_t i = 0; i < count; ++i) {
        const char *entry = environ[i];
        if (strncmp(entry, "LD_PRELOAD=", 11) == 0) continue;
        if (strncmp(entry, VORNA_ENV_SERVER, serverEnvLength) == 0 && entry[serverEnvLength] == '=') continue;
        out[kept++] = const_cast<char *>(entry);
    }
    return out;
}

// Starts `vorna-recorder --connection 3 --detach` with the other end of a socket pair. posix_spawn
// rather than fork: the program may have many threads, and glibc's posix_spawn runs none of the
// program's fork handlers. The server forks once more and its first process exits at once, so
// the server is no child of the program's (no zombie for it to reap, no SIGCHLD of ours in its
// way) and it sits in a session of its own, out of reach of a terminal's Ctrl-C. That first
// process is reaped later, without waiting (`*spawned`): it exits only once the server's
// libraries are loaded, which can take a while.
// A replay buffer's server, and one standing in for the server of a `vorna run` that has gone, also
// listen where `vorna save` and the preload layer's control link look for this process's server
// (--control-socket).
int spawnServer(const char *program, bool controlSocket, pid_t *spawned, char *text, size_t textSize) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        snprintf(text, textSize, "%s(): couldn't make a socket for the recording server (%s)\n", kFn, strerror(errno));
        return -1;
    }
    // dup2 onto itself would leave close-on-exec set.
    if (pair[1] == kServerFd) {
        int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kServerFd + 1);
        close(pair[1]);
        pair[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kServerFd);
    wire::spawnWithDefaultSignals(&attributes);
    char fdText[] = "3";
    char connection[] = "--connection", detach[] = "--detach", control[] = "--control-socket";
    char *argv[] = {const_cast<char *>(program),       connection, fdText, detach,
                    controlSocket ? control : nullptr, nullptr};
    char **environment = serverEnvironment();
    pid_t pid = -1;
    int error = environment ? posix_spawn(&pid, program, &actions, &attributes, argv, environment) : ENOMEM;
    free(environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (error != 0) {
        close(pair[0]);
        snprintf(text, textSize, "%s(): couldn't start the recording server %.3000s (%s); reinstall Vorna\n", kFn,
                 program, strerror(error));
        return -1;
    }
    *spawned = pid;
    return pair[0];
}

int connectTo(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    // Non-blocking: a stopped server's full backlog makes connect() fail at once, not wait.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int result;
    do result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    while (result < 0 && errno == EINTR);
    if (result == 0) return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

bool isPreloadLoaded() {
    void *preload = dlopen("libvorna-preload.so", RTLD_LAZY | RTLD_NOLOAD);
    if (preload) dlclose(preload);
    return preload != nullptr;
}

}  // namespace

ServerLink::~ServerLink() {
    if (fd_ >= 0) close(fd_);
    reapSpawned();
}

// A program whose own SIGCHLD handler reaps every child may have taken it already (ECHILD): just
// as good. One that outlives a recording stays a zombie until the program reaps or ends.
void ServerLink::reapSpawned() {
    if (spawned_ <= 0) return;
    int result;
    do result = waitpid(spawned_, nullptr, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result != 0) spawned_ = 0;
}

bool ServerLink::connectOrSpawn(bool controlSocket) {
    // The server of the `vorna run` that started us. Without one, or with that one gone (killed),
    // the server our replay buffer started, which holds the buffer a recording rides on. Neither:
    // then one of our own, as for a program started without `vorna run`, where one can run.
    const char *address = getenv(VORNA_ENV_SERVER);
    const bool ran = address && *address;
    int error = 0;
    if (ran && (fd_ = connectTo(address)) < 0) error = errno;
    // Looked at before serverSocketFor() makes the folder, for the one line said when nothing answers.
    const bool folderThere = ran && wire::socketFolderThere(address);
    char own[sizeof(sockaddr_un{}.sun_path)], why[512];
    if (fd_ < 0 && wire::serverSocketFor(getpid(), own, sizeof own, why, sizeof why) && access(own, F_OK) == 0)
        fd_ = connectTo(own);
    if (fd_ >= 0) return true;
    char program[4096];
    if (!serverPath(program, sizeof program)) {
        snprintf(
            answer_, sizeof answer_,
            "%s(): couldn't find where libmivo.so.0 lies, so no recording server can be started; reinstall Vorna\n",
            kFn);
        return false;
    }
    if (const char *cannotRun = cannotRunHere(program)) {
        // Said once a process, not at each press. Where `vorna run` named a server, the preload
        // layer's control link, which tries it at the first frame, has said it already.
        static bool said = false;
        const bool saidByLink = ran && isPreloadLoaded();
        answer_[0] = '\0';
        if (said || saidByLink) return false;
        said = true;
        const int prefix = snprintf(answer_, sizeof answer_, "%s(): ", kFn);
        if (ran)
            wire::unreachableLine(answer_ + prefix, sizeof answer_ - prefix, address, error, cannotRun, folderThere);
        else
            wire::noServerLine(answer_ + prefix, sizeof answer_ - prefix, cannotRun);
        return false;
    }
    // A program of a `vorna run` whose server has gone finds its control link again through the
    // one it starts here.
    fd_ = spawnServer(program, controlSocket || ran, &spawned_, answer_, sizeof answer_);
    return fd_ >= 0;
}

bool ServerLink::open(const wire::Start &start, int poolFd, const char *program, int waitMs) {
    if (!connectOrSpawn(start.replaySeconds > 0)) return false;
    wire::Hello hello = wire::make<wire::Hello>();
    hello.pid = uint32_t(getpid());
    hello.pointerBits = uint32_t(sizeof(void *) * 8);
    wire::copyText(hello.program, sizeof hello.program, program);
    // Both at once: the server reads the start after its welcome.
    if (!sendRecord(fd_, &hello, sizeof hello)) {
        snprintf(answer_, sizeof answer_, "%s(): the recording server did not answer; nothing is recorded\n", kFn);
        return false;
    }
    if (!sendRecord(fd_, &start, sizeof start, poolFd)) {
        snprintf(answer_, sizeof answer_,
                 "%s(): the recording server did not start the recording; nothing is recorded\n", kFn);
        return false;
    }
    state_ = State::Starting;
    answerDeadlineMs_ = nowMs() + kAnswerMs;
    // A server started just now for this recording has nothing to be stopped or busy with but
    // its own start; and until it reads the pool, the frames it would miss are few.
    awaitStart(spawned_ ? kAnswerMs : waitMs);
    return state_ == State::Starting || state_ == State::Live;
}

void ServerLink::notStarted(const char *why) {
    snprintf(answer_, sizeof answer_, "%s(): the recording server %s; nothing is recorded\n", kFn, why);
    state_ = State::Ended;
}

// The welcome, then the server's answer to the start, taken as they come within `waitMs`.
void ServerLink::awaitStart(int waitMs) {
    const int64_t deadline = nowMs() + waitMs;
    while (state_ == State::Starting) {
        Record in;
        ssize_t got = recv(fd_, in.bytes, sizeof in.bytes, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t now = nowMs();
            if (now >= answerDeadlineMs_)
                return notStarted(welcomed_ ? "did not start the recording within 10 s" : "did not answer within 10 s");
            if (now >= deadline) return;
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, int((deadline < answerDeadlineMs_ ? deadline : answerDeadlineMs_) - now));
            continue;
        }
        const wire::Type type = got > 0 ? wire::classify(in.bytes, size_t(got)) : wire::Type{};
        if (!welcomed_) {
            if (type != wire::Type::Welcome || size_t(got) != sizeof(wire::Welcome))
                return notStarted("did not answer");
            welcomed_ = true;
            continue;
        }
        if (type != wire::Type::Started || size_t(got) != sizeof(wire::Started))
            return notStarted("did not start the recording");
        wire::Started started;
        memcpy(&started, in.bytes, sizeof started);
        started.text[sizeof started.text - 1] = '\0';
        wire::copyText(answer_, sizeof answer_, started.text);
        state_ = started.ok ? State::Live : State::Ended;
    }
}

void ServerLink::lose(const char *reason) {
    if (state_ == State::Live) {
        state_ = State::Gone;
        goneReason_ = reason;
    }
}

void ServerLink::handle(const void *record, size_t bytes, FramePool *pool) {
    switch (wire::classify(record, bytes)) {
        case wire::Type::SlotFree: {
            wire::SlotFree freed;
            memcpy(&freed, record, sizeof freed);
            if (pool) pool->release(freed.slot);
            break;
        }
        case wire::Type::Ended:
            if (state_ == State::Live) state_ = State::Ended;
            break;
        default:
            lose("it sent a message that was not understood");
            break;
    }
}

void ServerLink::poll(FramePool &pool) {
    reapSpawned();
    if (state_ == State::Starting) awaitStart(0);
    while (fd_ >= 0 && state_ != State::Closed && state_ != State::Starting && state_ != State::Gone) {
        Record in;
        ssize_t got = recv(fd_, in.bytes, sizeof in.bytes, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            lose(got == 0 ? "it closed the connection" : strerror(errno));
            return;
        }
        handle(in.bytes, size_t(got), &pool);
    }
}

bool ServerLink::waitAndPoll(FramePool &pool, int timeoutMs) {
    if (fd_ < 0 || state_ != State::Live) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) < 0 && errno != EINTR) return false;
    poll(pool);
    return state_ == State::Live;
}

bool ServerLink::sendFrame(const wire::Frame &frame) {
    if (state_ != State::Live && state_ != State::Starting) return false;
    if (sendRecord(fd_, &frame, sizeof frame)) return true;
    // A full socket means the server is behind: the frame is dropped, the link stays.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) lose(strerror(errno));
    return false;
}

void ServerLink::stop(int64_t stopNs, uint64_t dropped) {
    if (fd_ < 0) return;
    if (state_ == State::Live || state_ == State::Starting) {
        wire::Stop stop = wire::make<wire::Stop>();
        stop.stopTimeNs = stopNs;
        stop.droppedSoFar = dropped;
        sendRecord(fd_, &stop, sizeof stop);
    }
    close(fd_);
    fd_ = -1;
    state_ = State::Closed;
}

}  // namespace mivo
