// A live stream as a sink: the pipeline's H.264 packets, with the first sound track encoded again
// as AAC, muxed as FLV for RTMP or MPEG-TS for SRT and sent on a thread of the sink's own. The
// pipeline's worker only queues a reference to each packet; connecting, writing and waiting for
// the receiver happen on that thread, so a slow, gone or refusing receiver never holds up the
// program or the file beside it.
//
// The queue is bounded: when it is full, the packets are left out up to the next keyframe
// (counted, one WARN). A lost connection is tried again after 1, 2, 4 ... up to 30 s, and the
// stream goes on from a keyframe; each loss is said once. Every connect and write is bounded by
// a deadline, and the end interrupts any of them. The URL is printed only with its key hidden.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/packet.h"
#include "sinks/sink.h"

struct AVCodecParameters;

namespace server {

// The container for each kind of receiver.
enum class StreamFormat { Flv, MpegTs };

struct StreamSettings {
    std::string url;  // as the user wrote it, key and all: never printed
    StreamFormat format = StreamFormat::Flv;
    int64_t timeZeroNs = 0;       // CLOCK_MONOTONIC of the pipeline's time zero
    size_t queueBytes = 8 << 20;  // what may wait for the receiver
    int64_t ioTimeoutMs = 5000;   // a connect or a write that takes longer ends the connection
    int64_t firstRetryMs = 1000;
    int64_t lastRetryMs = 30000;
    uint32_t soundBitrate = 160000;  // the AAC track's
    uint32_t verbosity = kDefaultVerbosity;
};

// The stream's URL as every line shows it: its key hidden.
std::string shownStreamUrl(const std::string &url);

// The packets waiting for the stream's thread, bounded by their bytes. Not locked: the sink
// holds its lock around it.
class StreamQueue {
public:
    struct Item {
        PacketPtr packet;
        int track = -1;  // -1: the picture; else the sound track
    };

    explicit StreamQueue(size_t capacityBytes) : capacity_(capacityBytes) {}

    // Queues `packet`, or leaves it out: once one does not fit, every packet up to the next
    // keyframe that fits is left out, the whole group counted once. True when it was queued.
    // `offline`: no connection takes packets now, so a keyframe lets go of all before it (the
    // stream's loss is said elsewhere; nothing is counted).
    bool push(PacketPtr packet, int track, bool offline = false);
    bool pop(Item *out);
    // Empties it; what comes next waits for a keyframe, as after a drop.
    void clear();
    bool empty() const { return items_.empty(); }
    size_t bytes() const { return bytes_; }
    uint64_t groupsDropped() const { return groupsDropped_; }

private:
    std::deque<Item> items_;
    size_t bytes_ = 0;
    const size_t capacity_;
    bool dropping_ = false;
    bool waitForKeyframe_ = true;  // a stream starts at a keyframe
    uint64_t groupsDropped_ = 0;
};

struct StreamStats {
    std::string shownUrl;
    int64_t startedNs = 0;  // CLOCK_MONOTONIC
    uint64_t bytesSent = 0;
    uint64_t groupsDropped = 0;
    bool connected = false;
};

class StreamSink : public Sink {
public:
    // Starts the stream's thread, which connects at once. `video` must be H.264 for FLV; `sound`
    // (may be null) is the track encoded again as AAC. Null and why in *error when the stream
    // cannot carry them.
    static std::shared_ptr<StreamSink> open(const StreamSettings &settings, const AVCodecParameters &video,
                                            const AVCodecParameters *sound, std::string *error);
    ~StreamSink() override;

    void video(const AVPacket &packet) override;
    void sound(size_t track, const AVPacket &packet) override;
    void broken(const std::string &cause, bool soundOnly) override;
    // Sends what is queued (within one timeout), ends the stream and joins its thread.
    void finish(int64_t stopNs) override;

    // From any thread.
    StreamStats stats() const;
    // Why the last connection ended or could not be made; empty while none has.
    std::string lastError() const;

    struct Connection;

private:
    StreamSink(const StreamSettings &settings, AVCodecParameters *video, AVCodecParameters *sound);
    void push(const AVPacket &packet, int track);
    void run();
    bool connect(std::string *why);
    void disconnect(bool trailer);
    bool send(StreamQueue::Item &item, std::string *why);
    bool padSilence(Connection &c, int64_t samples);
    bool waitRetry(int64_t ms);
    void armDeadline();
    std::string ioError(int code) const;
    static int interrupted(void *context);

    const StreamSettings settings_;
    const std::string shownUrl_;
    AVCodecParameters *video_;
    AVCodecParameters *sound_;  // null: no sound
    std::unique_ptr<Connection> connection_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    StreamQueue queue_;
    bool finishing_ = false;
    bool ended_ = false;  // the encoder broke or the stream finished: nothing more is taken
    int64_t stopMs_ = -1;
    bool dropSaid_ = false;
    bool offline_ = true;      // no connection takes packets now
    uint64_t sentBefore_ = 0;  // by the connections before this one
    std::string lastError_;
    StreamStats stats_;

    std::atomic<bool> abort_{false};
    std::atomic<int64_t> deadlineNs_{0};
    std::atomic<int64_t> finishBy_{0};
    std::thread thread_;
};

}  // namespace server
