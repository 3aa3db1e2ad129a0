// The client's end of the socket to the recording server: finding or starting a server, the
// handshake, and the small messages of a recording. Errors are values here; client.cpp says them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame_pool.h"
#include "wire.h"

namespace mivo {

class ServerLink {
public:
    enum class State {
        Closed,  // not connected yet, or stopped
        Live,    // the server takes frames
        Ended,   // the server ended the recording (it said why in its own log line)
        Gone,    // the connection broke, or the server said something we do not understand
    };

    ServerLink() = default;
    ~ServerLink();
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    // Connects to the server named by VORNA_SERVER, or to one of our own (the replay buffer's, or
    // one started now, which listens for the control link when `start` is a buffer's); shakes
    // hands and starts the recording with `pool`. True with the file's path in `text`; false with
    // the whole ERROR line to log in `text`.
    bool open(const wire::Start &start, int poolFd, const char *program, char *text, size_t textSize);

    // Takes in whatever the server has sent, without waiting: freed slots go back to `pool`.
    void poll(FramePool &pool);
    // The same, after waiting up to `timeoutMs` for something to arrive. False once nothing can.
    bool waitAndPoll(FramePool &pool, int timeoutMs);

    // Announces a frame; false when it could not go (the server is behind, or gone).
    bool sendFrame(const wire::Frame &frame);

    // The recording ends here: the video lasts until `stopNs`. The connection is closed.
    void stop(int64_t stopNs, uint64_t dropped);

    State state() const { return state_; }
    // Why the state became Gone, for the one line that says so.
    const char *goneReason() const { return goneReason_; }

private:
    bool connectOrSpawn(bool controlSocket, char *text, size_t textSize);
    bool expect(wire::Type type, void *record, size_t size, int timeoutMs);
    void handle(const void *record, size_t bytes, FramePool *pool);
    void lose(const char *reason);

    int fd_ = -1;
    State state_ = State::Closed;
    const char *goneReason_ = "";
};

}  // namespace mivo
