// Which contexts the frame path treats as having the compatibility profile's pixel-transfer
// stage, against a stand-in GL that answers as each kind of context would. A context without
// that stage raises GL_INVALID_ENUM at a question about it, and the program would see the error;
// one with it would tint our frames if its scale and bias were left alone. Mesa never hands out
// some of these (it makes every forward-compatible context a 4.5 core one), hence the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gl_api.h"
#include "gl_reader.h"

namespace mivo::test {
namespace {

// The context the stand-in GL plays.
struct Context {
    // Answered for GL_VERSION. Every case's string begins with its major.minor number.
    const char *version;
    // Answered for GL_CONTEXT_FLAGS; only the forward-compatible case sets a bit here.
    GLint flags = 0;
    // Answered for GL_CONTEXT_PROFILE_MASK; zero in the 3.0 and 3.1 cases, which have no profile.
    GLint profileMask = 0;
    // Served through GL_NUM_EXTENSIONS and getStringi; the 3.3 and 4.5 cases list none.
    std::vector<const char *> extensions;
};

Context current;
// Every name passed to getFloatv, in order; the test looks for GL_RED_SCALE in it.
std::vector<GLenum> floatsAsked;
// Counts glPixelTransferf calls; the test expects zero.
int pixelTransfers = 0;
// Storage for the one pixel-pack buffer: bufferData sizes it and mapBufferRange hands out its
// data, so a mapped read sees a buffer of the asked-for size.
std::vector<uint8_t> buffer;

const GLubyte *getString(GLenum name) {
    return reinterpret_cast<const GLubyte *>(name == GL_VERSION ? current.version : "stand-in");
}
// at() throws for an index past the case's list.
const GLubyte *getStringi(GLenum, GLuint index) {
    return reinterpret_cast<const GLubyte *>(current.extensions.at(index));
}
// Names the reader may ask about get plausible answers; any other name reads as 0.
void getIntegerv(GLenum name, GLint *value) {
    switch (name) {
        case GL_CONTEXT_FLAGS:
            *value = current.flags;
            break;
        case GL_CONTEXT_PROFILE_MASK:
            *value = current.profileMask;
            break;
        case GL_NUM_EXTENSIONS:
            *value = GLint(current.extensions.size());
            break;
        case GL_PACK_ALIGNMENT:
            *value = 4;
            break;
        case GL_READ_BUFFER:
            *value = GL_BACK;
            break;
        default:
            *value = 0;
    }
}
// Every boolean query answers GL_TRUE, whatever its name.
void getBooleanv(GLenum, GLboolean *value) {
    *value = GL_TRUE;
}
void getFloatv(GLenum name, GLfloat *value) {
    floatsAsked.push_back(name);
    // Scales answer 1 and everything else (the biases) 0, so the pixel-transfer stage looks
    // untouched.
    const bool scale =
        name == GL_RED_SCALE || name == GL_GREEN_SCALE || name == GL_BLUE_SCALE || name == GL_ALPHA_SCALE;
    *value = scale ? 1.0f : 0.0f;
}
void pixelStorei(GLenum, GLint) {}
void pixelTransferf(GLenum, GLfloat) {
    ++pixelTransfers;
}
void readBuffer(GLenum) {}
void readPixels(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *) {}
void bindFramebuffer(GLenum, GLuint) {}
// Hands out the names 1 to n; deleteBuffers and bindBuffer ignore them.
void genBuffers(GLsizei n, GLuint *names) {
    for (GLsizei i = 0; i < n; ++i) names[i] = GLuint(i + 1);
}
void deleteBuffers(GLsizei, const GLuint *) {}
void bindBuffer(GLenum, GLuint) {}
void bufferData(GLenum, GLsizeiptr size, const void *, GLenum) {
    buffer.resize(size_t(size));
}
void *mapBufferRange(GLenum, GLintptr, GLsizeiptr, GLbitfield) {
    return buffer.data();
}
GLboolean unmapBuffer(GLenum) {
    return GL_TRUE;
}
// A nonzero sync handle that clientWaitSync reports as already signalled, so pixel-pack frames are
// ready at the next chance.
GLsync fenceSync(GLenum, GLbitfield) {
    return reinterpret_cast<GLsync>(1);
}
GLenum clientWaitSync(GLsync, GLbitfield, GLuint64) {
    return GL_ALREADY_SIGNALED;
}
void deleteSync(GLsync) {}
GlxDrawable getCurrentDrawable() {
    return 42;
}

GlApi standInGl() {
    GlApi gl;
    gl.getCurrentDrawable = getCurrentDrawable;
    gl.getString = getString;
    gl.getStringi = getStringi;
    gl.getIntegerv = getIntegerv;
    gl.getBooleanv = getBooleanv;
    gl.getFloatv = getFloatv;
    gl.pixelStorei = pixelStorei;
    gl.pixelTransferf = pixelTransferf;
    gl.readBuffer = readBuffer;
    gl.readPixels = readPixels;
    gl.bindFramebuffer = bindFramebuffer;
    gl.genBuffers = genBuffers;
    gl.deleteBuffers = deleteBuffers;
    gl.bindBuffer = bindBuffer;
    gl.bufferData = bufferData;
    gl.mapBufferRange = mapBufferRange;
    gl.unmapBuffer = unmapBuffer;
    gl.fenceSync = fenceSync;
    gl.clientWaitSync = clientWaitSync;
    gl.deleteSync = deleteSync;
    return gl;
}

// Releases each slot as soon as it is delivered, so three frames never exhaust the pool; frames
// counts deliveries.
class NullSink : public FrameSink {
public:
    explicit NullSink(FramePool &pool) : pool_(pool) {}
    bool deliver(uint32_t slot, wire::PixelFormat, wire::ColorSpace, wire::Orientation, int64_t) override {
        pool_.release(slot);
        ++frames;
        return true;
    }
    int frames = 0;

private:
    FramePool &pool_;
};

// hasPixelTransfer is whether the case's context should be asked about scale and bias.
struct ContextCase {
    const char *name;
    Context context;
    bool hasPixelTransfer;
};

// Lets gtest print a case by its name.
void PrintTo(const ContextCase &c, std::ostream *out) {
    *out << c.name;
}

class Contexts : public ::testing::TestWithParam<ContextCase> {};

// Each case runs both read paths with three frames apiece; the address of the local contextTag
// stands in for the context handle.
TEST_P(Contexts, AskForThePixelTransferStageOnlyWhereItExists) {
    current = GetParam().context;
    floatsAsked.clear();
    pixelTransfers = 0;
    const GlApi gl = standInGl();
    int contextTag = 0;
    for (ReadPath path : {ReadPath::PixelPack, ReadPath::Direct}) {
        FramePool pool;
        char error[256];
        // Each slot holds one 8 by 8 frame at 4 bytes a pixel, 256 bytes.
        ASSERT_TRUE(pool.create(8 * 8 * 4, error, sizeof error)) << error;
        GlReader reader(8, 8, pool, path);
        NullSink sink(pool);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(reader.frame(gl, &contextTag, 0, 0, true, i, sink), GlReader::Result::Read) << reader.reason();
        // finish hands on whatever is still pending, so every path reaches three frames.
        reader.finish(&gl, &contextTag, sink, nullptr, nullptr);
        EXPECT_EQ(sink.frames, 3);
    }
    // With the stage, the reader must ask for GL_RED_SCALE; without it, it must ask no float at
    // all, since the asking itself raises GL_INVALID_ENUM.
    const bool asked = std::find(floatsAsked.begin(), floatsAsked.end(), GLenum(GL_RED_SCALE)) != floatsAsked.end();
    EXPECT_EQ(asked, GetParam().hasPixelTransfer);
    if (!GetParam().hasPixelTransfer) {
        EXPECT_TRUE(floatsAsked.empty());
    }
    // The stand-in's scale and bias are neutral: nothing needs setting, so nothing is set.
    EXPECT_EQ(pixelTransfers, 0);
}

// Together the cases cover every way the stage's presence is decided: the version, the
// forward-compatible flag, GL_ARB_compatibility at 3.1, and the profile mask.
INSTANTIATE_TEST_SUITE_P(
    Reader, Contexts,
    ::testing::Values(
        ContextCase{"gl30", {"3.0 stand-in", 0, 0, {"GL_ARB_sync"}}, true},
        ContextCase{"gl30_forward_compatible",
                    {"3.0 stand-in", GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT, 0, {"GL_ARB_sync"}},
                    false},
        ContextCase{
            "gl31_with_arb_compatibility", {"3.1 stand-in", 0, 0, {"GL_ARB_sync", "GL_ARB_compatibility"}}, true},
        ContextCase{"gl31_without", {"3.1 stand-in", 0, 0, {"GL_ARB_sync"}}, false},
        ContextCase{"gl33_core", {"3.3 stand-in", 0, GL_CONTEXT_CORE_PROFILE_BIT, {}}, false},
        ContextCase{"gl45_compatibility", {"4.5 stand-in", 0, GL_CONTEXT_COMPATIBILITY_PROFILE_BIT, {}}, true}),
    [](const ::testing::TestParamInfo<ContextCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivo::test
