// Frames of more than 8 bits through the client's path into the real vorna-recorder: 10-bit
// packed and half-float pixels in the colour spaces a Vulkan game presents in. Known colours go
// in; the file, read back by ffmpeg, holds them: as 8-bit SDR (tone-mapped where the frame holds
// more), or with HDR = on as 10-bit BT.2020 PQ with its tags and metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "process_support.h"

namespace server {
namespace {

using namespace process;

constexpr uint32_t kWidth = 96, kHeight = 64;
constexpr int kFrames = 3;

// One colour per quadrant, as the channel values the format holds: 10-bit codes, or floats for
// half floats. Top left, top right, bottom left, bottom right.
struct Colours {
    double c[4][3];
};

uint16_t toHalf(double v) {
    // Normal numbers and zero are all these frames hold.
    if (v == 0) return 0;
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    int exponent;
    const double mantissa = std::frexp(std::fabs(v), &exponent);  // 0.5 <= m < 1
    return uint16_t(sign | uint16_t((exponent + 14) << 10) | uint16_t(std::lround((mantissa * 2 - 1) * 1024)));
}

void paint(uint8_t *slot, wire::PixelFormat format, const Colours &colours) {
    const uint32_t bytes = wire::pixelBytes(format);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double *c = colours.c[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
            uint8_t *p = slot + (size_t(y) * kWidth + x) * bytes;
            if (format == wire::PixelFormat::Rgba16f) {
                const uint16_t h[4] = {toHalf(c[0]), toHalf(c[1]), toHalf(c[2]), toHalf(1)};
                memcpy(p, h, sizeof h);
                continue;
            }
            const uint32_t r = uint32_t(c[0]), g = uint32_t(c[1]), b = uint32_t(c[2]);
            const uint32_t word = format == wire::PixelFormat::Rgb10A2 ? r | g << 10 | b << 20 | 3u << 30
                                                                       : b | g << 10 | r << 20 | 3u << 30;
            memcpy(p, &word, 4);
        }
}

struct Recorded {
    std::string path, log;
};

// Runs a whole recording; `colours` painted into every frame.
Recorded recordFrames(const TempDir &dir, const std::string &name, wire::PixelFormat format, wire::ColorSpace space,
                      wire::Codec codec, bool hdr, const Colours &colours) {
    Spawned server(dir);
    Client &client = *server.client;
    EXPECT_TRUE(client.hello());
    const uint64_t slotBytes = uint64_t(kWidth) * kHeight * 8;
    Pool pool(slotBytes, kSlots);
    wire::Start start = startFor(dir / name, kWidth, kHeight);
    start.slotBytes = slotBytes;
    start.codec = uint32_t(codec);
    start.hdr = hdr;
    start.colorSpace = uint32_t(space);
    start.quality = 8;
    const std::string path = client.start(start, pool);
    EXPECT_EQ(path, dir / name);
    int64_t t = start.startTimeNs;
    for (int i = 0; i < kFrames; ++i) {
        const uint32_t slot = uint32_t(i) % kSlots;
        if (i >= int(kSlots)) EXPECT_TRUE(client.waitFreed(slot));
        paint(pool.slot(slot), format, colours);
        t = std::max(monotonicNowNs(), start.startTimeNs + i * int64_t{33000000});
        while (monotonicNowNs() < t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.frame(slot, t, format, wire::Orientation::TopDown, kWidth * wire::pixelBytes(format), 0, space);
    }
    client.stop(t + 100000000);
    EXPECT_TRUE(client.waitClosed());
    const int status = server.wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return {path, readFile(server.log)};
}

// The middle of each quadrant.
struct Spot {
    int x, y;
};
const Spot kSpots[4] = {{kWidth / 4, kHeight / 4},
                        {3 * kWidth / 4, kHeight / 4},
                        {kWidth / 4, 3 * kHeight / 4},
                        {3 * kWidth / 4, 3 * kHeight / 4}};

test_support::Rgb spotIn(const std::vector<uint8_t> &rgb, int i) {
    return test_support::pixelAt(rgb, kWidth, kSpots[i].x, kSpots[i].y);
}

// sRGB's curve and SMPTE ST 2084's, as the standards write them.
double srgb(double linear) {
    linear = std::min(std::max(linear, 0.0), 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
double srgbToLinear(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
double pq(double nits) {
    const double y = std::pow(nits / 10000, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
double pqNits(double e) {
    const double p = std::pow(e, 1 / m2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// 8-bit sRGB out, on a flat patch: the YUV matrix rounds to 8 bits both ways (about 1 each) and
// the encoder at CRF 8 moves a flat patch by 1 or 2 at most.
constexpr int kSdrTolerance = 4;

TEST(HdrFrames, SdrPictureHoldsTheColoursThatWentIn) {
    struct Case {
        const char *name;
        wire::PixelFormat format;
        wire::ColorSpace space;
        wire::Codec codec;
        bool hdr;  // asked for, and not to be had
        Colours in;
        test_support::Rgb out[4];
    };
    const double w = 203;  // SDR white in PQ, in nits
    const auto pqCode = [](double nits) { return std::round(pq(nits) * 1023); };
    const auto fromPq = [](double code) { return int(std::lround(255 * srgb(pqNits(code / 1023) / 203))); };
    const double pq100 = pqCode(100), pq50 = pqCode(50);
    const Case cases[] = {
        {"10-bit sRGB, R in the low bits",
         wire::PixelFormat::Rgb10A2,
         wire::ColorSpace::Srgb,
         wire::Codec::H264,
         false,
         {{{1023, 512, 0}, {0, 0, 1023}, {300, 600, 900}, {1023, 1023, 1023}}},
         {{255, 128, 0}, {0, 0, 255}, {75, 150, 224}, {255, 255, 255}}},
        {"10-bit sRGB, B in the low bits",
         wire::PixelFormat::Bgr10A2,
         wire::ColorSpace::Srgb,
         wire::Codec::H264,
         false,
         {{{1023, 512, 0}, {0, 0, 1023}, {300, 600, 900}, {1023, 1023, 1023}}},
         {{255, 128, 0}, {0, 0, 255}, {75, 150, 224}, {255, 255, 255}}},
        // An SDR picture in HDR's half floats: within the knee, sRGB of the linear values.
        {"scRGB half floats",
         wire::PixelFormat::Rgba16f,
         wire::ColorSpace::ExtendedSrgbLinear,
         wire::Codec::H264,
         false,
         {{{0.5, 0.2, 0.1}, {0, 0, 0}, {0.8, 0.8, 0.8}, {0.05, 0.4, 0.7}}},
         {{188, 124, 89}, {0, 0, 0}, {231, 231, 231}, {63, 170, 219}}},
        // PQ's greys below the knee: the nits over SDR white's 203, through sRGB's curve.
        {"HDR10, 10-bit PQ",
         wire::PixelFormat::Rgb10A2,
         wire::ColorSpace::Hdr10,
         wire::Codec::H264,
         false,
         {{{pq100, pq100, pq100}, {pq50, pq50, pq50}, {0, 0, 0}, {pqCode(w * 0.6), pqCode(w * 0.6), pqCode(w * 0.6)}}},
         {{fromPq(pq100), fromPq(pq100), fromPq(pq100)},
          {fromPq(pq50), fromPq(pq50), fromPq(pq50)},
          {0, 0, 0},
          {fromPq(pqCode(w * 0.6)), fromPq(pqCode(w * 0.6)), fromPq(pqCode(w * 0.6))}}},
        // HDR asked of a codec without it (what the client's WARN already turned off, and what
        // a server whose codec fell back to H.264 meets): SDR, the same colours.
        {"HDR = on with H.264",
         wire::PixelFormat::Rgba16f,
         wire::ColorSpace::ExtendedSrgbLinear,
         wire::Codec::H264,
         true,
         {{{0.5, 0.2, 0.1}, {0, 0, 0}, {0.8, 0.8, 0.8}, {0.05, 0.4, 0.7}}},
         {{188, 124, 89}, {0, 0, 0}, {231, 231, 231}, {63, 170, 219}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Recorded r = recordFrames(dir, "sdr.mkv", c.format, c.space, c.codec, c.hdr, c.in);
        EXPECT_EQ(countLines(r.log, "| ERROR ]:"), 0u) << r.log;
        const test_support::Probe p = test_support::probe(r.path);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.pixelFormat, "yuv420p");
        const std::vector<uint8_t> rgb = test_support::decodeFrame(r.path, kFrames - 1, kWidth, kHeight);
        ASSERT_FALSE(rgb.empty());
        for (int i = 0; i < 4; ++i) {
            const test_support::Rgb out = spotIn(rgb, i);
            EXPECT_LE(test_support::colourDistance(out, c.out[i]), kSdrTolerance)
                << "quadrant " << i << ": " << out.r << " " << out.g << " " << out.b;
        }
    }
}

// Above the knee the SDR picture compresses, keeping the colour's hue: each channel in the same
// proportion to the others in linear light, the brightest near white but not past it.
TEST(HdrFrames, HighlightsAreCompressedWithTheirHue) {
    TempDir dir;
    const Colours in{{{4, 2, 1}, {1.5, 0.3, 0.3}, {100, 100, 100}, {1, 1, 1}}};
    const Recorded r = recordFrames(dir, "bright.mkv", wire::PixelFormat::Rgba16f, wire::ColorSpace::ExtendedSrgbLinear,
                                    wire::Codec::H264, false, in);
    const std::vector<uint8_t> rgb = test_support::decodeFrame(r.path, kFrames - 1, kWidth, kHeight);
    ASSERT_FALSE(rgb.empty());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("quadrant " + std::to_string(i));
        const test_support::Rgb out = spotIn(rgb, i);
        const double linear[3] = {srgbToLinear(out.r / 255.0), srgbToLinear(out.g / 255.0),
                                  srgbToLinear(out.b / 255.0)};
        const double *c = in.c[i];
        const double most = std::max({c[0], c[1], c[2]});
        const double outMost = std::max({linear[0], linear[1], linear[2]});
        // Brighter than anything within the knee (0.8, sRGB 231), and no channel clipped alone.
        EXPECT_GE(std::max({out.r, out.g, out.b}), 236);
        for (int k = 0; k < 3; ++k)
            if (c[k] < most) EXPECT_NEAR(linear[k] / outMost, c[k] / most, 0.04) << "channel " << k;
    }
    // The SDR white (scRGB 1.0) and the peak keep their order: brighter in, brighter out.
    EXPECT_LT(spotIn(rgb, 3).g, spotIn(rgb, 2).g);
}

struct Yuv {
    double y, cb, cr;
};

// BT.2020's non-constant-luminance Y'CbCr of PQ-coded R'G'B', 10-bit limited range.
Yuv bt2020(double r, double g, double b) {
    const double y = 0.2627 * r + 0.6780 * g + 0.0593 * b;
    return {64 + 876 * y, 512 + 896 * (b - y) / 1.8814, 512 + 896 * (r - y) / 1.4746};
}

std::string probeText(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {VORNA_FFPROBE, "-v", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test_support::runProgram(argv).out;
}

// 10-bit out: rounding at 10 bits on the way in and out (about 1), the encoder at CRF 8 on a
// flat patch 1 or 2, and chroma from a 2x2 block inside the patch.
constexpr double kHdrTolerance = 4;

TEST(HdrFrames, HdrOnKeepsTenBitsPqWithItsTagsAndMetadata) {
    // BT.2087's matrix from BT.709's primaries to BT.2020's, in linear light.
    const double to2020[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
    const auto fromScRgb = [&](double r, double g, double b) {
        double out[3];
        for (int k = 0; k < 3; ++k) out[k] = pq(203 * (to2020[k][0] * r + to2020[k][1] * g + to2020[k][2] * b));
        return bt2020(out[0], out[1], out[2]);
    };
    struct Case {
        const char *name;
        wire::PixelFormat format;
        wire::ColorSpace space;
        Colours in;
        Yuv out[4];
    };
    const Case cases[] = {
        // HDR10 frames are in the file's own colours already: only the matrix to Y'CbCr.
        {"HDR10, 10-bit PQ",
         wire::PixelFormat::Bgr10A2,
         wire::ColorSpace::Hdr10,
         {{{600, 400, 300}, {520, 520, 520}, {0, 0, 0}, {700, 300, 650}}},
         {bt2020(600 / 1023., 400 / 1023., 300 / 1023.), bt2020(520 / 1023., 520 / 1023., 520 / 1023.), bt2020(0, 0, 0),
          bt2020(700 / 1023., 300 / 1023., 650 / 1023.)}},
        // scRGB: BT.709's primaries into BT.2020's, 1.0 at 203 nits.
        {"scRGB half floats",
         wire::PixelFormat::Rgba16f,
         wire::ColorSpace::ExtendedSrgbLinear,
         {{{1, 1, 1}, {0.5, 0.2, 0.1}, {4, 2, 1}, {0, 0.6, 0.3}}},
         {fromScRgb(1, 1, 1), fromScRgb(0.5, 0.2, 0.1), fromScRgb(4, 2, 1), fromScRgb(0, 0.6, 0.3)}},
    };
    const struct {
        wire::Codec codec;
        const char *name;
    } codecs[] = {{wire::Codec::Hevc, "codec_name=hevc"}, {wire::Codec::Av1, "codec_name=av1"}};
    for (const auto &codec : codecs)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(codec.name);
            TempDir dir;
            const Recorded r = recordFrames(dir, "hdr.mkv", c.format, c.space, codec.codec, true, c.in);
            EXPECT_EQ(countLines(r.log, "| ERROR ]:"), 0u) << r.log;
            const std::string stream =
                probeText({"-select_streams", "v:0", "-show_streams", "-of", "default=noprint_wrappers=1", r.path});
            for (const char *tag :
                 {codec.name, "pix_fmt=yuv420p10le", "color_range=tv", "color_space=bt2020nc",
                  "color_transfer=smpte2084", "color_primaries=bt2020", "side_data_type=Mastering display metadata",
                  "max_luminance=1000/1", "side_data_type=Content light level metadata", "max_content=1000",
                  "max_average=1000"})
                EXPECT_NE(stream.find(tag), std::string::npos) << tag << " not in\n" << stream;
            // Each keyframe carries them too, for a player that reads the stream and not the track.
            const std::string frame = probeText({"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_frames",
                                                 "-of", "default=noprint_wrappers=1", r.path});
            for (const char *tag : {"side_data_type=Mastering display metadata",
                                    "side_data_type=Content light level metadata", "color_transfer=smpte2084"})
                EXPECT_NE(frame.find(tag), std::string::npos) << tag << " not in\n" << frame;

            const test_support::ProgramResult raw = test_support::runProgram(
                {VORNA_FFMPEG, "-v", "error", "-i", r.path, "-vf", "select=eq(n\\," + std::to_string(kFrames - 1) + ")",
                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-"});
            ASSERT_EQ(raw.out.size(), size_t(kWidth) * kHeight * 2 * 3 / 2);
            const auto *y = reinterpret_cast<const uint16_t *>(raw.out.data());
            const uint16_t *cb = y + kWidth * kHeight, *cr = cb + kWidth * kHeight / 4;
            for (int i = 0; i < 4; ++i) {
                const int x = kSpots[i].x, row = kSpots[i].y;
                const size_t chroma = size_t(row / 2) * (kWidth / 2) + x / 2;
                EXPECT_NEAR(y[size_t(row) * kWidth + x], c.out[i].y, kHdrTolerance) << "quadrant " << i;
                EXPECT_NEAR(cb[chroma], c.out[i].cb, kHdrTolerance) << "quadrant " << i;
                EXPECT_NEAR(cr[chroma], c.out[i].cr, kHdrTolerance) << "quadrant " << i;
            }
        }
}

// HDR = on asks for HDR; a program whose picture is SDR is recorded in SDR as ever.
TEST(HdrFrames, HdrOnWithAnSdrPictureRecordsSdr) {
    TempDir dir;
    const Colours in{{{1023, 512, 0}, {0, 0, 1023}, {300, 600, 900}, {1023, 1023, 1023}}};
    const Recorded r =
        recordFrames(dir, "sdr.mkv", wire::PixelFormat::Rgb10A2, wire::ColorSpace::Srgb, wire::Codec::Hevc, true, in);
    const std::string stream =
        probeText({"-select_streams", "v:0", "-show_streams", "-of", "default=noprint_wrappers=1", r.path});
    EXPECT_NE(stream.find("pix_fmt=yuv420p\n"), std::string::npos) << stream;
    EXPECT_EQ(stream.find("smpte2084"), std::string::npos) << stream;
    EXPECT_EQ(stream.find("Mastering display"), std::string::npos) << stream;
    const std::vector<uint8_t> rgb = test_support::decodeFrame(r.path, kFrames - 1, kWidth, kHeight);
    ASSERT_FALSE(rgb.empty());
    EXPECT_LE(test_support::colourDistance(spotIn(rgb, 0), {255, 128, 0}), kSdrTolerance);
}

}  // namespace
}  // namespace server
