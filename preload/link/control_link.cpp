// Nothing here waits: the socket is non-blocking from the start, and a Unix socket's connect()
// either succeeds or fails at once. A server that cannot take the registration now gets it at a
// later frame. Only a server that cannot be reached at all costs a wait, once a process: the
// loader's listing of the server's libraries (server_reach.h).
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
#include <unistd.h>

#include <atomic>

namespace {

int linkFd = -1;
pid_t linkPid = 0;
unsigned linkNumber = 0;
bool linkTried = false;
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
// REPLAY_HOTKEY, for the server's key watcher; read once, at the link's start. Bad values are
// reported where the replay buffer reads the same files.
extra::ExtraSettings settings;
// The name the server lists the program under, read at the link's start: the one its files get.
char programName[wire::kProgramNameSize];

void closeLink() {
    if (linkFd >= 0) close(linkFd);
    linkFd = -1;
    registeredCount = 0;
    toldWidth = toldHeight = 0;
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
void sayUnreachable(const char *path, int error) {
    if (unreachableSaid.load()) return;
    char program[4096], why[256], line[8192];
    Dl_info self{};
    const bool found = dladdr(reinterpret_cast<void *>(&sayUnreachable), &self) && self.dli_fname &&
                       wire::serverProgramBeside(self.dli_fname, program, sizeof program);
    const bool runs = found && (access(program, X_OK) != 0 || wire::serverRunsHere(program, nullptr, why, sizeof why));
    wire::unreachableLine(line, sizeof line, path, error, runs || !found ? nullptr : why);
    reportOnce(unreachableSaid, "%s", line);
}

void connectLink() {
    linkTried = true;
    linkPid = getpid();
    wire::programName(programName, sizeof programName);
    // Without `vorna run`, or with its server gone (killed), a server of the program's own
    // listens only when its replay buffer started it, at the place kept for this process. Only
    // then: a socket file of that name may be left over from a process that had this pid before.
    const char *path = getenv(VORNA_ENV_SERVER);
    char own[sizeof(sockaddr_un{}.sun_path)], why[512];
    const bool ownToo = replayBufferKept() && wire::serverSocketFor(getpid(), own, sizeof own, why, sizeof why);
    if (!path || !*path) {
        if (!ownToo) return;
        path = own;
    }
    int error = 0;
    const char *candidates[] = {path, ownToo && path != own ? own : nullptr};
    for (const char *tried : candidates) {
        if (!tried) continue;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (strlen(tried) >= sizeof address.sun_path) continue;
        memcpy(address.sun_path, tried, strlen(tried));
        linkFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (linkFd >= 0 && connect(linkFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            ++linkNumber;
            extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
            return;
        }
        if (!error) error = errno;
        closeLink();
    }
    sayUnreachable(path, error);
}

void sendRegister(Display *display, Window window, KeySym hotkey) {
    auto request = wire::make<wire::Register>();
    request.replayModifiers = settings.replayHotkey.modifiers;
    wire::copyText(request.replayKey, sizeof request.replayKey, settings.replayHotkey.key);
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
    if (linkTried && linkPid != getpid()) {
        closeLink();
        linkTried = false;
    }
    if (!linkTried) connectLink();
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
