// The client's end of the socket to the recording server: finding or starting a server, the
// handshake, and the small messages of a recording. Errors are values here; client.cpp says them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "frame_pool.h"
#include "wire.h"

namespace mivo {

class ServerLink {
public:
    enum class State {
        Closed,    // not connected yet, or stopped
        Starting,  // asked to start; the server has not answered yet
        Live,      // the server takes frames
        Ended,     // the server ended the recording (it said why in its own log line), or never
                   // started it (answer() says why)
        Gone,      // the connection broke, or the server said something we do not understand
    };

    ServerLink() = default;
    ~ServerLink();
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    // Connects to the server named by VORNA_SERVER, or to one of our own (the replay buffer's, or
    // one started now, which listens for the control link when `start` is a buffer's), and asks
    // it to start the recording with `pool`; then waits up to `waitMs` for the answer of a
    // server that was running already (one started now gets 10 s). The program's frame path
    // never waits longer for it: a server that is stopped or busy answers at a later poll(),
    // Starting till then, and gets 10 s in all. Frames sent meanwhile wait in the socket, and
    // the server takes them after the start. False when the server could not be asked, refused,
    // or did not answer: answer() holds the whole ERROR line to log, or nothing when that was
    // said already (no server can be reached or run here: said once a process).
    bool open(const wire::Start &start, int poolFd, const char *program, int waitMs);

    // Takes in whatever the server has sent, without waiting: its answer to the start, and
    // freed slots, which go back to `pool`.
    void poll(FramePool &pool);
    // The same, after waiting up to `timeoutMs` for something to arrive. False once nothing can.
    bool waitAndPoll(FramePool &pool, int timeoutMs);

    // Announces a frame, Starting or Live; false when it could not go (the server is behind, or
    // gone).
    bool sendFrame(const wire::Frame &frame);

    // The recording ends here: the video lasts until `stopNs`. The connection is closed.
    void stop(int64_t stopNs, uint64_t dropped);

    State state() const { return state_; }
    // Once the server answered the start: the file's path when it started the recording, else
    // the ERROR line that says why nothing is recorded.
    const char *answer() const { return answer_; }
    // Why the state became Gone, for the one line that says so.
    const char *goneReason() const { return goneReason_; }

private:
    bool connectOrSpawn(bool controlSocket);
    void awaitStart(int waitMs);
    void notStarted(const char *why);
    void handle(const void *record, size_t bytes, FramePool *pool);
    void lose(const char *reason);
    void reapSpawned();

    int fd_ = -1;
    State state_ = State::Closed;
    const char *goneReason_ = "";
    bool welcomed_ = false;
    int64_t answerDeadlineMs_ = 0;
    pid_t spawned_ = 0;  // the server's first process, until it is reaped
    char answer_[wire::kTextSize] = "";
};

}  // namespace mivo
