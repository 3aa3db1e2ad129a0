// The frame path's read-back from contexts made through EGL on Xvfb (Mesa), in a process with
// libEGL and libGLESv2 but no GLX: OpenGL ES 2, which has no pixel-pack buffers, fences,
// glReadBuffer nor most pack settings; OpenGL ES 3, which has them; and desktop OpenGL. Each must
// hand on the picture upright, leave the program's state alone and raise no GL error.
#include <gtest/gtest.h>

// Must come before any GL header is included, or the prototypes of the framebuffer and buffer
// calls used below are not declared.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <X11/Xlib.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "gl_api.h"
#include "gl_paint.h"
#include "gl_reader.h"
#include "media_check.h"

using namespace test_support;

namespace mivo::test {
namespace {

// The three ways a context is asked of EGL here; DesktopCore is a 3.3 core context.
enum class Kind { Es2, Es3, DesktopCore };

// Names the kind in the skip message and in the test names; "?" is reached only for a value
// outside the enum.
const char *kindName(Kind kind) {
    switch (kind) {
        case Kind::Es2:
            return "es2";
        case Kind::Es3:
            return "es3";
        case Kind::DesktopCore:
            return "desktop_core";
    }
    return "?";
}

// An X window with an EGL window surface and a current context of the asked-for kind.
class EglWindow {
public:
    // Returns null at the first failure; the destructor then tears down whatever was made so far.
    static std::unique_ptr<EglWindow> open(int width, int height, Kind kind) {
        std::unique_ptr<EglWindow> w(new EglWindow);
        w->x_ = XOpenDisplay(nullptr);
        if (!w->x_) return nullptr;
        // Mesa makes every ES 2 context an ES 3.2 one unless told otherwise, when the display
        // is initialised.
        if (kind == Kind::Es2)
            setenv("MESA_GLES_VERSION_OVERRIDE", "2.0", 1);
        else
            unsetenv("MESA_GLES_VERSION_OVERRIDE");
        // The X connection doubles as EGL's native display, so the surface can be made from an X
        // window below.
        w->egl_ = eglGetDisplay(w->x_);
        if (w->egl_ == EGL_NO_DISPLAY || !eglInitialize(w->egl_, nullptr, nullptr)) return nullptr;
        // Both ES kinds bind the ES API; only DesktopCore binds desktop OpenGL.
        const bool es = kind != Kind::DesktopCore;
        const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                     EGL_WINDOW_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     kind == Kind::Es2 ? EGL_OPENGL_ES2_BIT
                                     : es              ? EGL_OPENGL_ES3_BIT
                                                       : EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_NONE};
        EGLConfig config;
        EGLint count = 0;
        // eglBindAPI must come before eglCreateContext, because the context's API is taken from
        // the one bound; only one matching configuration is asked for.
        if (!eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API) ||
            !eglChooseConfig(w->egl_, attributes, &config, 1, &count) || count < 1)
            return nullptr;
        w->window_ = XCreateSimpleWindow(w->x_, DefaultRootWindow(w->x_), 0, 0, width, height, 0, 0, 0);
        XMapWindow(w->x_, w->window_);
        // XSync makes sure the server has created the window before EGL makes a surface from its
        // id.
        XSync(w->x_, False);
        w->surface_ = eglCreateWindowSurface(w->egl_, config, w->window_, nullptr);
        // ES contexts are asked only for a major version, 2 or 3 by kind.
        const EGLint esContext[] = {EGL_CONTEXT_MAJOR_VERSION, kind == Kind::Es2 ? 2 : 3, EGL_NONE};
        const EGLint coreContext[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        // Desktop contexts ask for 3.3 with the core profile bit.
        w->context_ = eglCreateContext(w->egl_, config, EGL_NO_CONTEXT, es ? esContext : coreContext);
        // Surface and context failures are checked together, once both have been attempted.
        if (w->surface_ == EGL_NO_SURFACE || w->context_ == EGL_NO_CONTEXT ||
            !eglMakeCurrent(w->egl_, w->surface_, w->surface_, w->context_))
            return nullptr;
        return w;
    }
    // eglTerminate frees the surface and context once nothing is current; closing the display
    // takes the X window with it.
    ~EglWindow() {
        if (egl_ != EGL_NO_DISPLAY) {
            eglMakeCurrent(egl_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglTerminate(egl_);
        }
        if (x_) XCloseDisplay(x_);
    }
    void swap() { eglSwapBuffers(egl_, surface_); }

private:
    EglWindow() = default;
    Display *x_ = nullptr;
    Window window_ = 0;
    EGLDisplay egl_ = EGL_NO_DISPLAY;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// Copies bytes_ out of each delivered slot and hands the slot straight back, keeping the format so
// the test knows the channel order; drops counts frames that had no slot.
class KeepingSink : public FrameSink {
public:
    KeepingSink(FramePool &pool, size_t bytes) : pool_(pool), bytes_(bytes) {}
    bool deliver(uint32_t slot, wire::PixelFormat format, wire::ColorSpace, wire::Orientation, int64_t) override {
        formats.push_back(format);
        frames.emplace_back(pool_.pixels(slot), pool_.pixels(slot) + bytes_);
        pool_.release(slot);
        return true;
    }
    void dropped() override { ++drops; }
    std::vector<wire::PixelFormat> formats;
    std::vector<std::vector<uint8_t>> frames;
    int drops = 0;

private:
    FramePool &pool_;
    size_t bytes_;
};

// readsDirectly is what GlReader::readsDirectly should report after the frames for that kind and
// path.
struct EglCase {
    Kind kind;
    ReadPath path;
    bool readsDirectly;
};

class EglContexts : public ::testing::TestWithParam<EglCase> {};

// The program has its own framebuffer bound and an odd pack alignment; in ES 3 and desktop GL
// also a pixel-pack buffer and a row length. A read that left any of them changed, or asked for
// something the context lacks, shows here.
TEST_P(EglContexts, HandOnTheAreaUprightAndLeaveTheProgramsState) {
    const EglCase &c = GetParam();
    auto window = EglWindow::open(96, 64, c.kind);
    if (!window) GTEST_SKIP() << "no " << kindName(c.kind) << " context through EGL here";
    const GlApi *gl = glApi();
    ASSERT_NE(gl, nullptr);
    // glApi must have found no GLX in this process, so the reader can only recognise the context
    // as EGL.
    ASSERT_EQ(gl->getCurrentContext, nullptr) << "GLX should not be in this process";
    const GlxContext current = currentContext(*gl);
    ASSERT_TRUE(isEglContext(*gl, current));
    // The version string shows what EGL really gave: desktop must say Core Profile, and ES must
    // start with the asked-for major number (rfind at 0 tests the prefix).
    const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
    const std::string text = version ? version : "";
    if (c.kind == Kind::DesktopCore)
        ASSERT_NE(text.find("Core Profile"), std::string::npos) << text;
    else
        ASSERT_EQ(text.rfind(c.kind == Kind::Es2 ? "OpenGL ES 2." : "OpenGL ES 3.", 0), 0u) << text;

    const bool es2 = c.kind == Kind::Es2;
    // The program's own state: an 8 by 8 RGBA4 framebuffer and a pack alignment of 8, plus a pack
    // buffer and a row length of 13 where the context has them.
    GLuint framebuffer = 0, renderbuffer = 0, programBuffer = 0;
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA4, 8, 8);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    if (!es2) {
        glGenBuffers(1, &programBuffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, programBuffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
        glPixelStorei(GL_PACK_ROW_LENGTH, 13);
    }

    // A 50 by 36 area whose lower-left corner sits at (7, 5) in the 96 by 64 window.
    const uint32_t x = 7, y = 5, width = 50, height = 36;
    FramePool pool;
    char error[256];
    // Each slot holds one area at 4 bytes a pixel: 50 × 36 × 4 = 7200 bytes.
    ASSERT_TRUE(pool.create(uint64_t(width) * height * 4, error, sizeof error)) << error;
    GlReader reader(width, height, pool, c.path);
    KeepingSink sink(pool, size_t(width) * height * 4);
    const int calls = 4;
    for (int i = 0; i < calls; ++i) {
        // The picture goes into the window's framebuffer, then the program's is bound again, so
        // the reader must switch to the window's framebuffer for the read and restore the
        // program's binding afterwards.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        drawQuadrants(int(x), int(y), int(width), int(height));
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        // Any result except Unsupported passes, since not every call need hand on a frame; the
        // binding and pack settings are checked after each call.
        ASSERT_NE(reader.frame(*gl, current, x, y, true, i, sink), GlReader::Result::Unsupported) << reader.reason();
        GLint bound = 0, alignment = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        EXPECT_EQ(bound, GLint(framebuffer));
        EXPECT_EQ(alignment, 8);
        if (!es2) {
            GLint pack = 0, rowLength = 0;
            glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
            glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
            EXPECT_EQ(pack, GLint(programBuffer));
            EXPECT_EQ(rowLength, 13);
        }
        window->swap();
    }
    // Compared only after every call, since the reader settles on its path while it reads.
    EXPECT_EQ(reader.readsDirectly(), c.readsDirectly);
    // finish hands on the frames still waiting in pixel-pack buffers, so all four have arrived
    // before the counts below.
    reader.finish(gl, current, sink, nullptr, nullptr);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(sink.frames.size(), size_t(calls));
    EXPECT_EQ(sink.drops, 0);
    // Samples the centre of each quadrant: for 50 by 36, x is 12 or 37 and y is 9 or 27.
    const Painter want = quadrants(width, height);
    for (size_t n = 0; n < sink.frames.size(); ++n) {
        // OpenGL ES reads RGBA.
        if (c.kind != Kind::DesktopCore) EXPECT_EQ(sink.formats[n], wire::PixelFormat::Rgba8);
        const bool rgba = sink.formats[n] == wire::PixelFormat::Rgba8;
        for (uint32_t py : {height / 4, 3 * height / 4}) {
            for (uint32_t px : {width / 4, 3 * width / 4}) {
                // The frame's rows run bottom-up, so top-down row py lies at height - 1 - py; py =
                // 9 reads row 26.
                const uint8_t *p = sink.frames[n].data() + (size_t(height - 1 - py) * width + px) * 4;
                // Desktop frames may arrive as BGRA, with blue first; only Rgba8 is read in RGB
                // order.
                const Rgb got = rgba ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
                const Rgb w = want(px, py);
                EXPECT_TRUE(got.r == w.r && got.g == w.g && got.b == w.b)
                    << "frame " << n << " at (" << px << ", " << py << ")";
            }
        }
    }
    // Removes the program's objects so the next case starts with none left.
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &renderbuffer);
    if (programBuffer) glDeleteBuffers(1, &programBuffer);
}

// OpenGL ES 2 is read in the call whatever is asked; the others take pixel-pack buffers when
// asked, and llvmpipe is read directly when left to choose.
INSTANTIATE_TEST_SUITE_P(Reader, EglContexts,
                         ::testing::Values(EglCase{Kind::Es2, ReadPath::PixelPack, true},
                                           EglCase{Kind::Es2, ReadPath::Automatic, true},
                                           EglCase{Kind::Es3, ReadPath::PixelPack, false},
                                           EglCase{Kind::Es3, ReadPath::Direct, true},
                                           EglCase{Kind::Es3, ReadPath::Automatic, true},
                                           EglCase{Kind::DesktopCore, ReadPath::PixelPack, false},
                                           EglCase{Kind::DesktopCore, ReadPath::Direct, true}),
                         [](const ::testing::TestParamInfo<EglCase> &info) {
                             // Gives names such as es3_pixel_pack or desktop_core_direct.
                             const char *path = info.param.path == ReadPath::PixelPack ? "pixel_pack"
                                                : info.param.path == ReadPath::Direct  ? "direct"
                                                                                       : "automatic";
                             return std::string(kindName(info.param.kind)) + "_" + path;
                         });

}  // namespace
}  // namespace mivo::test
