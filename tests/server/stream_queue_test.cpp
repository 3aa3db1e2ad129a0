// The stream's queue: bounded by bytes, and what it leaves out is whole groups, from where the
// queue ran full up to the next keyframe that fits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace server
