/*
 * Serves one client connection for its whole life. run() reads the peer's pid from the socket,
 * opens a pidfd for it, and lets the first message choose the kind of connection. Hello leads to
 * Start and then frames until Stop. Register opens a control link for hotkeys, keymaps and surface
 * sizes. Command is answered once. receive() waits on the socket, the pidfd and a shared
 * end-of-sessions descriptor at once. receiveOne() leaves each packet in packet_, its kind in
 * type_ and its first passed descriptor in poolFd_, which the handlers read through as<>(). A
 * recording maps the client's sealed frame pool read-only and hands slot references to a recorder
 * or a replay buffer. Slots come back through slotDone, which sends SlotFree, and held_ records
 * which slots are still out.
 */
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <memory>
#include <string>

#include "client_checks.h"
#include "clock.h"
#include "log.h"
#include "notices.h"
#include "output.h"
#include "programs.h"
#include "xkb_keys.h"
#include "recorder.h"
#include "replay.h"
#include "ring_disk.h"
#include "wire.h"

namespace server {
namespace {

// Bounds the capture area and the output picture in checkStart; at 4 bytes a pixel a full
// 8192x8192 frame is 268,435,456 bytes, a quarter of kMaxSlotBytes.
constexpr uint32_t kMaxSide = 8192;
// Upper bound on a Start's frame rate; the accepted rate is kept in start_ and later passed to
// checkDropped.
constexpr double kMaxFps = 1000.0;
// A slot holds one frame of at most 8192x8192, with room for padded rows; beyond this a pool
// is no pool of frames.
constexpr uint64_t kMaxSlotBytes = uint64_t(1) << 30;
// How often a peer without a pidfd is looked for.
constexpr int kPeerPollMs = 500;
// Longest replay buffer, in seconds, that checkStart accepts.
constexpr uint32_t kMaxReplaySeconds = 3600;

// A descriptor whose readability ends every session's wait, treated like the program going away.
// It stays -1 until endSessionsOn stores one, and poll() ignores the negative entry.
std::atomic<int> sessionsEnd{-1};

// Names a wire type for log lines. Any value outside the enum falls through the switch and gets
// nullptr, which whyNotAMessage reports as an unknown type.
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

// Why classify() refused a packet, for the log.
std::string whyNotAMessage(const uint8_t *data, size_t bytes, bool truncated) {
    // The checks run from coarse to fine. A packet that passes the mark, version and type checks
    // can only have been refused for its length, so the last line sets the bytes read against the
    // header's size.
    if (truncated) return "a packet longer than any message";
    wire::Header header;
    if (bytes < sizeof header) return formatText("a packet of %zu bytes, shorter than a message header", bytes);
    // The header is copied out of the buffer rather than read in place through a cast.
    memcpy(&header, data, sizeof header);
    if (header.magic != wire::kMagic)
        return formatText("a packet without Vorna's mark (0x%08" PRIx32 ")", header.magic);
    if (header.version != wire::kVersion)
        return formatText(
            "a message of version %u, not %u: the program's Vorna and this recorder differ, install them together",
            unsigned(header.version), unsigned(wire::kVersion));
    const char *name = typeName(header.type);
    if (!name) return formatText("a message of unknown type %u", unsigned(header.type));
    return formatText("a %s message of %zu bytes (its header says %" PRIu32 ")", name, bytes, header.size);
}

// The picture a Start asks for, into RecorderSettings or a VideoConfig alike.
template <typename Picture>
void copyPicture(const wire::Start &s, Picture *out) {
    out->width = s.width;
    out->height = s.height;
    out->outWidth = s.outWidth;
    out->outHeight = s.outHeight;
    out->fps = s.fps;
}

// Owns the mapping of the frame pool. MAP_FAILED marks "nothing mapped", so the destructor unmaps
// only after a successful mmap.
struct PoolMapping {
    ~PoolMapping() {
        if (base != MAP_FAILED) munmap(base, bytes);
    }
    void *base = MAP_FAILED;
    size_t bytes = 0;
};

class Session {
public:
    explicit Session(int fd) : fd_(fd) {}

    // The connection descriptor is owned by the Session and always closed. pidfd_ and poolFd_ are
    // closed only when open. Members such as recorder_ are destroyed after this body.
    ~Session() {
        if (pidfd_ >= 0) close(pidfd_);
        if (poolFd_ >= 0) close(poolFd_);
        close(fd_);
    }

    // If SO_PEERCRED fails, peerPid_ stays 0 and no pidfd is opened. receive() then waits with a
    // timeout instead of waiting forever.
    void run() {
        struct ucred peer {};
        socklen_t length = sizeof peer;
        if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) peerPid_ = peer.pid;
        // The program's death is seen even while a child it forked still holds the socket.
        if (peerPid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, peerPid_, 0));

