// Nothing here waits: the socket is non-blocking from the start, and a Unix socket's connect()
// either succeeds or fails at once. A server that cannot take the registration now gets it at a
// later frame. A link lost (its server killed, or ended) or not made is tried again at a later
// frame, at most once a second and less often while nothing answers, and everything the old
// server was told is told to the new one: the windows, the surface's size, the keymap. Only a
// server that cannot be reached at the first try costs a wait, once a process: the loader's
// listing of the server's libraries (server_reach.h).
#include "control_link.h"

#include "environment.h"
#include "extra_settings.h"
#include "log_line.h"
#include "mark.h"
#include "replay_buffer.h"
#include "server_folder.h"
#include "server_reach.h"
#include "wire.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// The first try again after a link is lost or not made, and the longest wait between tries.
constexpr int64_t kFirstRetryMs = 1000, kLongestRetryMs = 4000;

int linkFd = -1;
pid_t linkPid = 0;  // the process the link and the times below belong to; 0: none tried yet
unsigned linkNumber = 0;
int64_t nextTryMs = 0;  // 0: at the next frame
int64_t retryMs = kFirstRetryMs;
// The socket of a server of this process's own, looked up once per process.
char ownPath[sizeof(sockaddr_un{}.sun_path)];
bool ownLookedUp = false, ownKnown = false;
// The windows the server has been told of, oldest first: it keeps as many as this, so one let go
// here is one it has let go.
Window registered[wire::kWindowsKept];
unsigned registeredCount = 0;
// The Wayland surface's size as the server was told it on this link; 0 x 0: not yet.
uint32_t toldWidth = 0, toldHeight = 0;
// HOTKEY as the server was told it; a reload at a press may change it, and then every window is
// registered again with the new one.
KeySym registeredHotkey = NoSymbol;
std::atomic<bool> unreachableSaid{false};
std::atomic<bool> garbledSaid{false};
// REPLAY_HOTKEY, for the server's key watcher; read at each link's start. Bad values are
// reported where the replay buffer reads the same files.
extra::ExtraSettings settings;
// The name the server lists the program under, read at the link's start: the one its files get.
char programName[wire::kProgramNameSize];

int64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the server was told goes with it; a new one is tried a second from now.
void closeLink() {
    if (linkFd >= 0) close(linkFd);
    linkFd = -1;
    registeredCount = 0;
    toldWidth = toldHeight = 0;
    retryMs = kFirstRetryMs;
    nextTryMs = nowMs() + retryMs;
}

bool isRegistered(Window window) {
    for (unsigned i = 0; i < registeredCount; ++i)
        if (registered[i] == window) return true;
    return false;
}

void noteRegistered(Window window) {
    if (registeredCount == wire::kWindowsKept) {
        memmove(registered, registered + 1, (registeredCount - 1) * sizeof registered[0]);
        --registeredCount;
    }
    registered[registeredCount++] = window;
}

// Once a process. Whether F8 still records depends on whether the client can start a server of
// the program's own here; a sandbox's /usr may lack what the server needs. Then this is the one
// line said about it: the client says nothing more at a press.
void sayUnreachable(const char *path, int error, bool folderThere) {
    if (unreachableSaid.load()) return;
    char program[4096], why[256], line[8192];
    Dl_info self{};
    const bool found = dladdr(reinterpret_cast<void *>(&sayUnreachable), &self) && self.dli_fname &&
                       wire::serverProgramBeside(self.dli_fname, program, sizeof program);
    const bool runs = found && (access(program, X_OK) != 0 || wire::serverRunsHere(program, nullptr, why, sizeof why));
    wire::unreachableLine(line, sizeof line, path, error, runs || !found ? nullptr : why, folderThere);
    reportOnce(unreachableSaid, "%s", line);
}

// Where a server of this process's own listens: one that a recording or the replay buffer
// started after the server of `vorna run` had gone, or the buffer's when there was none.
const char *ownSocket() {
    if (!ownLookedUp) {
        char why[512];
        ownKnown = wire::serverSocketFor(getpid(), ownPath, sizeof ownPath, why, sizeof why);
        ownLookedUp = true;
    }
    return ownKnown ? ownPath : nullptr;
}

