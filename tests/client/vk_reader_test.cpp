// The client's side of Vulkan frames against a stand-in for the layer's record: what reaches the
// sink (slot, byte order, rows top-down, time of the present), what is counted as dropped, and
// that no slot of the pool is lost on any path, the end of a recording included.
#include <gtest/gtest.h>

#include <vector>

#include "vk_reader.h"

namespace mivo::test {
namespace {

// The layer as the reader sees it: read() answers what `next` says and keeps the copies it
// starts; collect() hands back those the test marked landed.
struct StandIn {
    int next = VornaVkStarted;
    uint32_t format = VornaVkRgba8;
    uint32_t colorSpace = 0;
    std::vector<uint32_t> pixelBytes;  // as each read() was told
    struct Copy {
        uint32_t tag;
        void *destination;
        bool landed, lost;
    };
    std::vector<Copy> copies;
    std::vector<uint32_t> waits;
    int forgotten = 0;
    bool presenting = true;
    struct Lent {
        int fd;
        uint64_t bytes;
        void *base;
    };
    std::vector<Lent> lent;
};
StandIn *layer;

const VornaVkFrameApi api = {
    VORNA_VULKAN_FRAME_API_VERSION,
    sizeof(VornaVkFrameApi),
    [] { return int(layer->presenting); },
    [](uint32_t, uint32_t, uint32_t, uint32_t, void *destination, uint32_t pixelBytes, uint32_t tag,
       const char **reason) {
        layer->pixelBytes.push_back(pixelBytes);
        if (layer->next == VornaVkStarted) layer->copies.push_back({tag, destination, false, false});
        if (layer->next == VornaVkUnsupported) *reason = "the stand-in refuses";
        return layer->next;
    },
    [](VornaVkDone *done, uint32_t capacity, uint32_t waitMs) {
        layer->waits.push_back(waitMs);
        uint32_t count = 0;
        for (auto it = layer->copies.begin(); it != layer->copies.end() && count < capacity;) {
            if (!it->landed && !it->lost) {
                ++it;
                continue;
            }
            done[count++] = VornaVkDone{it->tag, layer->format, it->lost ? 0u : 1u, layer->colorSpace};
            it = layer->copies.erase(it);
        }
        return count;
    },
    [] {
        ++layer->forgotten;
        layer->copies.clear();
    },
    nullptr,
    nullptr,
    nullptr,
    [](int fd, uint64_t bytes, void *base) {
        layer->lent.push_back({fd, bytes, base});
    },
};

class Sink : public FrameSink {
public:
    explicit Sink(FramePool &pool) : pool_(pool) {}
    bool deliver(uint32_t slot, wire::PixelFormat format, wire::ColorSpace space, wire::Orientation rows,
                 int64_t timeNs) override {
        frames.push_back({slot, format, space, rows, timeNs});
        pool_.release(slot);
        return true;
    }
    void dropped() override { ++drops; }
    struct Frame {
        uint32_t slot;
        wire::PixelFormat format;
        wire::ColorSpace space;
        wire::Orientation rows;
        int64_t timeNs;
    };
    std::vector<Frame> frames;
    int drops = 0;

private:
    FramePool &pool_;
};

class VkReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        layer = &standIn;
        char error[256];
        ASSERT_TRUE(pool.create(64 * 32 * 4, error, sizeof error)) << error;
    }
    // Every slot of the pool can be had again.
    void expectAllSlotsFree() {
        std::vector<int> slots;
        for (int slot; (slot = pool.acquire()) >= 0;) slots.push_back(slot);
        EXPECT_EQ(slots.size(), pool.count());
        for (int slot : slots) pool.release(uint32_t(slot));
    }
    StandIn standIn;
    FramePool pool;
    VkReader reader{64, 32, 4, pool};
    Sink sink{pool};
};

TEST_F(VkReaderTest, ACopyThatLandsIsHandedOnTopDownWithTheTimeOfItsPresent) {
    EXPECT_EQ(reader.frame(api, 0, 0, true, 1000, sink), VkReader::Result::Read);
    ASSERT_EQ(standIn.copies.size(), 1u);
    EXPECT_EQ(standIn.copies[0].destination, pool.pixels(standIn.copies[0].tag));
    EXPECT_TRUE(sink.frames.empty()) << "handed on before its copy landed";
    EXPECT_EQ(reader.frame(api, 0, 0, false, 2000, sink), VkReader::Result::Idle);
    EXPECT_TRUE(sink.frames.empty());
    standIn.copies[0].landed = true;
    EXPECT_EQ(reader.frame(api, 0, 0, false, 3000, sink), VkReader::Result::Idle);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].format, wire::PixelFormat::Rgba8);
    EXPECT_EQ(sink.frames[0].rows, wire::Orientation::TopDown);
    EXPECT_EQ(sink.frames[0].timeNs, 1000);
    for (uint32_t wait : standIn.waits) EXPECT_EQ(wait, 0u) << "a present waited for a copy";
    // The whole pool is lent once, before the first copy, so that copies can land in it directly.
    ASSERT_EQ(standIn.lent.size(), 1u);
    EXPECT_EQ(standIn.lent[0].fd, pool.fd());
    EXPECT_EQ(standIn.lent[0].base, pool.pixels(0));
    EXPECT_EQ(standIn.lent[0].bytes, pool.count() * pool.slotBytes());
    expectAllSlotsFree();
}

