// What every encoder backend owes the pipeline (video_encoder.h), run on each backend in the
// list below: a new backend is one more row, and arrives with its tests written. The packets
// are judged by FFmpeg's own decoder, opened with the parameters the backend describes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/lavc_encoder.h"
#include "encode/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

namespace server {
namespace {

struct Backend {
    const char *name;
    std::unique_ptr<VideoEncoder> (*open)(const VideoConfig &config, std::string *error);
    bool hdr;  // makes 10-bit HDR pictures when asked
};

void PrintTo(const Backend &backend, std::ostream *out) {
    *out << backend.name;
}

const Backend kBackends[] = {
    {"x264", openX264, false},
    {"x265", openX265, true},
    {"svtav1", openSvtAv1, true},
};

// SVT-AV1's smallest picture.
constexpr uint32_t kWidth = 64, kHeight = 64;

// The settings that change how a backend is opened: each keeps the promises.
struct EncodingCase {
    const char *name;
    Encoding encoding;
};
Encoding encoding(uint32_t quality, uint32_t bitrateKbits, int64_t keyframeIntervalMs) {
    Encoding e;
    e.quality = quality;
    e.bitrateKbits = bitrateKbits;
    e.keyframeIntervalMs = keyframeIntervalMs;
    return e;
}
const EncodingCase kEncodings[] = {
    {"defaults", Encoding{}},
    {"very-high", encoding(uint32_t(wire::Quality::VeryHigh), 0, kKeyframeIntervalMs)},
    {"CRF 0", encoding(0, 0, kKeyframeIntervalMs)},
    {"bitrate, 2 s keyframes", encoding(uint32_t(wire::Quality::Low), 300, 2000)},
    {"HDR",
     [] {
         Encoding e;
         e.hdr = true;
         return e;
     }()},
};
constexpr double kFps = 30;
constexpr int64_t kPeriodMs = 33;

// A frame of one colour, BGRA, as the frame path hands it over.
class Picture {
public:
    Picture(uint8_t r, uint8_t g, uint8_t b) : pixels_(size_t(kWidth) * kHeight * 4) {
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = b;
            pixels_[i + 1] = g;
            pixels_[i + 2] = r;
            pixels_[i + 3] = 255;
        }
    }
    FrameRef ref() const {
        FrameRef frame;
        frame.pixels = pixels_.data();
        frame.stride = ptrdiff_t(kWidth) * 4;
        return frame;
    }

private:
    std::vector<uint8_t> pixels_;
};

struct ParametersFree {
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

ParametersPtr describe(const VideoEncoder &encoder) {
    ParametersPtr parameters(avcodec_parameters_alloc());
    EXPECT_TRUE(encoder.describe(parameters.get())) << encoder.error();
    return parameters;
}

struct Decoded {
    int frames = 0;
    bool errors = false;
    int firstLuma = -1;  // the first picture's top left luma sample
};

// Every packet through one decoder opened with `parameters`, then drained.
Decoded decode(const AVCodecParameters &parameters, const Packets &packets) {
    Decoded out;
    const AVCodec *codec = avcodec_find_decoder(parameters.codec_id);
    if (!codec) return out.errors = true, out;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    context->err_recognition = AV_EF_EXPLODE;
    if (avcodec_parameters_to_context(context, &parameters) < 0 || avcodec_open2(context, codec, nullptr) < 0)
        out.errors = true;
    const auto receive = [&] {
        for (;;) {
            const int rc = avcodec_receive_frame(context, frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) return void(out.errors = true);
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) out.errors = true;
            if (out.firstLuma < 0) out.firstLuma = frame->data[0][0];
            ++out.frames;
        }
    };
    for (const PacketPtr &p : packets) {
        if (!out.errors && avcodec_send_packet(context, p.get()) < 0) out.errors = true;
        receive();
    }
    avcodec_send_packet(context, nullptr);
    receive();
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

VideoConfig config(bool globalHeader, const Encoding &encoding) {
    VideoConfig c;
    c.encoding = encoding;
    c.width = c.outWidth = kWidth;
    c.height = c.outHeight = kHeight;
    c.fps = kFps;
    c.globalHeader = globalHeader;
    return c;
}

class EncoderContract : public ::testing::TestWithParam<Backend> {
protected:
    std::unique_ptr<VideoEncoder> open(bool globalHeader = true, const Encoding &encoding = Encoding{}) {
        std::string error;
        std::unique_ptr<VideoEncoder> encoder = GetParam().open(config(globalHeader, encoding), &error);
        EXPECT_TRUE(encoder) << error;
        return encoder;
    }

