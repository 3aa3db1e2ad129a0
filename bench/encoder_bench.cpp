// The cost of each codec and QUALITY at 1920x1080 and 30 fps, through the server's own encoder
// backends (conversion from BGRA included): CPU seconds per second of video and the bytes the
// video takes per second. CPU time, not wall time: the machine may be busy with other work, and
// SVT-AV1 and x265 encode on threads of their own, which the process's CPU time counts.
//
//   build/bin/encoder_bench [SECONDS]     (default 4 s of video per row)
//
// The picture is made to cost what a game's does: a textured floor scrolling under a moving
// camera, objects crossing it, and a little noise that changes every frame.
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr double kFps = 30;

double processCpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Frame `n` of the scene, BGRA, top row first.
void paint(std::vector<uint8_t> &pixels, int n) {
    const double t = n / kFps;
    const int camX = int(220 * t), camY = int(60 * std::sin(t));
    uint32_t grain = 0x9e3779b9u * uint32_t(n + 1);
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t *row = pixels.data() + size_t(y) * kWidth * 4;
        const int wy = int(y) + camY;
        for (uint32_t x = 0; x < kWidth; ++x) {
            const int wx = int(x) + camX;
            // Texture that moves with the floor, and a little noise of the frame's own.
            uint32_t h = uint32_t(wx) * 0x85ebca6bu ^ uint32_t(wy) * 0xc2b2ae35u;
            h ^= h >> 13;
            grain = grain * 1664525u + 1013904223u;
            const int noise = int(h & 15) - 8 + int(grain >> 31);
            // Tiles with a pattern inside each, shaded by height on screen.
            const int tile = ((wx >> 6) ^ (wy >> 6)) & 1;
            const int inner = ((wx * 7) ^ (wy * 5)) & 31;
            const int shade = int(y) * 160 / int(kHeight);
            int r = 40 + tile * 70 + inner + shade / 2 + noise;
            int g = 60 + tile * 40 + inner / 2 + shade + noise;
            int b = 90 - tile * 30 + inner + noise;
            // Three objects crossing the screen.
            for (int k = 0; k < 3; ++k) {
                const double cx = std::fmod(300 + k * 600 + t * (150 + 90 * k), kWidth + 200) - 100;
                const double cy = 540 + 300 * std::sin(t * (0.7 + 0.3 * k) + k);
                const double dx = x - cx, dy = y - cy;
                if (dx * dx + dy * dy < 90.0 * 90.0) r = 230 - k * 60, g = 80 + k * 70, b = 50 + k * 80;
            }
            row[x * 4] = uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
            row[x * 4 + 1] = uint8_t(g < 0 ? 0 : g > 255 ? 255 : g);
            row[x * 4 + 2] = uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
            row[x * 4 + 3] = 255;
        }
    }
}

struct Row {
    double cpuPerSecond = 0;
    double bytesPerSecond = 0;
};

bool measure(wire::Codec codec, wire::Quality quality, int frames, Row *out) {
    server::VideoConfig config;
    config.width = config.outWidth = kWidth;
    config.height = config.outHeight = kHeight;
    config.fps = kFps;
    config.encoding.codec = codec;
    config.encoding.quality = uint32_t(quality);
    std::string error;
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    const double cpu0 = processCpuSeconds();
    double paintCpu = 0;
    size_t bytes = 0;
    {
        std::unique_ptr<server::VideoEncoder> encoder = server::openVideoEncoder(config, &error);
        if (!encoder) {
            std::fprintf(stderr, "encoder_bench: %s\n", error.c_str());
            return false;
        }
        server::Packets packets;
        for (int i = 0; i < frames; ++i) {
            const double p0 = threadCpuSeconds();
            paint(pixels, i);
            paintCpu += threadCpuSeconds() - p0;
            server::FrameRef frame;
            frame.pixels = pixels.data();
            frame.stride = ptrdiff_t(kWidth) * 4;
            frame.orientation = server::Orientation::TopDown;
            if (!encoder->submit(frame, int64_t(std::llround(i * 1000.0 / kFps)))) {
                std::fprintf(stderr, "encoder_bench: %s\n", encoder->error().c_str());
                return false;
            }
            encoder->takePackets(&packets);
        }
        encoder->flush();
        encoder->takePackets(&packets);
        for (const server::PacketPtr &p : packets) bytes += size_t(p->size);
    }
    const double seconds = frames / kFps;
    out->cpuPerSecond = (processCpuSeconds() - cpu0 - paintCpu) / seconds;
    out->bytesPerSecond = double(bytes) / seconds;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int frames = std::max(1, int(seconds * kFps));
    struct Codec {
        wire::Codec codec;
        const char *name;
    } const codecs[] = {{wire::Codec::H264, "h264"}, {wire::Codec::Hevc, "hevc"}, {wire::Codec::Av1, "av1"}};
    struct Quality {
        wire::Quality quality;
        const char *name;
    } const qualities[] = {{wire::Quality::Low, "low"},
                           {wire::Quality::Medium, "medium"},
                           {wire::Quality::High, "high"},
                           {wire::Quality::VeryHigh, "very-high"}};
    std::printf("| CODEC | QUALITY | CPU s per s of video | MB per minute |\n|---|---|---|---|\n");
    for (const Codec &c : codecs)
        for (const Quality &q : qualities) {
            Row row;
            if (!measure(c.codec, q.quality, frames, &row)) return 1;
            std::printf("| %s | %s | %.2f | %.1f |\n", c.name, q.name, row.cpuPerSecond, row.bytesPerSecond * 60 / 1e6);
            std::fflush(stdout);
        }
    return 0;
}
