// The frame path's read-back against a real GL context on Xvfb (Mesa), through both ways a frame
// can leave the GL: pixel-pack buffers with fences (what a GPU gets) and straight into the heap
// slot (what a software rasterizer gets). Both must hand on the same picture, leave the program's
// state alone and count what they cannot take.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// First: it asks for GL's prototypes, which gl_api.h's includes would otherwise leave out.
#include "gl_fixture.h"

#include "gl_api.h"
#include "gl_reader.h"
#include "media_check.h"

using namespace test_support;

namespace mivo::test {
namespace {

struct Taken {
    wire::PixelFormat format;
    std::vector<uint8_t> pixels;
    wire::Orientation rows = wire::Orientation::BottomUp;
};

// The frame pool and a reader over it, as the client sets them up.
struct Reading {
    Reading(uint32_t width, uint32_t height, ReadPath path = ReadPath::Automatic) {
        char error[256];
        created = pool.create(uint64_t(width) * height * 4, error, sizeof error);
        reader = std::make_unique<GlReader>(width, height, pool, path);
    }
    FramePool pool;
    bool created = false;
    std::unique_ptr<GlReader> reader;
};

// Copies every frame it is given and hands the slot back, unless told to hold on to it.
class CollectingSink : public FrameSink {
public:
    CollectingSink(FramePool &pool, uint32_t width, uint32_t height) : pool_(pool), width_(width), height_(height) {}
    bool deliver(uint32_t slot, wire::PixelFormat format, wire::ColorSpace, wire::Orientation rows, int64_t) override {
        const uint8_t *pixels = pool_.pixels(slot);
        frames.push_back({format, std::vector<uint8_t>(pixels, pixels + size_t(width_) * 4 * height_), rows});
        if (hold)
            held.push_back(slot);
        else
            pool_.release(slot);
        return true;
    }
    void dropped() override { ++drops; }
    void release() {
        for (uint32_t slot : held) pool_.release(slot);
        held.clear();
    }

