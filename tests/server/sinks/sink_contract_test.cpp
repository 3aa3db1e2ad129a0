// What every sink owes the pipeline (sink.h), run on each sink in the list below: a recording's
// file, the replay buffer's ring in memory and on disk (judged by the clip it saves), a live stream
// (its FLV written to a file, as a receiver would record it). A new sink
// is one more row: its way to a file ffprobe can judge. Packets come from the real x264 backend.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/video_encoder.h"
#include "media_check.h"
#include "sinks/file_sink.h"
#include "sinks/output.h"
#include "sinks/ring_sink.h"
#include "sinks/stream_sink.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

using namespace test_support;

constexpr uint32_t kWidth = 160, kHeight = 120;
constexpr double kFps = 30;
constexpr int64_t kPeriodMs = 33;
constexpr int64_t kMs = 1000000;
constexpr int64_t kTimeZeroNs = 1000 * kMs;

// What a sink left once it was ended: the file a user gets, or why there is none.
struct Outcome {
    bool ok = false;
    std::string path;
    std::string error;
};

// One sink as the contract drives it.
class SinkUnderTest {
public:
    virtual ~SinkUnderTest() = default;
    virtual Sink &sink() = 0;
    // Ends it at `stopNs` and says where its packets went.
    virtual Outcome end(int64_t stopNs) = 0;
    // Whether what it leaves after a failed write is its own to keep whole: a stream's receiver
    // keeps what arrived before the connection broke, as it arrived.
    virtual bool ownsWhatIsLeft() const { return true; }
};

class FileUnderTest : public SinkUnderTest {
public:
    FileUnderTest(const TempDir &dir, const AVCodecParameters &video) {
        OutputTarget target;
        Error refused;
        EXPECT_TRUE(resolveOutput(("file://" + (dir / "recording.mkv")).c_str(), &target, &refused)) << refused.message;
        std::string error;
        FileSinkSettings settings;
        settings.fps = kFps;
        settings.timeZeroNs = kTimeZeroNs;
        settings.logFailure = false;
        file_ = FileSink::open(target, video, {}, settings, &error);
        EXPECT_TRUE(file_) << error;
    }
    Sink &sink() override { return *file_; }
    Outcome end(int64_t stopNs) override {
        file_->finish(stopNs);
        const FileStats &stats = file_->stats();
        Outcome out;
        out.ok = !stats.failed && !stats.discarded;
        out.path = stats.path;
        out.error = stats.error;
        return out;
    }

private:
    std::shared_ptr<FileSink> file_;
};

class RingUnderTest : public SinkUnderTest {
public:
    RingUnderTest(const TempDir &dir, const AVCodecParameters &video, bool onDisk) : video_(video) {
        RingSettings settings;
        settings.seconds = 60;
        settings.fps = kFps;
        settings.output = "file://" + (dir / "recording.mkv");
        settings.program = "contract";
        settings.timeZeroNs = kTimeZeroNs;
        if (onDisk) settings.diskFolder = dir / "ring";
        ring_ = std::make_unique<RingSink>(settings);
        EXPECT_EQ(ring_->onDisk(), onDisk);
    }
    Sink &sink() override { return *ring_; }
    Outcome end(int64_t stopNs) override {
        const SavedClip clip = ring_->save(0, stopNs, video_, {});
        ring_->finish(stopNs);
        return {clip.ok, clip.path, clip.error};
    }

private:
    const AVCodecParameters &video_;
    std::unique_ptr<RingSink> ring_;
};

// The stream's receiver is a file here: the sink opens its URL through FFmpeg as any other.
class StreamUnderTest : public SinkUnderTest {
public:
    StreamUnderTest(const TempDir &dir, const AVCodecParameters &video) : path_(dir / "stream.flv") {
        StreamSettings settings;
        settings.url = path_;
        settings.timeZeroNs = kTimeZeroNs;
        std::string error;
        stream_ = StreamSink::open(settings, video, nullptr, &error);
        EXPECT_TRUE(stream_) << error;
    }
    Sink &sink() override { return *stream_; }
    bool ownsWhatIsLeft() const override { return false; }
    Outcome end(int64_t stopNs) override {
        stream_->finish(stopNs);
        Outcome out;
        out.error = stream_->lastError();
        out.ok = out.error.empty();
        out.path = path_;
        return out;
    }

private:
    std::string path_;
    std::shared_ptr<StreamSink> stream_;
};

struct SinkKind {
    const char *name;
    std::unique_ptr<SinkUnderTest> (*make)(const TempDir &dir, const AVCodecParameters &video);
};

void PrintTo(const SinkKind &kind, std::ostream *out) {
    *out << kind.name;
}

const SinkKind kSinks[] = {
    {"file",
     [](const TempDir &dir, const AVCodecParameters &video) -> std::unique_ptr<SinkUnderTest> {
         return std::make_unique<FileUnderTest>(dir, video);
     }},
    {"ring_in_memory",
     [](const TempDir &dir, const AVCodecParameters &video) -> std::unique_ptr<SinkUnderTest> {
         return std::make_unique<RingUnderTest>(dir, video, false);
     }},
    {"ring_on_disk",
     [](const TempDir &dir, const AVCodecParameters &video) -> std::unique_ptr<SinkUnderTest> {
         return std::make_unique<RingUnderTest>(dir, video, true);
     }},
    {"stream",
     [](const TempDir &dir, const AVCodecParameters &video) -> std::unique_ptr<SinkUnderTest> {
         return std::make_unique<StreamUnderTest>(dir, video);
     }},
};

