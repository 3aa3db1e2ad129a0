// One connection to the server, whatever it is for: the peer it comes from, every packet read and
// classified, the descriptors that came along, and the answers and refusals it gets. The
// recording modes, the control link and the commands all talk through one of these.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"
#include "wire.h"

namespace server {

// Once `fd` turns readable, every connection reads as if its peer had gone.
extern std::atomic<int> sessionsEnd;

// The name of a message type, for the log; null when unknown.
const char *typeName(uint16_t type);

class Connection {
public:
    // Takes `fd` (closed with it) and finds its peer (SO_PEERCRED, a pidfd).
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    enum class Got { Message, Hangup, Garbled };
    // Waits for the next packet, or for the peer to go: its socket closed or reset, or the
    // program gone (the messages it sent before still come first).
    Got receive();
    // Whether the next message is a `type`; a hangup is not, and anything else is refused.
    bool next(wire::Type type, const char *while_);

    wire::Type type() const { return type_; }
    template <typename Record>
    Record as() const {
        Record record;
        memcpy(&record, packet_, sizeof record);
        return record;
    }
    template <typename Record>
    void send(const Record &record) {
        sendBytes(&record, sizeof record);
    }
    // Why the last packet was not a message.
    std::string whyGarbled() const;

    int fd() const { return fd_; }
    pid_t peerPid() const { return peerPid_; }
    // The descriptors that came with the last message, and the first of them (kept; the others
    // were closed at once). takeDescriptor() hands it over.
    int descriptorCount() const { return descriptors_; }
    int descriptor() const { return descriptor_; }
    int takeDescriptor();

    // What the program said of itself (Hello) and asked for (Start).
    std::string program = "unknown";
    uint32_t verbosity = kDefaultVerbosity;
    bool notify = false;  // NOTIFY
    std::string onSave;   // ON_SAVE, read by the server itself at the Start
    // A recording to a file runs: a refusal ends it, and its file keeps what was written.
    bool recording = false;

    // A message that breaks the protocol: one ERROR line, and the connection ends.
    void refuse(const std::string &why);
    void refuseGarbled() { refuse(whyGarbled()); }
    void refuseUnexpected(const char *while_);
    // A record whose numbers can't be taken is left out, with one WARN the first time `*said` is
    // false: a program that sends such records keeps sending them.
    void leftOut(bool *said, const std::string &why, const char *consequence);
    // The answer to Start; a failure is told to the desktop and the program's mark too.
    void reply(bool ok, const std::string &text);
    // The recording has ended early: `line` goes to the program and the desktop.
    void sendEnded(const std::string &line);

private:
    enum class Read { Packet, Empty, Closed, Reset };
    Read receiveOne(Got *got);
    void takeDescriptors(struct msghdr &message);
    void sendBytes(const void *data, size_t size);

    const int fd_;
    int pidfd_ = -1;
    int descriptor_ = -1;
    int descriptors_ = 0;
    pid_t peerPid_ = 0;
    bool peerGone_ = false;
    alignas(8) uint8_t packet_[wire::kMaxRecord + 8];
    size_t bytes_ = 0;
    bool truncated_ = false;
    wire::Type type_{0};
};

}  // namespace server