    bool hold = false;
    std::vector<uint32_t> held;
    std::vector<Taken> frames;
    int drops = 0;

private:
    FramePool &pool_;
    uint32_t width_, height_;
};

// (x, y) counted from the top of the picture, whichever way the frame's rows lie.
Rgb pixelOf(const Taken &frame, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
    const size_t row = frame.rows == wire::Orientation::TopDown ? y : height - 1 - y;
    const uint8_t *p = frame.pixels.data() + (row * width + x) * 4;
    return frame.format == wire::PixelFormat::Rgba8 ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

void expectQuadrants(const Taken &frame, uint32_t width, uint32_t height) {
    Painter want = quadrants(width, height);
    const uint32_t points[][2] = {
        {width / 4, height / 4},
        {3 * width / 4, height / 4},
        {width / 4, 3 * height / 4},
        {3 * width / 4, 3 * height / 4},
        {0, 0},
        {width - 1, 0},
        {0, height - 1},
        {width - 1, height - 1},
    };
    for (const auto &p : points) {
        Rgb w = want(p[0], p[1]), got = pixelOf(frame, width, height, p[0], p[1]);
        EXPECT_TRUE(w.r == got.r && w.g == got.g && w.b == got.b)
            << "at (" << p[0] << ", " << p[1] << "): got " << got.r << "," << got.g << "," << got.b << ", want " << w.r
            << "," << w.g << "," << w.b;
    }
}

const char *pathName(ReadPath path) {
    switch (path) {
        case ReadPath::Automatic:
            return "automatic";
        case ReadPath::PixelPack:
            return "pixel_pack";
        case ReadPath::Direct:
            return "direct";
    }
    return "?";
}

struct PathCase {
    ReadPath path;
    Profile profile;
};

class ReadPaths : public ::testing::TestWithParam<PathCase> {};

// An area off the window's corner, read while the program has a pixel-pack buffer of its own
// bound and odd pack settings: a direct read that went into the program's buffer, or one that
// skipped rows, shows up as a wrong picture or a changed binding.
TEST_P(ReadPaths, HandOnTheAreaUprightAndLeaveTheProgramsBindings) {
    const PathCase &c = GetParam();
    auto window = GlWindow::open(96, 64, c.profile);
    ASSERT_TRUE(window);
    const GlApi *gl = glApi();
    ASSERT_NE(gl, nullptr);

    const uint32_t x = 7, y = 5, width = 50, height = 36;
    GLuint programBuffer = 0;
    glGenBuffers(1, &programBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, programBuffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    glPixelStorei(GL_PACK_ROW_LENGTH, 13);

    Reading reading(width, height, c.path);
    ASSERT_TRUE(reading.created);
    GlReader &reader = *reading.reader;
    CollectingSink sink(reading.pool, width, height);
    const int calls = 6;
    for (int i = 0; i < calls; ++i) {
        drawQuadrants(int(x), int(y), int(width), int(height));
        EXPECT_NE(reader.frame(*gl, glXGetCurrentContext(), x, y, true, i, sink), GlReader::Result::Unsupported)
            << reader.reason();
        GLint bound = 0, alignment = 0, rowLength = 0;
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
        EXPECT_EQ(bound, GLint(programBuffer));
        EXPECT_EQ(alignment, 8);
        EXPECT_EQ(rowLength, 13);
        window->swap();
    }
    EXPECT_EQ(reader.readsDirectly(), c.path == ReadPath::Direct);
    // A direct read is handed on in the call that made it; a pixel-pack read once its fence has
    // signalled, at the latest when the recording finishes.
    if (c.path == ReadPath::Direct) {
        EXPECT_EQ(sink.frames.size(), size_t(calls));
    }
    reader.finish(gl, glXGetCurrentContext(), sink, nullptr, nullptr);
    EXPECT_EQ(sink.frames.size(), size_t(calls));
    EXPECT_EQ(sink.drops, 0);
    for (const Taken &frame : sink.frames) expectQuadrants(frame, width, height);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glDeleteBuffers(1, &programBuffer);
}

// While the worker holds every slot, a frame that is due has nowhere to go: it is counted as
// dropped, and the reader takes frames again once slots come back.
TEST_P(ReadPaths, CountAFrameWithoutAFreeSlotAsDropped) {
    const PathCase &c = GetParam();
    auto window = GlWindow::open(32, 32, c.profile);
    ASSERT_TRUE(window);
    const GlApi *gl = glApi();
    ASSERT_NE(gl, nullptr);

    Reading reading(32, 32, c.path);
    ASSERT_TRUE(reading.created);
    GlReader &reader = *reading.reader;
    CollectingSink sink(reading.pool, 32, 32);
    sink.hold = true;
    const size_t slots = reading.pool.count();
    int64_t t = 0;
    auto frame = [&] {
        drawQuadrants(0, 0, 32, 32);
        reader.frame(*gl, glXGetCurrentContext(), 0, 0, true, ++t, sink);
        window->swap();
    };
    // Pixel-pack reads reach a slot a call or more late; glFinish makes sure they have arrived.
    for (size_t i = 0; i < slots + 1; ++i) {
        frame();
        glFinish();
    }
    frame();
    EXPECT_EQ(sink.frames.size(), slots);
    EXPECT_GE(sink.drops, 1);

    sink.release();
    sink.hold = false;
    const size_t before = sink.frames.size();
    for (int i = 0; i < 3; ++i) frame();
    reader.finish(gl, glXGetCurrentContext(), sink, nullptr, nullptr);
    EXPECT_GT(sink.frames.size(), before);
    for (const Taken &taken : sink.frames) expectQuadrants(taken, 32, 32);
}

INSTANTIATE_TEST_SUITE_P(Reader, ReadPaths,
                         ::testing::Values(PathCase{ReadPath::PixelPack, Profile::Core},
                                           PathCase{ReadPath::PixelPack, Profile::Compatibility},
                                           PathCase{ReadPath::Direct, Profile::Core},
                                           PathCase{ReadPath::Direct, Profile::Compatibility}),
                         [](const ::testing::TestParamInfo<PathCase> &info) {
                             return std::string(pathName(info.param.path)) + "_" + profileName(info.param.profile);
                         });

// Left to itself, the reader reads straight into its slots exactly where the renderer says it
// is not a GPU.
TEST(Reader, ReadsDirectlyOnlyFromASoftwareRenderer) {
    auto window = GlWindow::open(32, 32, Profile::Core);
    ASSERT_TRUE(window);
    const GlApi *gl = glApi();
    ASSERT_NE(gl, nullptr);
    unsigned int accelerated = 1;
    auto query = reinterpret_cast<Bool (*)(int, unsigned int *)>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte *>("glXQueryCurrentRendererIntegerMESA")));
    if (!query || !query(GLX_RENDERER_ACCELERATED_MESA, &accelerated))
        GTEST_SKIP() << "this GLX cannot say whether its renderer is a GPU";

    Reading reading(32, 32);
    ASSERT_TRUE(reading.created);
    GlReader &reader = *reading.reader;
    CollectingSink sink(reading.pool, 32, 32);
    drawQuadrants(0, 0, 32, 32);
    reader.frame(*gl, glXGetCurrentContext(), 0, 0, true, 1, sink);
    EXPECT_EQ(reader.readsDirectly(), accelerated == 0)
        << "renderer " << reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    reader.finish(gl, glXGetCurrentContext(), sink, nullptr, nullptr);
    ASSERT_EQ(sink.frames.size(), 1u);
    expectQuadrants(sink.frames[0], 32, 32);
}

// What the preload layer's door would say of the last XShmPutImage.
VornaShmPicture shownPut;
bool havePut = false;
int shownDoor(VornaShmPicture *picture) {
    if (!havePut) return 0;
    *picture = shownPut;
    return 1;
}

// A segment as Mesa's software GL shows a window through: the window's picture top row first,
// in 24-bit BGRX, with rows to spare below it (llvmpipe rounds its height up to 64 rows).
class ShownSegment {
public:
    ShownSegment(uint32_t width, uint32_t height, uint32_t spareRows)
        : width_(width),
          rows_(height + spareRows),
          id_(shmget(IPC_PRIVATE, size_t(width) * 4 * rows_, IPC_CREAT | 0600)) {
        pixels_ = id_ >= 0 ? static_cast<uint8_t *>(shmat(id_, nullptr, 0)) : nullptr;
        if (pixels_ == reinterpret_cast<uint8_t *>(-1)) pixels_ = nullptr;
        if (pixels_) memset(pixels_, 0x80, size_t(width) * 4 * rows_);
    }
    ~ShownSegment() { remove(); }
    bool ok() const { return pixels_ != nullptr; }
    // The window as the GL holds it now, every row turned top-down.
    void copyWindow(uint32_t height) {
        std::vector<uint8_t> read(size_t(width_) * 4 * height);
        glReadPixels(0, 0, GLsizei(width_), GLsizei(height), GL_BGRA, GL_UNSIGNED_BYTE, read.data());
        for (uint32_t row = 0; row < height; ++row)
            memcpy(pixel(0, row), read.data() + size_t(height - 1 - row) * width_ * 4, size_t(width_) * 4);
    }
    uint8_t *pixel(uint32_t x, uint32_t y) { return pixels_ + (size_t(y) * width_ + x) * 4; }
    void put(uint32_t depth) {
        shownPut = VornaShmPicture{1, id_, 0, width_ * 4, width_, rows_, 0, 0, 32, depth, 1, 0xff0000, 0xff00, 0xff, 0};
        havePut = true;
    }
    void remove() {
        if (pixels_) shmdt(pixels_);
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
        pixels_ = nullptr;
    }

private:
    uint32_t width_, rows_;
    int id_;
    uint8_t *pixels_ = nullptr;
};

// A software renderer's frame is copied from the segment the window was last shown from only
// when that segment holds what the GL would read; the one pixel changed in the segment alone,
// away from the column compared, tells which way the frame came.
TEST(Reader, CopiesFromTheShownSegmentOnlyWhenItHoldsTheFrame) {
    enum Picture { Same, Older, OneColour };
    struct Case {
        const char *name;
        uint32_t x, y, width, height;  // the area, its lower-left corner in GL's coordinates
        Picture picture;
        uint32_t depth;
        bool gone;  // the segment is removed before the frame
        bool copied;
    } cases[] = {
        {"the whole window", 0, 0, 96, 64, Same, 24, false, true},
        {"an area inset from every side", 7, 5, 50, 36, Same, 24, false, true},
        {"a segment holding an older frame", 0, 0, 96, 64, Older, 24, false, false},
        {"one colour all the way down the column", 0, 0, 96, 64, OneColour, 24, false, false},
        {"a put of another depth", 0, 0, 96, 64, Same, 32, false, false},
        {"a segment that is gone", 0, 0, 96, 64, Same, 24, true, false},
    };
    auto window = GlWindow::open(96, 64, Profile::Core);
    ASSERT_TRUE(window);
    const GlApi *gl = glApi();
    ASSERT_NE(gl, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.picture == OneColour)
            clearTo(0.2f, 0.4f, 0.6f);
        else
            drawQuadrants(int(c.x), int(c.y), int(c.width), int(c.height));
        ShownSegment segment(96, 64, 8);
        ASSERT_TRUE(segment.ok());
        segment.copyWindow(64);
        // The rows to spare the same colour too: then the column fits wherever the area's top
        // could start.
        if (c.picture == OneColour)
            for (uint32_t y = 64; y < 72; ++y) memcpy(segment.pixel(0, y), segment.pixel(0, 0), 96 * 4);
        if (c.picture == Older)
            for (uint32_t y = 0; y < 64; ++y)
                for (uint32_t x = 0; x < 96; ++x) segment.pixel(x, y)[1] ^= 0xff;
        // Top left quadrant of the area, seen top-down from the window's top.
        const uint32_t markX = c.x + 2, markY = 64 - (c.y + c.height) + 2;
        uint8_t *mark = segment.pixel(markX, markY);
        mark[0] = 3, mark[1] = 2, mark[2] = 1;
        segment.put(c.depth);
        if (c.gone) segment.remove();

        Reading reading(c.width, c.height, ReadPath::Direct);
        ASSERT_TRUE(reading.created);
        reading.reader = std::make_unique<GlReader>(c.width, c.height, reading.pool, ReadPath::Direct, &shownDoor);
        CollectingSink sink(reading.pool, c.width, c.height);
        EXPECT_EQ(reading.reader->frame(*gl, glXGetCurrentContext(), c.x, c.y, true, 1, sink), GlReader::Result::Read);
        reading.reader->finish(gl, glXGetCurrentContext(), sink, nullptr, nullptr);
        ASSERT_EQ(sink.frames.size(), 1u);
        const Taken &frame = sink.frames[0];
        EXPECT_EQ(reading.reader->segmentCopies(), c.copied ? 1u : 0u);
        EXPECT_EQ(frame.rows, c.copied ? wire::Orientation::TopDown : wire::Orientation::BottomUp);
        const Rgb marked = pixelOf(frame, c.width, c.height, 2, 2);
        EXPECT_EQ(marked.r == 1 && marked.g == 2 && marked.b == 3, c.copied);
        if (c.picture != OneColour) {
            std::vector<uint8_t> &pixels = const_cast<std::vector<uint8_t> &>(frame.pixels);
            // The mark put right, the rest must be the GL's own picture.
            const size_t row = frame.rows == wire::Orientation::TopDown ? 2 : c.height - 3;
            uint8_t *p = pixels.data() + (row * c.width + 2) * 4;
            const Rgb red = quadrants(c.width, c.height)(2, 2);
            if (frame.format == wire::PixelFormat::Rgba8)
                p[0] = uint8_t(red.r), p[1] = uint8_t(red.g), p[2] = uint8_t(red.b);
            else
                p[0] = uint8_t(red.b), p[1] = uint8_t(red.g), p[2] = uint8_t(red.r);
            expectQuadrants(frame, c.width, c.height);
        }
        havePut = false;
        window->swap();
    }
}

}  // namespace
}  // namespace mivo::test