    // Submits `count` pictures from frame number `first` on and takes the packets that came
    // out: each picture is one packet, out or still held, none lost and none split.
    void encode(VideoEncoder &encoder, int first, int count, Packets *out,
                const Picture &picture = Picture(90, 90, 90)) {
        const size_t start = out->size() + encoder.held();
        for (int i = first; i < first + count; ++i) {
            ASSERT_TRUE(encoder.submit(picture.ref(), i * kPeriodMs)) << encoder.error();
            encoder.takePackets(out);
            ASSERT_EQ(out->size() + encoder.held(), start + size_t(i - first + 1)) << "frame " << i;
            EXPECT_LE(encoder.held(), kMostHeld) << "frame " << i;
        }
    }

    // The packets of every picture the encoder holds, through its flush.
    void finish(VideoEncoder &encoder, Packets *out) {
        ASSERT_TRUE(encoder.flush()) << encoder.error();
        encoder.takePackets(out);
        EXPECT_EQ(encoder.held(), 0u);
    }

    // A few pictures a codec may hold in its low-delay set-up; the pipeline's slots are fewer
    // than a lookahead would need.
    static constexpr uint64_t kMostHeld = 6;
};

// What a backend holds comes out at settle(), for a sink that leaves or a save, and the stream
// goes on after it as one.
TEST_P(EncoderContract, SettleHandsOutWhatIsHeldAndTheStreamGoesOn) {
    std::unique_ptr<VideoEncoder> encoder = open();
    ASSERT_TRUE(encoder);
    const ParametersPtr parameters = describe(*encoder);
    Packets packets;
    for (int round = 0; round < 3; ++round) {
        encode(*encoder, round * 5, 5, &packets);
        ASSERT_TRUE(encoder->settle()) << encoder->error();
        encoder->takePackets(&packets);
        EXPECT_EQ(encoder->held(), 0u);
        ASSERT_EQ(packets.size(), size_t(round * 5 + 5));
    }
    finish(*encoder, &packets);
    ASSERT_EQ(packets.size(), 15u);
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]->pts, int64_t(i) * kPeriodMs);
    const Decoded decoded = decode(*parameters, packets);
    EXPECT_FALSE(decoded.errors);
    EXPECT_EQ(decoded.frames, 15);
}

// The helper keeps an encoder it was lent and the worker goes on with a spare: the stream must
// not notice.
TEST_P(EncoderContract, ASpareOpenedAlikeContinuesTheStream) {
    for (const EncodingCase &e : kEncodings)
        for (bool globalHeader : {true, false}) {
            SCOPED_TRACE(std::string(e.name) + (globalHeader ? ", headers apart" : ", headers in the stream"));
            std::unique_ptr<VideoEncoder> first = open(globalHeader, e.encoding),
                                          spare = open(globalHeader, e.encoding);
            ASSERT_TRUE(first && spare);
            const ParametersPtr a = describe(*first), b = describe(*spare);
            ASSERT_EQ(a->extradata_size, b->extradata_size);
            if (a->extradata_size) {
                EXPECT_EQ(memcmp(a->extradata, b->extradata, size_t(a->extradata_size)), 0);
            }
            EXPECT_EQ(a->codec_id, b->codec_id);
            EXPECT_EQ(a->width, b->width);
            EXPECT_EQ(a->height, b->height);

            Packets packets;
            encode(*first, 0, 10, &packets);
            // One that holds pictures gives them up first, as it does when it restarts itself.
            if (first->held()) finish(*first, &packets);
            const size_t handover = packets.size();
            ASSERT_EQ(handover, 10u);
            encode(*spare, 10, 10, &packets);
            finish(*spare, &packets);
            EXPECT_TRUE(packets[handover]->flags & AV_PKT_FLAG_KEY) << "the spare's first picture is no keyframe";

            const Decoded decoded = decode(*a, packets);
            EXPECT_FALSE(decoded.errors);
            EXPECT_EQ(decoded.frames, 20);
        }
}

TEST_P(EncoderContract, AKeyframeComesEveryIntervalAndWhenAskedFor) {
    for (const EncodingCase &e : kEncodings) {
        SCOPED_TRACE(e.name);
        const int64_t interval = e.encoding.keyframeIntervalMs;
        std::unique_ptr<VideoEncoder> encoder = open(true, e.encoding);
        ASSERT_TRUE(encoder);
        Packets packets;
        const int frames = int(4 * interval / kPeriodMs);
        // Asked for halfway between two the interval brings.
        const int ask = int(1.5 * interval / kPeriodMs);
        encode(*encoder, 0, ask, &packets);
        encoder->forceKeyframe();
        const size_t asked = size_t(ask);
        encode(*encoder, ask, frames - ask, &packets);
        finish(*encoder, &packets);
        ASSERT_EQ(packets.size(), size_t(frames));
        EXPECT_TRUE(packets.front()->flags & AV_PKT_FLAG_KEY) << "the stream does not start with a keyframe";
        EXPECT_TRUE(packets[asked]->flags & AV_PKT_FLAG_KEY) << "forceKeyframe was not heard";
        int64_t lastKey = 0;
        int keys = 0;
        for (const PacketPtr &p : packets) {
            if (!(p->flags & AV_PKT_FLAG_KEY)) continue;
            EXPECT_LE(p->pts - lastKey, interval) << "no keyframe between " << lastKey << " and " << p->pts;
            lastKey = p->pts;
            ++keys;
        }
        EXPECT_LE(packets.back()->pts - lastKey, interval);
        // Not every picture: the interval is a bound, the stream still predicts; and no more than
        // it and the one asked for bring.
        EXPECT_LT(keys, frames / 2);
        EXPECT_LE(keys, 6);
    }
}

