/*
 * Wraps one message-oriented client socket. The constructor finds the peer's pid with SO_PEERCRED
 * and opens a pidfd for it. receive() polls the socket, the pidfd and the shared sessionsEnd
 * descriptor. receiveOne() then reads one packet without blocking, keeps its first passed
 * descriptor and classifies it. packet_, bytes_, truncated_ and type_ hold the last packet for
 * as(), type() and whyGarbled(). A refusal logs one line and, while recording, also sends Ended,
 * which like a failed reply raises a desktop notice and a failed sign.
 */
#include "session/connection.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>

#include "notices/notices.h"
#include "session/programs.h"

namespace server {
namespace {

// How often a peer without a pidfd is looked for.
constexpr int kPeerPollMs = 500;

// Why classify() refused a packet, for the log.
std::string whyNotAMessage(const uint8_t *data, size_t bytes, bool truncated) {
    // This is tested first, because a truncated buffer holds only part of the packet.
    if (truncated) return "a packet longer than any message";
    wire::Header header;
    if (bytes < sizeof header) return formatText("a packet of %zu bytes, shorter than a message header", bytes);
    // The header is copied out rather than cast, and its fields are tested in order, so the log
    // names the first one that differs.
    memcpy(&header, data, sizeof header);
    if (header.magic != wire::kMagic)
        return formatText("a packet without Vorna's mark (0x%08" PRIx32 ")", header.magic);
    if (header.version != wire::kVersion)
        return formatText(
            "a message of version %u, not %u: the program's Vorna and this recorder differ, install them together",
            unsigned(header.version), unsigned(wire::kVersion));
    const char *name = typeName(header.type);
    if (!name) return formatText("a message of unknown type %u", unsigned(header.type));
    // Every header field was recognised, so classify() must have objected to the length; both the
    // packet's length and the header's claim are shown.
    return formatText("a %s message of %zu bytes (its header says %" PRIu32 ")", name, bytes, header.size);
}

}  // namespace

// Stays -1 until a descriptor is stored, and poll skips a negative entry, so until then it never
// ends a session.
std::atomic<int> sessionsEnd{-1};

// There is no default case: any value outside the enumerators falls through to null, which
// whyNotAMessage reports as an unknown type.
const char *typeName(uint16_t type) {
    switch (static_cast<wire::Type>(type)) {
        case wire::Type::Hello:
            return "Hello";
        case wire::Type::Welcome:
            return "Welcome";
        case wire::Type::Start:
            return "Start";
        case wire::Type::Started:
            return "Started";
        case wire::Type::Frame:
            return "Frame";
        case wire::Type::SlotFree:
            return "SlotFree";
        case wire::Type::Stop:
            return "Stop";
        case wire::Type::Ended:
            return "Ended";
        case wire::Type::Register:
            return "Register";
        case wire::Type::Press:
            return "Press";
        case wire::Type::Sign:
            return "Sign";
        case wire::Type::Command:
            return "Command";
        case wire::Type::Answer:
            return "Answer";
        case wire::Type::Keymap:
            return "Keymap";
        case wire::Type::Key:
            return "Key";
        case wire::Type::Surface:
            return "Surface";
    }
    return nullptr;
}

Connection::Connection(int fd) : fd_(fd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    // If SO_PEERCRED fails, peerPid_ stays 0 and no pidfd is opened. If pidfd_open fails, pidfd_
    // is -1 and receive() polls with kill every kPeerPollMs instead.
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) peerPid_ = peer.pid;
    // The program's death is seen even while a child it forked still holds the socket.
    if (peerPid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, peerPid_, 0));
}

// A descriptor never handed over by takeDescriptor() is closed here.
Connection::~Connection() {
    if (pidfd_ >= 0) close(pidfd_);
    if (descriptor_ >= 0) close(descriptor_);
    close(fd_);
}

Connection::Got Connection::receive() {
    for (;;) {
        if (!peerGone_) {
            // poll() skips an entry whose descriptor is negative.
            struct pollfd fds[3] = {{fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {sessionsEnd.load(), POLLIN, 0}};
            // With a pidfd the wait has no limit. Without one it wakes every 500 ms to look for
            // the peer.
            int rc = poll(fds, 3, pidfd_ >= 0 ? -1 : kPeerPollMs);
            if (rc < 0 && errno != EINTR) return Got::Hangup;
            // A readable pidfd means the process exited, and a readable sessionsEnd ends every
            // session; neither returns at once, so the socket is still drained.
            if (rc > 0 && ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN))) peerGone_ = true;
            // Only ESRCH counts as gone; an EPERM answer leaves the peer taken as alive.
            if (pidfd_ < 0 && rc == 0 && kill(peerPid_, 0) != 0 && errno == ESRCH) peerGone_ = true;
            // On a timeout, on EINTR, or when only the pidfd or sessionsEnd woke it, the loop goes
            // round again. Once peerGone_ is set, the poll is skipped and reads run directly.
            if (rc <= 0 || !fds[0].revents) continue;
        }
        // Once the program is gone, what it sent before is still read, then no more.
        Got got;
        // After the peer is gone, an Empty read ends the wait as Hangup, so draining stops at the
        // first empty queue. A Reset only marks the peer gone and loops, so queued packets are
        // still read.
        switch (receiveOne(&got)) {
            case Read::Packet:
                return got;
            case Read::Closed:
                return Got::Hangup;
            case Read::Reset:
                peerGone_ = true;
                break;
            case Read::Empty:
                if (peerGone_) return Got::Hangup;
                break;
        }
    }
}