TEST_F(VkReaderTest, EachFormatAndColourSpaceIsHandedOnAsTheLayerNamedIt) {
    struct Case {
        uint32_t format, colorSpace;
        wire::PixelFormat sent;
        wire::ColorSpace space;
    };
    const Case cases[] = {
        {VornaVkBgra8, 0, wire::PixelFormat::Bgra8, wire::ColorSpace::Srgb},
        {VornaVkRgb10A2, uint32_t(wire::ColorSpace::Hdr10), wire::PixelFormat::Rgb10A2, wire::ColorSpace::Hdr10},
        {VornaVkBgr10A2, uint32_t(wire::ColorSpace::Srgb), wire::PixelFormat::Bgr10A2, wire::ColorSpace::Srgb},
        {VornaVkRgba16f, uint32_t(wire::ColorSpace::ExtendedSrgbLinear), wire::PixelFormat::Rgba16f,
         wire::ColorSpace::ExtendedSrgbLinear},
        // A colour space from a newer layer is recorded as sRGB.
        {VornaVkRgba16f, 99, wire::PixelFormat::Rgba16f, wire::ColorSpace::Srgb},
    };
    for (const Case &c : cases) {
        standIn.format = c.format;
        standIn.colorSpace = c.colorSpace;
        sink.frames.clear();
        reader.frame(api, 0, 0, true, 1, sink);
        standIn.copies.back().landed = true;
        reader.frame(api, 0, 0, false, 2, sink);
        ASSERT_EQ(sink.frames.size(), 1u);
        EXPECT_EQ(sink.frames[0].format, c.sent);
        EXPECT_EQ(sink.frames[0].space, c.space);
    }
    for (uint32_t bytes : standIn.pixelBytes) EXPECT_EQ(bytes, 4u) << "the pool's slots hold 4 bytes a pixel";
    // A format no layer names is a lost copy, never pixels read as something else.
    standIn.format = 9;
    sink.drops = 0;
    reader.frame(api, 0, 0, true, 3, sink);
    standIn.copies.back().landed = true;
    reader.frame(api, 0, 0, false, 4, sink);
    EXPECT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.drops, 1);
    expectAllSlotsFree();
}

TEST_F(VkReaderTest, WhatTheLayerCannotDoCostsNoSlot) {
    struct Case {
        int answer;
        VkReader::Result result;
        int drops;
    };
    const Case cases[] = {
        {VornaVkBusy, VkReader::Result::Dropped, 1},
        {VornaVkUnsupported, VkReader::Result::Unsupported, 0},
    };
    for (const Case &c : cases) {
        standIn.next = c.answer;
        sink.drops = 0;
        EXPECT_EQ(reader.frame(api, 0, 0, true, 1, sink), c.result);
        EXPECT_EQ(sink.drops, c.drops);
        expectAllSlotsFree();
    }
    EXPECT_STREQ(reader.reason(), "the stand-in refuses");
}

TEST_F(VkReaderTest, ALostCopyIsADroppedFrame) {
    reader.frame(api, 0, 0, true, 1, sink);
    standIn.copies[0].lost = true;
    reader.frame(api, 0, 0, false, 2, sink);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(sink.drops, 1);
    expectAllSlotsFree();
}

TEST_F(VkReaderTest, EveryFrameDueWhileAllSlotsAreOutIsDropped) {
    for (uint32_t i = 0; i < pool.count(); ++i)
        EXPECT_EQ(reader.frame(api, 0, 0, true, i, sink), VkReader::Result::Read);
    EXPECT_EQ(reader.frame(api, 0, 0, true, 99, sink), VkReader::Result::Dropped);
    EXPECT_EQ(sink.drops, 1);
    EXPECT_EQ(standIn.copies.size(), pool.count());
}

TEST_F(VkReaderTest, TheEndHandsOnWhatLandedAndGivesUpTheRest) {
    reader.frame(api, 0, 0, true, 1, sink);
    reader.frame(api, 0, 0, true, 2, sink);
    standIn.copies[0].landed = true;
    reader.finish(api, 500, sink);
    EXPECT_EQ(standIn.waits.back(), 500u);
    EXPECT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.drops, 1);
    EXPECT_EQ(standIn.forgotten, 1) << "the layer would write into the pool after the recording";
    expectAllSlotsFree();
}

}  // namespace
}  // namespace mivo::test