TEST_P(EncoderContract, PacketsComeInTheOrderSubmittedWithTheirOwnTimes) {
    std::unique_ptr<VideoEncoder> encoder = open();
    ASSERT_TRUE(encoder);
    Packets packets;
    // Uneven spacing, as a program's frames come: the times are the caller's, not the rate's.
    const int64_t times[] = {0, 5, 40, 41, 200, 233, 1500, 1501, 1502, 2600};
    const Picture picture(200, 30, 30);
    for (int64_t pts : times) {
        ASSERT_TRUE(encoder->submit(picture.ref(), pts)) << encoder->error();
        encoder->takePackets(&packets);
    }
    finish(*encoder, &packets);
    ASSERT_EQ(packets.size(), std::size(times));
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]->pts, times[i]);
        EXPECT_EQ(packets[i]->dts, times[i]) << "a reordered stream decodes later than it shows";
    }
}

TEST_P(EncoderContract, TheFlushLeavesEveryPictureDecodableInItsColours) {
    struct Case {
        uint8_t r, g, b;
        int luma;  // BT.601, limited range
    };
    const Case cases[] = {{0, 0, 0, 16}, {255, 255, 255, 235}, {255, 0, 0, 81}, {0, 0, 255, 41}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "rgb " << int(c.r) << "," << int(c.g) << "," << int(c.b));
        std::unique_ptr<VideoEncoder> encoder = open();
        ASSERT_TRUE(encoder);
        const ParametersPtr parameters = describe(*encoder);
        EXPECT_EQ(parameters->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(parameters->color_range, AVCOL_RANGE_MPEG);
        Packets packets;
        encode(*encoder, 0, 7, &packets, Picture(c.r, c.g, c.b));
        finish(*encoder, &packets);
        const Decoded decoded = decode(*parameters, packets);
        EXPECT_FALSE(decoded.errors);
        EXPECT_EQ(decoded.frames, 7);
        EXPECT_NEAR(decoded.firstLuma, c.luma, 3);
    }
}

// HDR asked of a backend: 10-bit BT.2020 PQ, tagged so, where it takes it; else the SDR picture.
TEST_P(EncoderContract, HdrIsTenBitPqWhereTheBackendTakesIt) {
    Encoding hdr;
    hdr.hdr = true;
    std::unique_ptr<VideoEncoder> encoder = open(true, hdr);
    ASSERT_TRUE(encoder);
    const ParametersPtr parameters = describe(*encoder);
    const bool tenBit = GetParam().hdr;
    EXPECT_EQ(parameters->format, tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    EXPECT_EQ(parameters->color_primaries, tenBit ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709);
    EXPECT_EQ(parameters->color_trc, tenBit ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_BT709);
    EXPECT_EQ(parameters->color_space, tenBit ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_SMPTE170M);
    Packets packets;
    encode(*encoder, 0, 3, &packets);
    ASSERT_TRUE(encoder->flush()) << encoder->error();
    encoder->takePackets(&packets);
    const Decoded decoded = decode(*parameters, packets);
    EXPECT_FALSE(decoded.errors);
    EXPECT_EQ(decoded.frames, 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, EncoderContract, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend> &info) { return std::string(info.param.name); });

// QUALITY's levels pick each codec's own rate factor; a number is on x264's 0-51 scale and is
// stretched onto a codec whose scale is longer, never below what the codec takes as set.
TEST(RateFactors, LevelsPickTheCodecsOwnAndNumbersStretchOntoItsScale) {
    const RateFactors x264{28, 23, 19, 15}, svtAv1{45, 38, 32, 26, 63, 1};
    const struct {
        uint32_t quality;
        int x264, svtAv1;
    } cases[] = {
        {uint32_t(wire::Quality::Low), 28, 45},
        {uint32_t(wire::Quality::Medium), 23, 38},
        {uint32_t(wire::Quality::High), 19, 32},
        {uint32_t(wire::Quality::VeryHigh), 15, 26},
        {0, 0, 1},
        {1, 1, 1},
        {23, 23, 28},
        {50, 50, 62},
        {51, 51, 63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(rateFactor(c.quality, x264), c.x264);
        EXPECT_EQ(rateFactor(c.quality, svtAv1), c.svtAv1);
    }
}

}  // namespace
}  // namespace server