struct ParametersFree {
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};

// A stream as the pipeline has it: pictures of noise (a few KiB a packet), one every period
// from `firstMs` on, a keyframe every kKeyframeIntervalMs.
class Stream {
public:
    Stream() : parameters_(avcodec_parameters_alloc()) {
        VideoConfig config;
        config.width = config.outWidth = kWidth;
        config.height = config.outHeight = kHeight;
        config.fps = kFps;
        std::string error;
        encoder_ = openX264(config, &error);
        EXPECT_TRUE(encoder_) << error;
        if (encoder_) {
            EXPECT_TRUE(encoder_->describe(parameters_.get()));
        }
    }
    const AVCodecParameters &parameters() const { return *parameters_; }

    Packets encode(int64_t firstMs, int count) {
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
        Packets out;
        for (int i = 0; i < count; ++i) {
            for (uint8_t &byte : pixels) byte = static_cast<uint8_t>((state_ = state_ * 1664525u + 1013904223u) >> 24);
            FrameRef frame;
            frame.pixels = pixels.data();
            frame.stride = ptrdiff_t(kWidth) * 4;
            EXPECT_TRUE(encoder_->submit(frame, firstMs + i * kPeriodMs)) << encoder_->error();
            encoder_->takePackets(&out);
        }
        return out;
    }

private:
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<AVCodecParameters, ParametersFree> parameters_;
    uint32_t state_ = 1;
};

size_t firstKeyframe(const Packets &packets) {
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i]->flags & AV_PKT_FLAG_KEY) return i;
    return packets.size();
}

class SinkContract : public ::testing::TestWithParam<SinkKind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(stream_.parameters().extradata_size > 0);
        sut_ = GetParam().make(dir_, stream_.parameters());
    }

    TempDir dir_;
    Stream stream_;
    std::unique_ptr<SinkUnderTest> sut_;
};

// Attached late, as a recording that starts while the buffer runs: the first packets it sees are
// in the middle of a group, and the pipeline's time zero lies seconds back.
TEST_P(SinkContract, TheFileStartsAtAKeyframeAtTimeZero) {
    const int64_t firstMs = 5000;
    Packets packets = stream_.encode(0, int(firstMs / kPeriodMs));
    packets = stream_.encode(firstMs, 70);
    packets.erase(packets.begin());  // the encoder's first is a keyframe: lose it
    const size_t key = firstKeyframe(packets);
    ASSERT_GT(key, 0u);
    ASSERT_LT(key, packets.size());
    for (const PacketPtr &p : packets) sut_->sink().video(*p);
    const int64_t lastMs = packets.back()->pts;
    const Outcome out = sut_->end(kTimeZeroNs + (lastMs + kPeriodMs) * kMs);
    ASSERT_TRUE(out.ok) << out.error;

    const Probe p = probe(out.path);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.packetStarts.size(), packets.size() - key) << "the packets before the first keyframe are in";
    EXPECT_NEAR(p.packetStarts.front(), 0.0, 0.001);
    const double keyMs = double(packets[key]->pts);
    for (size_t i = key; i < packets.size(); ++i)
        EXPECT_NEAR(p.packetStarts[i - key], (double(packets[i]->pts) - keyMs) / 1000, 0.002) << "packet " << i;
    EXPECT_FALSE(decodeFrame(out.path, 0, int(kWidth), int(kHeight)).empty()) << "its first frame does not decode";
}

// After the end, the file is whole: every frame decodes, and it lasts until the stop.
TEST_P(SinkContract, TheEndLeavesAWholeFileUntilTheStop) {
    const Packets packets = stream_.encode(0, 45);
    for (const PacketPtr &p : packets) sut_->sink().video(*p);
    const int64_t stopMs = packets.back()->pts + 10 * kPeriodMs;
    const Outcome out = sut_->end(kTimeZeroNs + stopMs * kMs);
    ASSERT_TRUE(out.ok) << out.error;
    const Probe p = probe(out.path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.packetStarts.size(), packets.size());
    EXPECT_NEAR(p.duration, double(stopMs) / 1000, 1.0 / kFps + 0.002);
    EXPECT_FALSE(decodeFrame(out.path, int(packets.size()) - 1, int(kWidth), int(kHeight)).empty())
        << "the last frame does not decode";
}

// Writes past a size fail (EFBIG, as under a file-size limit or a full disk): the sink says so
// and why, and leaves no file that does not play.
TEST_P(SinkContract, AWriteErrorIsSaidAndLeavesNoBrokenFile) {
    const Packets packets = stream_.encode(0, 60);
    for (const PacketPtr &p : packets) sut_->sink().video(*p);

    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    limit.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Outcome out = sut_->end(kTimeZeroNs + (packets.back()->pts + kPeriodMs) * kMs);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find("File too large"), std::string::npos) << out.error;
    if (sut_->ownsWhatIsLeft() && !out.path.empty() && access(out.path.c_str(), F_OK) == 0) {
        const Probe p = probe(out.path);
        ASSERT_TRUE(p.ok) << out.path << " is left and does not play";
        if (!p.packetStarts.empty()) {
            EXPECT_FALSE(decodeFrame(out.path, int(p.packetStarts.size()) - 1, int(kWidth), int(kHeight)).empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, SinkContract, ::testing::ValuesIn(kSinks),
                         [](const ::testing::TestParamInfo<SinkKind> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server
