// The stream's queue: bounded by bytes, and what it leaves out is whole groups, from where the
// queue ran full up to the next keyframe that fits. And the sink on a receiver that never reads:
// the pipeline's calls return at once, and the end comes promptly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sinks/stream_sink.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

// 'K' a keyframe, 'p' a picture, 's' a sound packet; each of `size` bytes, its pts its index.
PacketPtr packetOf(char kind, int size, int64_t pts) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), size), 0);
    p->pts = p->dts = pts;
    if (kind == 'K') p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

struct QueueCase {
    const char *name;
    size_t capacity;      // in packets of 10 bytes
    const char *packets;  // as packetOf names them; '.' : the thread takes one packet
    const char *queued;   // the indices of the packets the thread gets, in order, as letters a, b, ...
    uint64_t groupsDropped;
};

const QueueCase kCases[] = {
    {"RoomForAll", 8, "KppsKps", "abcdefg", 0},
    {"StartsAtAKeyframe", 8, "pspKps", "def", 0},
    {"FullDropsToTheNextKeyframe", 3, "Kpps..pKp", "abcfg", 1},
    {"SoundIsLeftOutWithItsGroup", 3,
     "Kpp"
     "sps"
     "..."
     "Ks",
     "abcgh", 1},
    {"AKeyframeThatDoesNotFitIsAnotherGroup", 2,
     "Kp"
     "pK"
     "."
     "pK",
     "abf", 2},
};

TEST(StreamQueue, DropsWholeGroups) {
    for (const QueueCase &c : kCases) {
        StreamQueue queue(c.capacity * 10);
        std::string got;
        int64_t index = 0;
        for (const char *k = c.packets; *k; ++k) {
            if (*k == '.') {
                StreamQueue::Item item;
                ASSERT_TRUE(queue.pop(&item)) << c.name;
                got += char('a' + item.packet->pts);
                continue;
            }
            queue.push(packetOf(*k, 10, index), *k == 's' ? 0 : -1);
            ++index;
        }
        StreamQueue::Item item;
        while (queue.pop(&item)) got += char('a' + item.packet->pts);
        EXPECT_EQ(got, c.queued) << c.name;
        EXPECT_EQ(queue.groupsDropped(), c.groupsDropped) << c.name;
        EXPECT_EQ(queue.bytes(), 0u) << c.name;
    }
}

TEST(StreamQueue, OfflineKeepsOnlyTheLatestGroup) {
    StreamQueue queue(1000);
    int64_t index = 0;
    for (char k : std::string("KpsKpsK")) queue.push(packetOf(k, 10, index++), k == 's' ? 0 : -1, true);
    StreamQueue::Item item;
    ASSERT_TRUE(queue.pop(&item));
    EXPECT_EQ(item.packet->pts, 6);
    EXPECT_FALSE(queue.pop(&item));
    EXPECT_EQ(queue.groupsDropped(), 0u);
}

TEST(StreamQueue, ClearWaitsForAKeyframe) {
    StreamQueue queue(1000);
    queue.push(packetOf('K', 10, 0), -1);
    queue.clear();
    EXPECT_FALSE(queue.push(packetOf('p', 10, 1), -1));
    EXPECT_FALSE(queue.push(packetOf('s', 10, 2), 0));
    EXPECT_TRUE(queue.push(packetOf('K', 10, 3), -1));
    EXPECT_EQ(queue.groupsDropped(), 0u);
}

// A TCP port that takes connections (the kernel completes them) and never reads a byte.
class DeafReceiver {
public:
    DeafReceiver() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~DeafReceiver() { close(fd_); }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(StreamSink, AReceiverThatNeverReadsHoldsNothingUp) {
    using Clock = std::chrono::steady_clock;
    DeafReceiver receiver;
    AVCodecParameters *video = avcodec_parameters_alloc();
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = 320;
    video->height = 240;
    StreamSettings settings;
    settings.url = receiver.url();
    settings.format = StreamFormat::MpegTs;
    settings.queueBytes = 256 * 1024;
    settings.ioTimeoutMs = 1000;
    std::string error;
    std::shared_ptr<StreamSink> sink = StreamSink::open(settings, *video, nullptr, &error);
    avcodec_parameters_free(&video);
    ASSERT_TRUE(sink) << error;

    // 64 MB of pictures, a keyframe every 30: more than the socket holds.
    Clock::duration slowest{};
    for (int i = 0; i < 4000; ++i) {
        PacketPtr p = packetOf(i % 30 == 0 ? 'K' : 'p', 16 * 1024, i * 33);
        memcpy(p->data, "\0\0\0\1\x09\xf0", 6);
        const auto before = Clock::now();
        sink->video(*p);
        slowest = std::max(slowest, Clock::now() - before);
        // A moment now and then for the sink's thread to fill the socket until it blocks.
        if (i % 50 == 0) usleep(2000);
    }
    // Far below the second a write to this receiver blocks for; a loaded machine may preempt a call.
    EXPECT_LT(slowest, std::chrono::milliseconds(250));
    const StreamStats stats = sink->stats();
    EXPECT_GT(stats.groupsDropped, 0u);
    EXPECT_LT(stats.bytesSent, uint64_t(64) << 20);
    const auto before = Clock::now();
    sink->finish(4000 * 33 * int64_t(1000000));
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(3500));
    EXPECT_NE(sink->lastError().find("took nothing"), std::string::npos) << sink->lastError();
}

}  // namespace
}  // namespace server
