// A Vulkan game's HDR swapchain through libmivo.so.0 into the recording server it starts: half
// floats take slots of 8 bytes a pixel, the colour space goes with every frame, and the file is
// HDR with HDR = on and CODEC = hevc, SDR of the same colours without. The layer is a stand-in
// (fake_vulkan_layer.cpp) under its soname, as lavapipe presents no HDR.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media_check.h"
#include "mivo.h"
#include "server_wait.h"
#include "vulkan_frame_api.h"
#include "wire.h"

using namespace test_support;

namespace mivo::test {
namespace {

constexpr uint32_t kWidth = 96, kHeight = 64;

using Present = void (*)(uint32_t format, uint32_t bytes, uint32_t space, const void *pixels, size_t size);

uint16_t toHalf(double v) {
    if (v == 0) return 0;
    int exponent;
    const double mantissa = std::frexp(v, &exponent);
    return uint16_t(uint16_t((exponent + 14) << 10) | uint16_t(std::lround((mantissa * 2 - 1) * 1024)));
}

// scRGB: white on the left, (0.5, 0.2, 0.1) on the right.
std::vector<uint16_t> scRgbImage() {
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double left[3] = {1, 1, 1}, right[3] = {0.5, 0.2, 0.1};
            const double *c = x < kWidth / 2 ? left : right;
            uint16_t *p = &image[(size_t(y) * kWidth + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = toHalf(c[k]);
            p[3] = toHalf(1);
        }
    return image;
}

std::string recordThroughClient(const std::string &settings, const std::string &name) {
    TempDir home;
    std::filesystem::create_directories(home / ".vorna");
    FILE *conf = std::fopen((home / ".vorna/conf").c_str(), "w");
    EXPECT_NE(conf, nullptr);
    std::fputs(settings.c_str(), conf);
    std::fclose(conf);
    const char *oldHome = std::getenv("HOME");
    const std::string kept = oldHome ? oldHome : "";
    setenv("HOME", home.path().c_str(), 1);

    static TempDir dir;
    const std::string path = dir / name;
    const std::string url = "file://" + path;
    CaptureParams params{kWidth, kHeight, 0, 30, url.c_str()};
    ::testing::internal::CaptureStderr();
    MivoClient *client = mivoClientCreate(&params);
    for (int i = 0; i < 12 && client; ++i) {
        mivoClientCapture(client, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (client) mivoClientDestroy(client);
    EXPECT_TRUE(waitForServers());
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (oldHome)
        setenv("HOME", kept.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_NE(client, nullptr) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    return path;
}

class VulkanHdr : public ::testing::Test {
protected:
    void SetUp() override {
        layer_ = dlopen(VORNA_FAKE_VULKAN_LAYER, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(layer_, nullptr) << dlerror();
        present_ = reinterpret_cast<Present>(dlsym(layer_, "fakeVulkanPresent"));
        ASSERT_NE(present_, nullptr);
        const std::vector<uint16_t> image = scRgbImage();
        present_(VornaVkRgba16f, 8, uint32_t(wire::ColorSpace::ExtendedSrgbLinear), image.data(), image.size() * 2);
    }
    void *layer_ = nullptr;
    Present present_ = nullptr;
};

TEST_F(VulkanHdr, HalfFloatsWithHdrOnMakeATenBitPqFile) {
    const std::string path = recordThroughClient("CODEC = hevc\nHDR = on\nQUALITY = 8\nAUDIO = none\n", "hdr.mkv");
    const Probe p = probe(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pixelFormat, "yuv420p10le");
    const ProgramResult raw = runProgram(
        {VORNA_FFMPEG, "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-"});
    ASSERT_EQ(raw.out.size(), size_t(kWidth) * kHeight * 3);
    const auto *luma = reinterpret_cast<const uint16_t *>(raw.out.data());
    // scRGB's 1.0 is SDR white, 203 nits: PQ 0.5807, luma 64 + 876 x 0.5807.
    EXPECT_NEAR(luma[(kHeight / 2) * kWidth + kWidth / 4], 572.7, 4);
}

TEST_F(VulkanHdr, HalfFloatsWithoutHdrMakeAnSdrFileOfTheSameColours) {
    const std::string path = recordThroughClient("QUALITY = 8\nAUDIO = none\n", "sdr.mkv");
    const Probe p = probe(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pixelFormat, "yuv420p");
    const std::vector<uint8_t> rgb = decodeFrame(path, 0, kWidth, kHeight);
    ASSERT_FALSE(rgb.empty());
    // SDR white lies above the tone map's knee: a grey close to white.
    const Rgb white = pixelAt(rgb, kWidth, kWidth / 4, kHeight / 2);
    EXPECT_GE(white.g, 236);
    EXPECT_LE(colourDistance(white, {white.g, white.g, white.g}), 2);
    // sRGB of the linear 0.5, 0.2, 0.1.
    EXPECT_LE(colourDistance(pixelAt(rgb, kWidth, 3 * kWidth / 4, kHeight / 2), {188, 124, 89}), 4);
}

}  // namespace
}  // namespace mivo::test