bool connectTo(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, path, strlen(path));
    linkFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (linkFd >= 0 && connect(linkFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return true;
    const int error = errno;
    if (linkFd >= 0) close(linkFd);
    linkFd = -1;
    errno = error;
    return false;
}

void connectLink() {
    const bool first = linkPid != getpid();
    if (first) {
        linkPid = getpid();
        ownLookedUp = false;
        wire::programName(programName, sizeof programName);
    }
    const int64_t now = nowMs();
    if (!first && now < nextTryMs) return;
    // The server of `vorna run` first; then one of the program's own. That one listens only where
    // a recording started it after the run's server had gone, or where the replay buffer started
    // it: without either, a socket file of that name may be left over from a process that had
    // this pid before.
    const char *path = getenv(VORNA_ENV_SERVER);
    const bool ran = path && *path;
    // Looked at before ownSocket() makes the folder, for the one line said when nothing answers.
    const bool folderThere = first && ran && wire::socketFolderThere(path);
    const char *own = ran || replayBufferKept() ? ownSocket() : nullptr;
    const char *candidates[] = {ran ? path : own, ran && own && strcmp(own, path) != 0 ? own : nullptr};
    int error = 0;
    for (const char *tried : candidates) {
        if (!tried) continue;
        if (connectTo(tried)) {
            ++linkNumber;
            retryMs = kFirstRetryMs;
            nextTryMs = 0;
            extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
            return;
        }
        if (!error) error = errno;
    }
    nextTryMs = now + retryMs;
    retryMs = retryMs * 2 < kLongestRetryMs ? retryMs * 2 : kLongestRetryMs;
    // Said once, at the first try: a server lost later is said by the recording it ended.
    if (first && candidates[0]) sayUnreachable(candidates[0], error, folderThere);
}

void sendRegister(Display *display, Window window, KeySym hotkey) {
    auto request = wire::make<wire::Register>();
    request.replayKeyCount = settings.replayHotkey.count;
    for (uint32_t i = 0; i < settings.replayHotkey.count; ++i) {
        const extra::KeyCombo &combo = settings.replayHotkey.keys[i];
        request.replayKeys[i].modifiers = combo.modifiers;
        request.replayKeys[i].seconds = combo.seconds;
        wire::copyText(request.replayKeys[i].key, sizeof request.replayKeys[i].key, combo.key);
    }
    request.markKey.modifiers = settings.markHotkey.modifiers;
    wire::copyText(request.markKey.key, sizeof request.markKey.key, settings.markHotkey.key);
    request.pid = uint32_t(getpid());
    request.window = display ? uint32_t(window) : 0;
    request.hotkey = hotkey;
    wire::copyText(request.program, sizeof request.program, programName);
    // DisplayString reads the Display record: no call into Xlib, no request to the X server. A
    // Wayland program has none, and no key watcher.
    wire::copyText(request.display, sizeof request.display, display ? DisplayString(display) : "");
    if (send(linkFd, &request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof request))
        noteRegistered(window);
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
        closeLink();
}

}  // namespace

unsigned controlLinkNumber() {
    return linkNumber;
}

bool controlLinkSend(const void *record, size_t size, int fd) {
    // The server takes a Register first on a link.
    if (linkFd < 0 || linkPid != getpid() || registeredCount == 0) return false;
    iovec io = {const_cast<void *>(record), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    if (sendmsg(linkFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) closeLink();
    return false;
}

void controlLinkSurfaceSize(uint32_t width, uint32_t height) {
    if (width == toldWidth && height == toldHeight) return;
    auto surface = wire::make<wire::Surface>();
    surface.width = width;
    surface.height = height;
    if (!controlLinkSend(&surface, sizeof surface, -1)) return;
    toldWidth = width;
    toldHeight = height;
}

bool controlLinkPress(Display *display, Window window, KeySym hotkey, LinkPress *out) {
    // A forked child drawing frames of its own is a program of its own; the link it inherited
    // is its parent's.
    if (linkPid != 0 && linkPid != getpid()) closeLink();
    if (linkFd < 0) connectLink();
    if (linkFd < 0 || window == None) return false;
    if (hotkey != registeredHotkey) {
        registeredCount = 0;
        registeredHotkey = hotkey;
    }
    if (!isRegistered(window)) sendRegister(display, window, hotkey);

    alignas(8) char packet[wire::kMaxRecord];
    wire::Type type;
    do {
        ssize_t got;
        do got = recv(linkFd, packet, sizeof packet, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (got <= 0) {
            closeLink();
            markServerGone();
            return false;
        }
        type = wire::classify(packet, size_t(got));
        if (type == wire::Type::Sign) {
            wire::Sign sign;
            memcpy(&sign, packet, sizeof sign);
            markSign(wire::SignKind(sign.kind), sign.remainingMs);
        }
    } while (type == wire::Type::Sign);
    if (type != wire::Type::Press) {
        reportOnce(garbledSaid, "the recording server sent a message the control link doesn't know; it is left out\n");
        return false;
    }
    wire::Press press;
    memcpy(&press, packet, sizeof press);
    *out = LinkPress{Time(press.xTime), Window(press.window)};
    return true;
}