Connection::Read Connection::receiveOne(Got *got) {
    struct iovec io = {packet_, sizeof packet_};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    struct msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The read never blocks: receive() polls first, or else drains a peer already gone. Received
    // descriptors are made close-on-exec.
    ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // A peer that closes while our SlotFree messages sit unread in its queue leaves
    // ECONNRESET on our socket, and the kernel reports that error (once) before the
    // packets it sent still queued here: they are read after it.
    if (n < 0 && errno == ECONNRESET) return Read::Reset;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::Empty;
    // A return of 0, or any other error, is taken as the peer having closed.
    if (n <= 0) return Read::Closed;
    // Descriptors are taken even from a packet that proves garbled, so none is left unclosed in
    // the process.
    takeDescriptors(message);
    bytes_ = size_t(n);
    truncated_ = message.msg_flags & MSG_TRUNC;
    // classify() yields Type{0} for anything it rejects, and a truncated packet is never
    // classified.
    type_ = truncated_ ? wire::Type{0} : wire::classify(packet_, bytes_);
    *got = type_ == wire::Type{0} ? Got::Garbled : Got::Message;
    return Read::Packet;
}

// Keeps the first descriptor of a message (a Start's pool, a Keymap's map); any other that came
// along, with any message, is closed at once.
void Connection::takeDescriptors(struct msghdr &message) {
    // A descriptor from an earlier message that nobody took is closed, so each message carries
    // only its own.
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    descriptors_ = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length, minus the header, divided by the size of an int gives the number of
        // descriptors in this control message.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Counts every descriptor, closed ones included, so callers see how many arrived.
            ++descriptors_;
            if (descriptor_ < 0)
                descriptor_ = fd;
            else
                close(fd);
        }
    }
}

// The caller now owns the descriptor; this Connection will no longer close it.
int Connection::takeDescriptor() {
    const int fd = descriptor_;
    descriptor_ = -1;
    return fd;
}

// The result is ignored. With MSG_DONTWAIT a full peer queue drops the message instead of
// blocking, and MSG_NOSIGNAL avoids SIGPIPE on a closed peer.
void Connection::sendBytes(const void *data, size_t size) {
    ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string Connection::whyGarbled() const {
    return whyNotAMessage(packet_, bytes_, truncated_);
}

// A Hangup returns false with no refusal. A garbled packet, or a message of another type, is
// refused before false is returned.
bool Connection::next(wire::Type type, const char *while_) {
    const Got got = receive();
    if (got == Got::Garbled)
        refuseGarbled();
    else if (got == Got::Message && type_ != type)
        refuseUnexpected(while_);
    return got == Got::Message && type_ == type;
}

void Connection::refuse(const std::string &why) {
    const char *after =
        recording ? "its recording has ended and the file keeps what was written before" : "the connection was closed";
    const std::string line = formatText("vornaRecorder(): a message from pid %d (%s) was not understood: %s; %s\n",
                                        int(peerPid_), program.c_str(), why.c_str(), after);
    serverLog(verbosity, LogError, "%s", line.c_str());
    // Only a running recording gets Ended. Otherwise the refusal is just the log line.
    if (recording) sendEnded(line);
}

void Connection::refuseUnexpected(const char *while_) {
    refuse(formatText("a %s message came %s", typeName(uint16_t(type_)), while_));
}

void Connection::leftOut(bool *said, const std::string &why, const char *consequence) {
    // The flag is set on the first call, so later faults of the same kind log nothing.
    if (*said) return;
    *said = true;
    serverLog(verbosity, LogWarn, "vornaRecorder(): a %s message from pid %d (%s) was left out: %s; %s\n",
              typeName(uint16_t(type_)), int(peerPid_), program.c_str(), why.c_str(), consequence);
}

void Connection::reply(bool ok, const std::string &text) {
    // A failure is told to the desktop and the program's mark before Started is sent.
    if (!ok) {
        notices(notify).tell(notice::recordingFailed(text), verbosity);
        signFor(peerPid_, wire::SignKind::Failed);
    }
    auto started = wire::make<wire::Started>();
    started.ok = ok ? 1 : 0;
    wire::copyText(started.text, sizeof started.text, text.c_str());
    send(started);
}

void Connection::sendEnded(const std::string &line) {
    notices(notify).tell(notice::recordingFailed(line), verbosity);
    signFor(peerPid_, wire::SignKind::Failed);
    auto ended = wire::make<wire::Ended>();
    wire::copyText(ended.text, sizeof ended.text, line.c_str());
    send(ended);
}

}  // namespace server
