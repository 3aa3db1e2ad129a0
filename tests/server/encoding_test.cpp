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
    std::vector<double> times;      // every packet's, seconds
    double seconds = 0;             // the recording's length, to its stop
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

struct Timing {
    double fps = 30;
    std::vector<int64_t> framesMs;  // capture times; empty: every kPeriodMs
};

Recorded record(const Encoding &encoding, int64_t milliseconds, const std::string &name = "clip.mkv",
                const Timing &timing = Timing{}) {
    TempDir dir;
    OutputTarget target;
    Error error;
    Recorded out;
    EXPECT_TRUE(resolveOutput(("file://" + (dir / name)).c_str(), &target, &error)) << error.message;
    RecorderSettings s;
    s.width = s.outWidth = kWidth;
    s.height = s.outHeight = kHeight;
    s.fps = timing.fps;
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
    std::vector<int64_t> times = timing.framesMs;
    if (times.empty())
        for (int64_t t = 0; t < milliseconds; t += kPeriodMs) times.push_back(t);
    for (size_t i = 0; i < times.size(); ++i) {
        paintPixels(frame.pixels().data(), kWidth * 4, kWidth, kHeight, scrolling(int(i)), PixelFormat::Bgra8,
                    Orientation::BottomUp);
        submitAndWait(*recorder, frame, s.startTimeNs + times[i] * kMs);
    }
    const RecorderStats stats = finishRecorder(std::move(recorder));
    EXPECT_FALSE(stats.failed);
    struct stat st {};
    EXPECT_EQ(stat(s.path.c_str(), &st), 0);
    out.bytesPerSecond = double(st.st_size) / stats.durationSeconds;
    out.seconds = stats.durationSeconds;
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
        out.times.push_back(std::stod(line.substr(0, comma)));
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
        {wire::Codec::Av1, "a.mkv", "av1", "matroska,webm"},
        {wire::Codec::Av1, "a.mp4", "av1", "mov,mp4,m4a,3gp,3g2,mj2"},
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

// FRAME_RATE_MODE = constant: whatever the program's timing, every frame lasts exactly 1/fps and
// the video keeps to the clock; Matroska counts in milliseconds, so its case runs at 25 fps.
TEST(Encoding, ConstantFrameRateGivesEveryFrameOnePeriod) {
    // Uneven capture times: two frames in one period, a stall of half a second, jitter.
    std::vector<int64_t> uneven;
    for (int64_t t = 0; t < 3000; t += 33) {
        if (t > 1000 && t < 1500) continue;
        uneven.push_back(t + (t / 33 % 3) * 5);
        if (t / 33 % 10 == 4) uneven.push_back(t + 12);
    }
    struct Case {
        wire::Codec codec;
        const char *file;
        double fps;
        std::vector<int64_t> times;
    } const cases[] = {
        {wire::Codec::H264, "cfr.mp4", 30, uneven},
        {wire::Codec::H264, "cfr.mkv", 25, uneven},
        {wire::Codec::Hevc, "cfr.mp4", 30, uneven},
        {wire::Codec::Av1, "cfr.mkv", 25, uneven},
        {wire::Codec::Av1, "cfr.mp4", 60, {0, 100, 150, 2000, 2980}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " at " << c.fps << " fps, codec " << int(c.codec));
        Encoding e;
        e.codec = c.codec;
        e.constantRate = true;
        Timing timing;
        timing.fps = c.fps;
        timing.framesMs = c.times;
        const Recorded r = record(e, 3000, c.file, timing);
        ASSERT_GT(r.times.size(), 1u);
        for (size_t i = 0; i < r.times.size(); ++i) ASSERT_NEAR(r.times[i], double(i) / c.fps, 1e-5) << "frame " << i;
        // The stop comes a moment after the last frame: the last picture lasts until then.
        EXPECT_GE(r.seconds, 3.0);
        EXPECT_NEAR(double(r.times.size()), r.seconds * c.fps, 1.0);
    }
}

// The default keeps the program's own times.
TEST(Encoding, VariableFrameRateKeepsTheCaptureTimes) {
    const Recorded r = record(Encoding{}, 1000, "vfr.mp4", Timing{30, {0, 10, 500, 990}});
    ASSERT_EQ(r.times.size(), 4u);
    EXPECT_NEAR(r.times[1], 0.010, 1e-3);
    EXPECT_NEAR(r.times[2], 0.500, 1e-3);
}

}  // namespace
}  // namespace server
