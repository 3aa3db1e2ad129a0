// CODEC, QUALITY, BITRATE and KEYFRAME_INTERVAL from the recorder's settings into the file, judged by
// ffprobe on what it holds.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "pipeline/recorder.h"
#include "recording_support.h"
#include "sinks/output.h"

namespace server {
namespace {

using namespace test;

constexpr int64_t kMs = 1000000;
constexpr int64_t kPeriodMs = 33;
constexpr uint32_t kWidth = 160, kHeight = 120;

struct Recorded {
    std::string codec, formatName;
    double bytesPerSecond = 0;
    std::vector<double> keyframes;  // their times, seconds
    size_t packets = 0;
};

// Fine grain scrolling over a gradient: detail an encoder must spend bits on, yet a picture
// that follows the last one, as a game's does.
Painter scrolling(int frame) {
    return [frame](uint32_t x, uint32_t y) {
        uint32_t h = (x + uint32_t(frame) * 2) * 0x9e3779b1u ^ y * 0x85ebca6bu;
        h ^= h >> 15;
        const int grain = int(h & 63) - 32;
        const auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
        return Rgb{clamp(int(x) + grain), clamp(int(y * 2) + grain), clamp(128 + grain)};
    };
}

Recorded record(const Encoding &encoding, int64_t milliseconds, const std::string &name = "clip.mkv") {
    TempDir dir;
    OutputTarget target;
    Error error;
    Recorded out;
    EXPECT_TRUE(resolveOutput(("file://" + (dir / name)).c_str(), &target, &error)) << error.message;
    RecorderSettings s;
    s.width = s.outWidth = kWidth;
    s.height = s.outHeight = kHeight;
    s.fps = 30;
    s.path = target.path;
    s.fd = target.releaseFd();
    s.container = containerForPath(s.path);
    // Time zero in the past: the frames need not wait for the clock.
    s.startTimeNs = monotonicNowNs() - milliseconds * kMs;
    s.encoding = encoding;
    auto recorder = startRecorder(s, &error);
    EXPECT_TRUE(recorder) << error.message;
    if (!recorder) return out;
    SyntheticFrame frame(kWidth, kHeight, scrolling(0));
    for (int64_t t = 0, i = 0; t < milliseconds; t += kPeriodMs, ++i) {
        paintPixels(frame.pixels().data(), kWidth * 4, kWidth, kHeight, scrolling(int(i)), PixelFormat::Bgra8,
                    Orientation::BottomUp);
        submitAndWait(*recorder, frame, s.startTimeNs + t * kMs);
    }
    const RecorderStats stats = finishRecorder(std::move(recorder));
    EXPECT_FALSE(stats.failed);
    struct stat st {};
    EXPECT_EQ(stat(s.path.c_str(), &st), 0);
    out.bytesPerSecond = double(st.st_size) / stats.durationSeconds;
    const Probe p = probe(s.path);
    out.codec = p.codec;
    out.formatName = p.formatName;

    const ProgramResult packets = runProgram({VORNA_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "packet=pts_time,flags", "-of", "csv=p=0", s.path});
    EXPECT_EQ(packets.status, 0);
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        ++out.packets;
        if (line.compare(comma + 1, 1, "K") == 0) out.keyframes.push_back(std::stod(line.substr(0, comma)));
    }
    return out;
}

Encoding quality(wire::Quality level) {
    Encoding e;
    e.quality = uint32_t(level);
    return e;
}

Encoding crf(uint32_t value) {
    Encoding e;
    e.quality = value;
    return e;
}

double largestGap(const std::vector<double> &times, double end) {
    double gap = 0, last = 0;
    for (double t : times) gap = std::max(gap, t - last), last = t;
    return std::max(gap, end - last);
}

// Each codec lands in either container, as its own stream, with its quality levels apart.
TEST(Encoding, TheCodecAskedForIsTheFilesInEachContainer) {
    struct Case {
        wire::Codec codec;
        const char *file, *codecName, *formatName;
    } const cases[] = {
        {wire::Codec::H264, "a.mp4", "h264", "mov,mp4,m4a,3gp,3g2,mj2"},
        {wire::Codec::Hevc, "a.mkv", "hevc", "matroska,webm"},
        {wire::Codec::Hevc, "a.mp4", "hevc", "mov,mp4,m4a,3gp,3g2,mj2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codecName) + " in " + c.file);
        Encoding low = quality(wire::Quality::Low), veryHigh = quality(wire::Quality::VeryHigh);
        low.codec = veryHigh.codec = c.codec;
        const Recorded small = record(low, 1000, c.file), large = record(veryHigh, 1000, c.file);
        for (const Recorded &r : {small, large}) {
            EXPECT_EQ(r.codec, c.codecName);
            EXPECT_EQ(r.formatName, c.formatName);
            EXPECT_EQ(r.packets, 31u);
            ASSERT_FALSE(r.keyframes.empty());
            EXPECT_DOUBLE_EQ(r.keyframes.front(), 0.0);
        }
        EXPECT_GT(large.bytesPerSecond, small.bytesPerSecond * 1.5);
    }
}

// Each level spends more than the one below it; a number is a CRF.
TEST(Encoding, QualityMovesTheSizeItsWay) {
    struct Case {
        const char *name;
        Encoding encoding;
    } const cases[] = {
        {"CRF 40", crf(40)},
        {"low", quality(wire::Quality::Low)},
        {"medium", Encoding{}},
        {"high", quality(wire::Quality::High)},
        {"very-high", quality(wire::Quality::VeryHigh)},
        {"CRF 10", crf(10)},
    };
    double smaller = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded r = record(c.encoding, 1000);
        EXPECT_EQ(r.codec, "h264");
        EXPECT_EQ(r.packets, 31u);
        EXPECT_GT(r.bytesPerSecond, smaller * 1.1);
        smaller = r.bytesPerSecond;
    }
}

// An average within the band whatever the picture would take by quality, with the same keyframes.
TEST(Encoding, BitrateHoldsTheAverage) {
    const double byQuality = record(Encoding{}, 4000).bytesPerSecond;
    for (uint32_t kbits : {100u, 400u}) {
        SCOPED_TRACE(::testing::Message() << kbits << " kbit/s");
        Encoding e;
        e.bitrateKbits = kbits;
        const Recorded r = record(e, 4000);
        const double target = kbits * 1000 / 8.0;
        EXPECT_GT(r.bytesPerSecond, target * 0.5);
        EXPECT_LT(r.bytesPerSecond, target * 1.5);
        EXPECT_LE(largestGap(r.keyframes, 4.0), 1.0 + 0.04);
    }
    // Without a limit the picture must cost more than the band allowed at the lowest one, or that
    // case would pass with no limit at all.
    EXPECT_GT(byQuality, 100 * 1000 / 8.0 * 1.5) << "the picture is too simple to show a limit";
}

// A keyframe at least every interval, and no more often than the interval asks.
TEST(Encoding, KeyframesComeAtTheIntervalAsked) {
    for (int64_t seconds : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << seconds << " s");
        Encoding e;
        e.keyframeIntervalMs = seconds * 1000;
        const Recorded r = record(e, 7000);
        ASSERT_FALSE(r.keyframes.empty());
        EXPECT_DOUBLE_EQ(r.keyframes.front(), 0.0);
        EXPECT_LE(largestGap(r.keyframes, 7.0), double(seconds) + 0.04);
        EXPECT_LE(r.keyframes.size(), size_t(7 / seconds + 1));
        EXPECT_GE(r.keyframes.size(), size_t(7 / seconds));
    }
}

}  // namespace
}  // namespace server