        // The first message says what the connection is for.
        Got got = receive();
        if (got == Got::Hangup) return;
        // A first packet that is no message gets a refusal on the connection through
        // refuseCommand, and refuseGarbled logs the same reason.
        if (got == Got::Garbled) {
            refuseCommand(fd_, whyNotAMessage(packet_, bytes_, truncated_));
            return refuseGarbled();
        }
        // Hello runs a recording: start() returns false on a hangup or a refusal, and then
        // record() is skipped. Register keeps the link open. Command is answered and the
        // connection ends.
        switch (type_) {
            case wire::Type::Hello:
                welcome();
                if (start()) record();
                return;
            case wire::Type::Register:
                return controlLink();
            case wire::Type::Command:
                return serveCommand(fd_, as<wire::Command>());
            default:
                // Any other first message, a Frame for instance, is refused in the same two ways.
                refuseCommand(fd_, formatText("a %s message came first", typeName(uint16_t(type_))));
                return refuseUnexpected("before Hello");
        }
    }

private:
    enum class Got { Message, Hangup, Garbled };

    // Waits for the next packet, or for the peer to go: its socket closed or reset, or the
    // program gone (the messages it sent before still come first).
    Got receive() {
        // While the peer is present, each pass polls the socket, the pidfd and sessionsEnd. After
        // peerGone_ is set, polling stops, and non-blocking reads drain what was already queued
        // until one comes back empty, which ends in Hangup.
        for (;;) {
            if (!peerGone_) {
                // poll() skips an entry whose descriptor is negative.
                struct pollfd fds[3] = {{fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {sessionsEnd.load(), POLLIN, 0}};
                // With a pidfd, poll waits without limit because the pidfd wakes it when the
                // program exits. Without one, it wakes every kPeerPollMs to check by pid.
                int rc = poll(fds, 3, pidfd_ >= 0 ? -1 : kPeerPollMs);
                // EINTR is not fatal: rc is negative, so the continue below starts the next poll.
                if (rc < 0 && errno != EINTR) return Got::Hangup;
                // A pidfd becomes readable when its process exits. sessionsEnd becoming readable
                // is handled the same way.
                if (rc > 0 && ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN))) peerGone_ = true;
                // Signal 0 sends nothing and only tests whether the pid exists; ESRCH means it
                // doesn't.
                if (pidfd_ < 0 && rc == 0 && kill(peerPid_, 0) != 0 && errno == ESRCH) peerGone_ = true;
                // A pass where only the pidfd fired loops once more. With peerGone_ now set, that
                // pass skips poll and starts draining the socket.
                if (rc <= 0 || !fds[0].revents) continue;
            }
            // Once the program is gone, what it sent before is still read, then no more.
            Got got;
            // Reset marks the peer gone and loops to read the packets queued behind the error.
            // Empty ends the wait only once the peer is gone, and otherwise returns to poll.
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

    enum class Read { Packet, Empty, Closed, Reset };

    // Reads at most one packet without blocking, together with up to eight passed descriptors.
    Read receiveOne(Got *got) {
        // A packet longer than packet_ is cut and flagged MSG_TRUNC, and below it is classed as
        // garbled.
        struct iovec io = {packet_, sizeof packet_};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        struct msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC gives each received descriptor close-on-exec, so no program this
        // process executes inherits it.
        ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        // A peer that closes while our SlotFree messages sit unread in its queue leaves
        // ECONNRESET on our socket, and the kernel reports that error (once) before the
        // packets it sent still queued here: they are read after it.
        if (n < 0 && errno == ECONNRESET) return Read::Reset;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::Empty;
        // Zero means the peer closed in order; any other error also ends the connection.
        if (n <= 0) return Read::Closed;
        // Descriptors are taken before classification, so every packet, a garbled one too,
        // replaces what poolFd_ held.
        takeDescriptors(message);
        bytes_ = size_t(n);
        truncated_ = message.msg_flags & MSG_TRUNC;
        // Type{0} stands for "not a message", both for a cut packet and for one classify()
        // refuses.
        type_ = truncated_ ? wire::Type{0} : wire::classify(packet_, bytes_);
        *got = type_ == wire::Type{0} ? Got::Garbled : Got::Message;
        return Read::Packet;
    }

    // Keeps the first descriptor of a Start for the pool; any other that came along, with any
    // message, is closed at once.
    void takeDescriptors(struct msghdr &message) {
        // A descriptor belongs only to the message it came with. start() and keymap() must use
        // poolFd_ before the next receive() closes it.
        if (poolFd_ >= 0) {
            close(poolFd_);
            poolFd_ = -1;
        }
        descriptors_ = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The number of descriptors in this control message: its length less the bare header,
            // divided by the size of an int.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ++descriptors_;
                // Only the first descriptor is kept, but all are counted in descriptors_, so
                // checkStart can refuse a Start that carried two or more.
                if (poolFd_ < 0)
                    poolFd_ = fd;
                else
                    close(fd);
            }
        }
    }

    // Copies the leading bytes of the current packet into a Record. Each caller here first checks
    // that type_ names that Record's message.
    template <typename Record>
    Record as() const {
        Record record;
        memcpy(&record, packet_, sizeof record);
        return record;
    }

    // MSG_DONTWAIT and MSG_NOSIGNAL make send fail instead of blocking on a full queue or raising
    // SIGPIPE on a closed peer. The result is not looked at.
    template <typename Record>
    void send(const Record &record) {
        ::send(fd_, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // A message that breaks the protocol: one ERROR line, and the connection ends.
    void refuse(const std::string &why) {
        const char *after = recorder_ ? "its recording has ended and the file keeps what was written before"
                                      : "the connection was closed";
        const std::string line = formatText("vornaRecorder(): a message from pid %d (%s) was not understood: %s; %s\n",
                                            int(peerPid_), program_.c_str(), why.c_str(), after);
        serverLog(verbosity_, LogError, "%s", line.c_str());
        if (recorder_) sendEnded(line);
    }

    // A Start refused: the program's log says why as well.
    void refuseStart(const std::string &why) {
        // The Started reply with ok set to 0 also triggers the failure notice and sign inside
        // reply().
        refuse(why);
        reply(false, "mivoClientCreate(): the recording server refused to start the recording: " + why +
                         "; nothing is recorded\n");
    }

    void refuseGarbled() { refuse(whyNotAMessage(packet_, bytes_, truncated_)); }

    void refuseUnexpected(const char *while_) {
        refuse(formatText("a %s message came %s", typeName(uint16_t(type_)), while_));
    }

    // Called from refuse() and given as the onFailure callback to both the recorder and a
    // recording from the replay buffer.
    void sendEnded(const std::string &line) {
        notices(notify_).tell(notice::recordingFailed(line), verbosity_);
        signFor(peerPid_, wire::SignKind::Failed);
        auto ended = wire::make<wire::Ended>();
        wire::copyText(ended.text, sizeof ended.text, line.c_str());
        send(ended);
    }

    // The program name is taken only when NUL-terminated within its field, and each byte outside
    // printable ASCII becomes '?': "game\n" is kept as "game?". Otherwise program_ keeps its
    // earlier value, "unknown" at first.
    void welcome() {
        const auto hello = as<wire::Hello>();
        if (wire::terminated(hello.program, sizeof hello.program)) {
            program_.clear();
            for (const char *c = hello.program; *c; ++c) program_ += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
        }
        auto welcome = wire::make<wire::Welcome>();
        welcome.serverPid = uint32_t(getpid());
        send(welcome);
    }

    // Whether the next message is a `type`; a hangup is not, and anything else is refused.
    bool next(wire::Type type, const char *while_) {
        const Got got = receive();
        if (got == Got::Garbled)
            refuseGarbled();
        else if (got == Got::Message && type_ != type)
            refuseUnexpected(while_);
        return got == Got::Message && type_ == type;
    }

    // A program's control link: its window as it changes, and a Wayland program's surface size
    // and keys, until the program goes.
    void controlLink() {
        const auto first = registered();
        XkbKeys keys(first.replayModifiers,
                     wire::terminated(first.replayKey, sizeof first.replayKey) ? first.replayKey : "");
        for (;;) {
            const Got got = receive();
            if (got == Got::Hangup) break;
            if (got == Got::Garbled) {
                refuseGarbled();
                break;
            }
            if (type_ == wire::Type::Register) {
                registered();
            } else if (type_ == wire::Type::Keymap) {
                keymap(keys);
            } else if (type_ == wire::Type::Key) {
                const auto event = as<wire::Key>();
                if (std::string why = checkKey(event); !why.empty())
                    leftOut(&keySaid_, why, "this key is not taken, nor any other like it");
                else
                    key(keys, event);
            } else if (type_ == wire::Type::Surface) {
                const auto surface = as<wire::Surface>();
                if (std::string why = checkSurface(surface); !why.empty())
                    leftOut(&surfaceSaid_, why, "`vorna status` keeps the size it had");
                else
                    surfaceSized(fd_, surface.width, surface.height);
            } else {
                refuseUnexpected("on a control link");
                break;
            }
        }
        // The program is forgotten however the loop ends: hangup, garbled packet or unexpected
        // message.
        forgetProgram(fd_);
    }

    // The program's Register, its numbers checked: a hotkey that is no key symbol, or a replay
    // hotkey with unknown modifiers, is listed as no key.
    wire::Register registered() {
        auto request = as<wire::Register>();
        if (std::string why = checkRegister(request); !why.empty()) {
            leftOut(&registerSaid_, why,
                    "it is listed without its hotkeys; `vorna toggle` and `vorna save` still work");
            request.hotkey = 0;
            request.replayModifiers = 0;
            request.replayKey[0] = '\0';
        }
        registerProgram(fd_, peerPid_, request);
        return request;
    }

    // One WARN for a record whose numbers can't be taken, the first time `*said` is false: a
    // program that sends such records keeps sending them.
    void leftOut(bool *said, const std::string &why, const char *consequence) {
        if (*said) return;
        *said = true;
        serverLog(verbosity_, LogWarn, "vornaRecorder(): a %s message from pid %d (%s) was left out: %s; %s\n",
                  typeName(uint16_t(type_)), int(peerPid_), program_.c_str(), why.c_str(), consequence);
    }

    // The keymap text comes through the descriptor passed with this message, now in poolFd_. It is
    // read up to its stated size and at most kMaxKeymapBytes. A read error or a rejected keymap
    // leaves why non-empty and produces the warning.
    void keymap(XkbKeys &keys) {
        const auto map = as<wire::Keymap>();
        std::string text, why;
        if (poolFd_ < 0)
            why = "it came without a descriptor";
        else
            why = readClientFile(poolFd_, map.size, kMaxKeymapBytes, &text);
        if (why.empty()) keys.setKeymap(text, map.format, &why);
        if (!why.empty())
            serverLog(
                verbosity_, LogWarn,
                "vornaRecorder(): the keymap of pid %d's keyboard can't be read (%s), so HOTKEY and "
                "REPLAY_HOTKEY don't reach it until its next keymap; `vorna toggle` and `vorna save` still work\n",
                int(peerPid_), why.c_str());
    }

    // Modifier and leave events only update the key state. A key event passes its code, whether it
    // is pressed, and the hotkey it names to keys.key(), and the result picks the action. Unknown
    // kinds are ignored.
    void key(XkbKeys &keys, const wire::Key &event) {
        switch (wire::KeyKind(event.kind)) {
            case wire::KeyKind::Modifiers:
                return keys.modifiers(event.depressed, event.latched, event.locked, event.group);
            case wire::KeyKind::Leave:
                return keys.leave();
            case wire::KeyKind::Key:
                break;
            default:
                return;
        }
        const char *hotkey = wire::terminated(event.hotkey, sizeof event.hotkey) ? event.hotkey : "";
        switch (keys.key(event.key, event.state != 0, hotkey)) {
            case XkbKeys::Press::Hotkey:
                pressFor(fd_, peerPid_, 0, 0);
                break;
            case XkbKeys::Press::ReplayHotkey:
                saveInBackground(peerPid_);
                break;
            case XkbKeys::Press::None:
                break;
        }
    }

    // Everything a Start says, checked; empty when it can be used.
    std::string checkStart(const wire::Start &s) const {
        if (s.width < 1 || s.width > kMaxSide || s.height < 1 || s.height > kMaxSide)
            return formatText("the area %" PRIu32 "x%" PRIu32 " is not within 1x1 to %" PRIu32 "x%" PRIu32, s.width,
                              s.height, kMaxSide, kMaxSide);
        if (s.outWidth < 1 || s.outWidth > kMaxSide || s.outHeight < 1 || s.outHeight > kMaxSide)
            return formatText("the picture size %" PRIu32 "x%" PRIu32 " is not within 1x1 to %" PRIu32 "x%" PRIu32,
                              s.outWidth, s.outHeight, kMaxSide, kMaxSide);
        // isfinite comes first because NaN compares false with everything and would pass both
        // range tests.
        if (!std::isfinite(s.fps) || s.fps <= 0 || s.fps > kMaxFps)
            return formatText("the frame rate %g is not above 0 and up to %g", s.fps, kMaxFps);
        if (!wire::terminated(s.output, sizeof s.output)) return "the output URL is not terminated";
        if (s.audio > uint32_t(wire::Audio::Nothing))
            return formatText("the sound choice %" PRIu32 " is unknown", s.audio);
        if (s.notify > 1) return formatText("the notices' choice %" PRIu32 " is unknown", s.notify);
        if (s.replaySeconds > kMaxReplaySeconds)
            return formatText("a replay buffer of %" PRIu32 " s is longer than %" PRIu32 " s", s.replaySeconds,
                              kMaxReplaySeconds);
        if (s.replayStorage > uint32_t(wire::ReplayStorage::Disk))
            return formatText("the replay buffer's storage %" PRIu32 " is unknown", s.replayStorage);
        if (!wire::terminated(s.microphone, sizeof s.microphone)) return "the microphone's name is not terminated";
        if (s.ridesOnBuffer > 1) return formatText("the recording's kind %" PRIu32 " is unknown", s.ridesOnBuffer);
        if (s.ridesOnBuffer && s.replaySeconds) return "a replay buffer cannot ride on another";
        if (s.ridesOnBuffer) return descriptors_ ? "a recording from the replay buffer came with a descriptor" : "";
        if (s.slotCount < 1 || s.slotCount > wire::kMaxSlots)
            return formatText("%" PRIu32 " frame slots is not 1 to %" PRIu32, s.slotCount, wire::kMaxSlots);
        if (s.slotBytes < uint64_t(s.width) * s.height * 4)
            return formatText("slots of %" PRIu64 " bytes cannot hold %" PRIu32 "x%" PRIu32 " frames", s.slotBytes,
                              s.width, s.height);
        if (s.slotBytes > kMaxSlotBytes)
            return formatText("slots of %" PRIu64 " bytes are larger than the %" PRIu64 " a frame can need",
                              s.slotBytes, kMaxSlotBytes);
        if (descriptors_ == 0) return "Start came without the frame pool's descriptor";
        if (descriptors_ > 1) return formatText("Start came with %d descriptors instead of one", descriptors_);
        // A pool that can shrink under us would turn our reads into SIGBUS.
        int seals = fcntl(poolFd_, F_GET_SEALS);
        if (seals < 0 || !(seals & F_SEAL_SHRINK)) return "the frame pool is not sealed against shrinking";
        struct stat st {};
        // Done in 64 bits: up to kMaxSlots slots of up to 1 GiB each do not fit in 32.
        const uint64_t need = uint64_t(s.slotCount) * s.slotBytes;
        if (fstat(poolFd_, &st) != 0 || uint64_t(st.st_size) < need)
            return formatText("the frame pool holds %lld bytes, less than %" PRIu32 " slots of %" PRIu64 " bytes",
                              (long long)st.st_size, s.slotCount, s.slotBytes);
        return {};
    }

    // Start is read and checked here. Verbosity is taken before the checks, so a refusal is logged
    // at the client's level. A ride on the buffer branches off before the pool is mapped.
    // Everything else maps the pool and then starts either a replay buffer or a file recorder.
    bool start() {
        Got got = receive();
        if (got == Got::Hangup) return false;
        if (got == Got::Garbled) return refuseStart(whyNotAMessage(packet_, bytes_, truncated_)), false;
        if (type_ != wire::Type::Start)
            return refuseStart(formatText("a %s message came before Start", typeName(uint16_t(type_)))), false;
        auto s = as<wire::Start>();
        verbosity_ = s.verbosity;
        if (std::string why = checkStart(s); !why.empty()) return refuseStart(why), false;
        const int64_t now = monotonicNs();
        if (std::string why = checkStartTime(s.startTimeNs, now); !why.empty()) {
            // A local flag, since a connection carries only one Start, so this warning always
            // appears when the time is bad.
            bool said = false;  // one Start a connection
            leftOut(&said, why, "the recording starts now");
            s.startTimeNs = 0;
        }
        // A start time of 0, given or replaced above, means "now".
        if (s.startTimeNs == 0) s.startTimeNs = now;
        notify_ = s.notify == 1;
        if (s.ridesOnBuffer) return startRiding(s);

        pool_.bytes = size_t(uint64_t(s.slotCount) * s.slotBytes);
        // Read-only and shared, so the client's writes to a slot show here. The mapping stays
        // valid after the descriptor is closed on the next line.
        pool_.base = mmap(nullptr, pool_.bytes, PROT_READ, MAP_SHARED, poolFd_, 0);
        close(poolFd_);
        poolFd_ = -1;
        if (pool_.base == MAP_FAILED) {
            reply(false, formatText("mivoClientCreate(): cannot map the frame pool of %zu bytes: %s; record a smaller "
                                    "area or use SCALE\n",
                                    pool_.bytes, strerror(errno)));
            return false;
        }
        // Kept for checkFrame and noteDropped, which compare each Frame against it.
        start_ = s;
        if (s.replaySeconds > 0) return startBuffer(s);

        OutputTarget target;
        std::string error;
        if (!resolveOutput(s.output, &target, &error)) return reply(false, error), false;
        RecorderSettings settings;
        copyPicture(s, &settings);
        settings.path = target.path;
        settings.container = target.container;
        settings.startTimeNs = s.startTimeNs > 0 ? s.startTimeNs : monotonicNs();
        settings.queueCapacity = s.slotCount;
        settings.verbosity = s.verbosity;
        settings.sound.audio = wire::Audio(s.audio);
        settings.sound.programPid = peerPid_;
        settings.sound.microphone = s.microphone;
        // If the recorder fails midway, the client learns of it through an Ended message.
        settings.onFailure = [this](const std::string &line) { sendEnded(line); };
        // The output descriptor passes from the target to the recorder's settings.
        settings.fd = target.releaseFd();
        recorder_ = startRecorder(settings, &error);
        if (!recorder_) return reply(false, error), false;
        path_ = target.path;
        // Frame times are clamped from here on, so no frame can be stamped before the recording's
        // start.
        lastCaptureNs_ = settings.startTimeNs;
        recordingStarted(peerPid_, path_);
        notices(notify_).tell(notice::recording(program_, path_), verbosity_);
        reply(true, printable(path_));
        return true;
    }

    // A recording from the program's replay buffer: its encoder's packets go to the file too.
    bool startRiding(const wire::Start &s) {
        std::shared_ptr<Replay> replay = replayOf(peerPid_);
        if (!replay)
            return reply(false, "mivoClientCreate(): the program's replay buffer has ended; nothing is recorded\n"),
                   false;
        OutputTarget target;
        std::string error;
        if (!resolveOutput(s.output, &target, &error)) return reply(false, error), false;
        const std::string path = target.path;
        ridingFile_ = startReplayRecording(
            *replay, target, [this](const std::string &line) { sendEnded(line); }, &error);
        if (!ridingFile_)
            return reply(false, "mivoClientCreate(): cannot record to " + printable(path) + ": " + error + "\n"), false;
        riding_ = std::move(replay);
        path_ = target.path;
        recordingStarted(peerPid_, path_);
        notices(notify_).tell(notice::recording(program_, path_), verbosity_);
        reply(true, printable(path_));
        return true;
    }

    // Until Stop or a hangup: a recording from the buffer takes no frames of its own.
    void ride() {
        // Only Stop gives a stop time. A hangup or any other message, which next() refuses, ends
        // the recording at now.
        const int64_t stopNs =
            next(wire::Type::Stop, "while recording from the replay buffer") ? as<wire::Stop>().stopTimeNs : 0;
        const int64_t now = monotonicNs();
        const RecorderStats stats =
            stopReplayRecording(*riding_, ridingFile_, stopNs > 0 ? std::min(stopNs, now) : now);
        recordingEnded(peerPid_);
        report(stats);
    }

    // The program's replay buffer: frames go to its encoder and ring instead of a file.
    bool startBuffer(const wire::Start &s) {
        ReplaySettings settings;
        copyPicture(s, &settings.video);
        settings.seconds = s.replaySeconds;
        if (wire::ReplayStorage(s.replayStorage) == wire::ReplayStorage::Disk) settings.diskFolder = RingDisk::folder();
        settings.output = s.output;
        settings.sound.audio = wire::Audio(s.audio);
        settings.sound.programPid = peerPid_;
        settings.sound.microphone = s.microphone;
        settings.program = program_;
        settings.notify = notify_;
        settings.startTimeNs = s.startTimeNs > 0 ? s.startTimeNs : monotonicNs();
        settings.queueCapacity = s.slotCount;
        settings.verbosity = s.verbosity;
        std::string error;
        replay_ = startReplay(settings, &error);
        if (!replay_) return reply(false, error), false;
        lastCaptureNs_ = settings.startTimeNs;
        replayStarted(peerPid_, replay_);
        reply(true, formatText("the last %" PRIu32 " s %s", s.replaySeconds,
                               replayOnDisk(*replay_) ? ("on disk in " + RingDisk::folder()).c_str() : "in memory"));
        return true;
    }

    // Answers Start with Started. A failure also sends a notice and a Failed sign for the program.
    void reply(bool ok, const std::string &text) {
        if (!ok) {
            notices(notify_).tell(notice::recordingFailed(text), verbosity_);
            signFor(peerPid_, wire::SignKind::Failed);
        }
        auto started = wire::make<wire::Started>();
        started.ok = ok ? 1 : 0;
        wire::copyText(started.text, sizeof started.text, text.c_str());
        send(started);
    }

    // Given to each FrameRef as its release callback, with the Session as context. The release
    // store pairs with the acquire load in checkFrame.
    static void slotDone(void *context, uint32_t slot) {
        auto *session = static_cast<Session *>(context);
        // Cleared before the client hears of it: it may announce the slot again at once.
        session->held_[slot].store(false, std::memory_order_release);
        auto free = wire::make<wire::SlotFree>();
        free.slot = slot;
        session->send(free);
    }

    // The slot index is checked first, so held_ is indexed only below slotCount, which is at most
    // kMaxSlots. At width 1920 the stride must be at least 7680; at height 1080 that stride needs
    // 8,294,400 bytes of slot.
    std::string checkFrame(const wire::Frame &f) const {
        const wire::Start &s = start_;
        if (f.slot >= s.slotCount) return formatText("slot %" PRIu32 " of %" PRIu32, f.slot, s.slotCount);
        if (f.format != uint32_t(wire::PixelFormat::Bgra8) && f.format != uint32_t(wire::PixelFormat::Rgba8))
            return formatText("pixel format %" PRIu32 " is unknown", f.format);
        if (f.orientation != uint32_t(wire::Orientation::BottomUp) &&
            f.orientation != uint32_t(wire::Orientation::TopDown))
            return formatText("row order %" PRIu32 " is unknown", f.orientation);
        if (f.stride < uint64_t(s.width) * 4 || uint64_t(f.stride) * s.height > s.slotBytes)
            return formatText("rows %" PRIu32 " bytes apart do not fit %" PRIu32 "x%" PRIu32
                              " pixels in a slot of %" PRIu64 " bytes",
                              f.stride, s.width, s.height, s.slotBytes);
        if (held_[f.slot].load(std::memory_order_acquire))
            return formatText("slot %" PRIu32 " was announced again before it was given back", f.slot);
        return {};
    }

    // Frames until Stop, a hangup or a message that breaks the protocol.
    void record() {
        if (riding_) return ride();
        int64_t stopNs = 0;
        for (;;) {
            Got got = receive();
            if (got == Got::Hangup) break;
            if (got == Got::Garbled) {
                refuseGarbled();
                break;
            }
            if (type_ == wire::Type::Stop) {
                const auto stop = as<wire::Stop>();
                // Stop's dropped count is taken just like a Frame's.
                noteDropped(stop.droppedSoFar);
                stopNs = stop.stopTimeNs;
                break;
            }
            if (type_ != wire::Type::Frame) {
                refuseUnexpected("while recording");
                break;
            }
            const auto f = as<wire::Frame>();
            if (std::string why = checkFrame(f); !why.empty()) {
                refuse(why);
                break;
            }
            noteDropped(f.droppedSoFar);
            // Marked before submission, so the slot counts as held until its release callback
            // clears it.
            held_[f.slot].store(true, std::memory_order_release);
            FrameRef frame;
            // A slot starts at slot times slotBytes: slot 2 with 8,294,400-byte slots begins
            // 16,588,800 bytes in.
            frame.pixels = static_cast<const uint8_t *>(pool_.base) + uint64_t(f.slot) * start_.slotBytes;
            frame.stride = f.stride;
            frame.format = PixelFormat(f.format);
            frame.orientation = Orientation(f.orientation);
            // Same clock, same machine: a time ahead of now, or behind the one before, is the
            // client's mistake and would stretch or fold the video.
            const int64_t now = monotonicNs();
            // With the previous frame at 1000 and now 5000, a frame stamped 800 becomes 1000 and
            // one stamped 9000 becomes 5000.
            frame.captureTimeNs = std::min(std::max(f.captureTimeNs, lastCaptureNs_), now);
            lastCaptureNs_ = frame.captureTimeNs;
            frame.release = FrameRelease{&Session::slotDone, this, f.slot};
            if (replay_)
                submitToReplay(*replay_, frame);
            else
                submitFrame(*recorder_, frame);
        }
        if (replay_) {
            // Out of the list first: a save asked for from now on finds no buffer, and the
            // saves under way are waited for.
            replayEnded(peerPid_);
            // A replay buffer ends without a report; its saves report for themselves.
            stopReplay(*replay_);
            return;
        }
        // The stop the client named, within what it could have meant: not before its last
        // frame, not after now.
        const int64_t now = monotonicNs();
        // With the last frame at 1000 and now 5000, a stop of 0 or 9000 becomes 5000, and a stop
        // of 800 becomes 1000.
        stopNs = stopNs ? std::min(std::max(stopNs, lastCaptureNs_), now) : now;
        // The recorder is handed over and finished here, while pool_ is still mapped because
        // members are destroyed only later.
        RecorderStats stats = finishRecorder(std::move(recorder_), stopNs);
        recordingEnded(peerPid_);
        report(stats);
    }

    // The client's count only grows. A value at or below the last one taken is ignored, and one
    // checkDropped rejects is warned about once and left out.
    void noteDropped(uint64_t soFar) {
        if (soFar <= clientDropped_) return;
        if (std::string why = checkDropped(soFar, start_.startTimeNs, monotonicNs(), start_.fps); !why.empty())
            return leftOut(&droppedSaid_, why, "the count is not taken");
        clientDropped_ = soFar;
    }

    // The log uses a printable form of the path; the notice gets the path as written. The dropped
    // total adds the client's count to the recorder's own.
    void report(RecorderStats stats) {
        const std::string file = stats.path;
        stats.path = printable(stats.path);
        const auto dropped = static_cast<unsigned long long>(stats.framesDropped + clientDropped_);
        const uint32_t v = verbosity_;
        if (stats.discarded) {
            serverLog(v, LogInfo, "Vorna took no frame (%llu dropped), so %s was not kept\n", dropped,
                      stats.path.c_str());
        } else if (stats.failed) {
            serverLog(
                v, LogInfo,
                "Vorna's recording to %s ended early after an error: %llu frames (%llu dropped), %.2f s were written\n",
                stats.path.c_str(), static_cast<unsigned long long>(stats.framesWritten), dropped,
                stats.durationSeconds);
        } else {
            serverLog(v, LogInfo, "Vorna wrote %llu frames (%llu dropped), %.2f s, to %s\n",
                      static_cast<unsigned long long>(stats.framesWritten), dropped, stats.durationSeconds,
                      stats.path.c_str());
            notices(notify_).tell(notice::recordingSaved(file, stats.durationSeconds), verbosity_);
            serverLog(v, LogDebug,
                      "%llu of them were encoded on idle CPU time; %llu taken back from the idle-time encoder (%llu "
                      "begun there)\n",
                      static_cast<unsigned long long>(stats.framesByHelper),
                      static_cast<unsigned long long>(stats.takeovers),
                      static_cast<unsigned long long>(stats.restarts));
        }
        // threadCpuNs() is added to the recorder's batch seconds, in nanoseconds turned into
        // seconds.
        serverLog(v, LogDebug, "The recorder spent %.2f CPU seconds at batch priority and %.2f on idle time\n",
                  stats.batchCpuSeconds + double(threadCpuNs()) / 1e9, stats.idleCpuSeconds);
    }

    const int fd_;
    int pidfd_ = -1;
    int poolFd_ = -1;
    int descriptors_ = 0;
    pid_t peerPid_ = 0;
    bool peerGone_ = false;
    std::string program_ = "unknown";
    uint32_t verbosity_ = kDefaultVerbosity;
    bool notify_ = false;  // NOTIFY
    alignas(8) uint8_t packet_[wire::kMaxRecord + 8];
    size_t bytes_ = 0;
    bool truncated_ = false;
    wire::Type type_{0};
    wire::Start start_{};
    // Members are destroyed in reverse order of declaration, so recorder_, declared after pool_,
    // goes first.
    PoolMapping pool_;  // outlives the recorder, which reads from it until finished
    std::unique_ptr<Recorder> recorder_;
    std::shared_ptr<Replay> replay_;        // shared with a save that may still be writing a clip
    std::shared_ptr<Replay> riding_;        // the buffer a recording from it rides on
    std::shared_ptr<FileSink> ridingFile_;  // that recording's file
    std::string path_;
    // The last capture time handed on, or the start time before any frame.
    int64_t lastCaptureNs_ = 0;
    // The highest dropped count the client reported that passed checkDropped.
    uint64_t clientDropped_ = 0;
    bool droppedSaid_ = false, keySaid_ = false, surfaceSaid_ = false, registerSaid_ = false;
    // One flag per slot index: set when a Frame announces the slot, cleared when slotDone gives it
    // back.
    std::atomic<bool> held_[wire::kMaxSlots] = {};
};

}  // namespace

// Each receive() reads this when it builds its poll list, so a session already blocked in poll
// sees a newly stored descriptor only on its next pass.
void endSessionsOn(int fd) {
    sessionsEnd.store(fd);
}

// Runs the whole connection on the calling thread. The Session's destructor then closes fd.
void serveConnection(int fd) {
    Session session(fd);
    session.run();
}

}  // namespace server
