#include "gl_reader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>

namespace mivo {
namespace {

constexpr int kRendererAccelerated = 0x8186;  // GLX_RENDERER_ACCELERATED_MESA
// Misses in a row after which the shown segment is seldom looked at in this context: a window
// whose segment never holds the frame (a multisampled one, resolved only at the swap) would
// otherwise pay for the column read of every frame.
constexpr uint32_t kSegmentMissesAllowed = 8;
// After that, one frame in this many looks again (a loading screen that was one colour).
constexpr uint32_t kSegmentRetryEvery = 32;

// Pixel-store settings that change what glReadPixels writes, and the values that give tightly
// packed BGRA rows. Swap-bytes and LSB-first do nothing to GL_UNSIGNED_BYTE, nor image height
// and skip-images to a 2D read, but a driver is free to look at them, so they are set too.
struct PackSetting {
    GLenum name;
    GLint neutral;
};
constexpr PackSetting kPackSettings[] = {
    {GL_PACK_ALIGNMENT, 4},  {GL_PACK_ROW_LENGTH, 0}, {GL_PACK_SKIP_ROWS, 0},    {GL_PACK_SKIP_PIXELS, 0},
    {GL_PACK_SWAP_BYTES, 0}, {GL_PACK_LSB_FIRST, 0},  {GL_PACK_IMAGE_HEIGHT, 0}, {GL_PACK_SKIP_IMAGES, 0},
};
constexpr size_t kPackCount = sizeof kPackSettings / sizeof kPackSettings[0];

// A compatibility context runs every glReadPixels through the pixel-transfer stage: colour
// scale and bias, and the colour maps when GL_MAP_COLOR is on. A program that left them set
// would tint our frames. (GL_CLAMP_READ_COLOR needs no care: a read into GL_UNSIGNED_BYTE is
// clamped to [0, 1] whatever it says. The imaging subset's tables are not offered by the drivers
// we run on.)
struct TransferSetting {
    GLenum name;
    GLfloat neutral;
};
constexpr TransferSetting kTransferSettings[] = {
    {GL_MAP_COLOR, 0.0f}, {GL_RED_SCALE, 1.0f},  {GL_GREEN_SCALE, 1.0f}, {GL_BLUE_SCALE, 1.0f}, {GL_ALPHA_SCALE, 1.0f},
    {GL_RED_BIAS, 0.0f},  {GL_GREEN_BIAS, 0.0f}, {GL_BLUE_BIAS, 0.0f},   {GL_ALPHA_BIAS, 0.0f},
};
constexpr size_t kTransferCount = sizeof kTransferSettings / sizeof kTransferSettings[0];

// Nothing here may call glGetError: that would clear the program's own error flags. So every
// call is one the context is known to accept, which is why the version is checked before any
// enum of a newer GL is asked for. `es` comes back 0 for desktop GL, else the ES major version.
bool parseVersion(const GLubyte *text, int *major, int *minor, int *es) {
    if (!text) return false;
    const char *s = reinterpret_cast<const char *>(text);
    *es = 0;
    if (strncmp(s, "OpenGL ES ", 10) == 0) {
        s += 10;
        if (sscanf(s, "%d.%d", major, minor) != 2) return false;
        *es = *major;
        return true;
    }
    if (strncmp(s, "OpenGL ES", 9) == 0) return false;  // OpenGL ES-CM 1.x
    return sscanf(s, "%d.%d", major, minor) == 2;
}

bool hasExtension(const GlApi &gl, const char *name) {
    GLint count = 0;
    gl.getIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const GLubyte *ext = gl.getStringi(GL_EXTENSIONS, GLuint(i));
        if (ext && strcmp(reinterpret_cast<const char *>(ext), name) == 0) return true;
    }
    return false;
}

// How many of kPackSettings a context has: OpenGL ES 2 knows only the alignment, ES 3 the first
// four. Asking for the others would raise GL_INVALID_ENUM.
size_t packCountFor(int es) {
    return es == 2 ? 1 : es == 3 ? 4 : kPackCount;
}

// The read-side state of one glReadPixels from the default framebuffer, saved on entry and put
// back on exit. Only what differs from what we need is set, and only that is restored. OpenGL ES
// 2 has one framebuffer binding for both reading and drawing, and no glReadBuffer.
class ReadState {
public:
    ReadState(const GlApi &gl, bool compatibility, GLenum readTarget, int es)
        : gl_(gl), compatibility_(compatibility), es_(es), packCount_(packCountFor(es)) {
        const GLenum binding = es == 2 ? GL_FRAMEBUFFER_BINDING : GL_READ_FRAMEBUFFER_BINDING;
        framebufferTarget_ = es == 2 ? GL_FRAMEBUFFER : GL_READ_FRAMEBUFFER;
        gl.getIntegerv(binding, &readFramebuffer_);
        if (readFramebuffer_ != 0) gl.bindFramebuffer(framebufferTarget_, 0);
        // The read buffer belongs to the framebuffer, so it is asked for once 0 is bound.
        if (es != 2) {
            gl.getIntegerv(GL_READ_BUFFER, &readBuffer_);
            if (GLenum(readBuffer_) != readTarget) gl.readBuffer(readTarget);
        }
        for (size_t i = 0; i < packCount_; ++i) {
            gl.getIntegerv(kPackSettings[i].name, &pack_[i]);
            if (pack_[i] != kPackSettings[i].neutral) gl.pixelStorei(kPackSettings[i].name, kPackSettings[i].neutral);
        }
        if (compatibility_) {
            for (size_t i = 0; i < kTransferCount; ++i) {
                gl.getFloatv(kTransferSettings[i].name, &transfer_[i]);
                if (transfer_[i] != kTransferSettings[i].neutral)
                    gl.pixelTransferf(kTransferSettings[i].name, kTransferSettings[i].neutral);
            }
        }
        readTarget_ = readTarget;
    }
    ~ReadState() {
        if (compatibility_) {
            for (size_t i = 0; i < kTransferCount; ++i)
                if (transfer_[i] != kTransferSettings[i].neutral)
                    gl_.pixelTransferf(kTransferSettings[i].name, transfer_[i]);
        }
        for (size_t i = 0; i < packCount_; ++i)
            if (pack_[i] != kPackSettings[i].neutral) gl_.pixelStorei(kPackSettings[i].name, pack_[i]);
        if (es_ != 2 && GLenum(readBuffer_) != readTarget_) gl_.readBuffer(GLenum(readBuffer_));
        if (readFramebuffer_ != 0) gl_.bindFramebuffer(framebufferTarget_, GLuint(readFramebuffer_));
    }
    ReadState(const ReadState &) = delete;
    ReadState &operator=(const ReadState &) = delete;

private:
    const GlApi &gl_;
    bool compatibility_;
    int es_;
    size_t packCount_;
    GLenum readTarget_;
    GLenum framebufferTarget_;
    GLint readFramebuffer_ = 0;
    GLint readBuffer_ = 0;
    GLint pack_[kPackCount] = {};
    GLfloat transfer_[kTransferCount] = {};
};

// The program's pixel-pack buffer binding, put back on exit. OpenGL ES 2 has no such buffers:
// `exists` false makes this do nothing.
class PackBufferBinding {
public:
    PackBufferBinding(const GlApi &gl, bool exists) : gl_(gl), exists_(exists) {
        if (exists_) gl.getIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved_);
    }
    ~PackBufferBinding() {
        if (exists_) gl_.bindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(saved_));
    }
    PackBufferBinding(const PackBufferBinding &) = delete;
    PackBufferBinding &operator=(const PackBufferBinding &) = delete;

private:
    const GlApi &gl_;
    bool exists_;
    GLint saved_ = 0;
};

// The format the driver reads the bound read framebuffer in fastest. llvmpipe keeps a 24-bit
// window as B8G8R8X8 and fills in alpha faster for GL_RGBA than for GL_BGRA: 1.8 ms against
// 2.3 ms a 1920x1080 frame. Asked with framebuffer 0 bound for reading.
wire::PixelFormat preferredReadFormat(const GlApi &gl, bool canAsk) {
    if (!canAsk) return wire::PixelFormat::Bgra8;
    GLint format = 0, type = 0;
    gl.getIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    gl.getIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    return format == GL_RGBA && type == GL_UNSIGNED_BYTE ? wire::PixelFormat::Rgba8 : wire::PixelFormat::Bgra8;
}

// Whether the current drawable has a back buffer. GL_DOUBLEBUFFER describes the framebuffer
// bound for drawing, so framebuffer 0 is bound there for the question when the program has its
// own bound.
GLenum readTargetOf(const GlApi &gl) {
    GLint drawFramebuffer = 0;
    gl.getIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    if (drawFramebuffer != 0) gl.bindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    GLboolean doubleBuffered = GL_TRUE;
    gl.getBooleanv(GL_DOUBLEBUFFER, &doubleBuffered);
    if (drawFramebuffer != 0) gl.bindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFramebuffer));
    return doubleBuffered ? GL_BACK : GL_FRONT;
}

// A renderer that says it is not a GPU (llvmpipe, softpipe). One that cannot say is taken for a
// GPU: reading through pixel-pack buffers is right on both, reading directly only fast on one.
// EGL has no such question: there Mesa's software renderers are known by name.
bool isSoftwareRenderer(const GlApi &gl, bool egl) {
    if (egl) {
        const char *renderer = reinterpret_cast<const char *>(gl.getString(GL_RENDERER));
        return renderer && (strncmp(renderer, "llvmpipe", 8) == 0 || strncmp(renderer, "softpipe", 8) == 0);
    }
    unsigned int accelerated = 1;
    return gl.queryCurrentRendererInteger && gl.queryCurrentRendererInteger(kRendererAccelerated, &accelerated) &&
           accelerated == 0;
}

}  // namespace

GlReader::GlReader(uint32_t width, uint32_t height, FramePool &pool, ReadPath path, VornaShmPictureFunction shmDoor)
    : width_(width),
      height_(height),
      frameBytes_(size_t(width) * height * 4),
      pool_(pool),
      path_(path),
      shmDoor_(shmDoor) {}

GlReader::~GlReader() {
    detachSegment();
}

VornaShmPictureFunction GlReader::preloadShmDoor() {
    return reinterpret_cast<VornaShmPictureFunction>(dlsym(RTLD_DEFAULT, VORNA_SHM_PICTURE_ENTRY));
}

bool GlReader::isCurrent(const GlApi &gl, GlxContext current) const {
    if (!context_ || current != context_ || isEglContext(gl, current) != egl_) return false;
    return egl_ || !gl.getContextId || gl.getContextId(current) == contextId_;
}

bool GlReader::setUp(const GlApi &gl, GlxContext current) {
    context_ = current;
    egl_ = isEglContext(gl, current);
    contextId_ = !egl_ && gl.getContextId ? gl.getContextId(current) : 0;
    drawable_ = 0;
    direct_ = false;
    segmentMisses_ = 0;
    reason_ = nullptr;
    pboCount_ = 0;
    next_ = pending_ = 0;
    compatibility_ = false;
    canAskReadFormat_ = false;

    int major = 0, minor = 0;
    if (!parseVersion(gl.getString(GL_VERSION), &major, &minor, &es_)) {
        reason_ = "the current context is neither desktop OpenGL nor OpenGL ES 2 or later";
        return false;
    }
    if (es_ == 0 && major < 3) {
        reason_ = "the current context is older than OpenGL 3.0";
        return false;
    }
    if (es_ == 1) {
        reason_ = "the current context is OpenGL ES 1";
        return false;
    }
    direct_ = path_ == ReadPath::Direct || (path_ == ReadPath::Automatic && isSoftwareRenderer(gl, egl_));
    // OpenGL ES 2 has neither pixel-pack buffers nor fences: it is read in the call, on a GPU too.
    if (es_ == 2) direct_ = true;
    if (es_) return direct_ || setUpPbos(gl);
    if (!direct_ && (major == 3 && minor < 2) && !hasExtension(gl, "GL_ARB_sync")) {
        reason_ = "the current context has no fence syncs (OpenGL 3.2 or GL_ARB_sync)";
        return false;
    }
    if (major == 3 && minor == 0) {
        // A forward-compatible 3.0 context has dropped the pixel-transfer stage: asking it for
        // GL_RED_SCALE would raise an error the program could see.
        GLint flags = 0;
        gl.getIntegerv(GL_CONTEXT_FLAGS, &flags);
        compatibility_ = (flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT) == 0;
    } else if (major == 3 && minor == 1) {
        compatibility_ = hasExtension(gl, "GL_ARB_compatibility");
    } else {
        GLint mask = 0;
        gl.getIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
        compatibility_ = (mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
    }
    canAskReadFormat_ = major > 4 || (major == 4 && minor >= 1) || hasExtension(gl, "GL_ARB_ES2_compatibility");
    if (compatibility_ && !gl.pixelTransferf) {
        reason_ = "the compatibility context offers no glPixelTransferf";
        return false;
    }

    return direct_ || setUpPbos(gl);
}

bool GlReader::setUpPbos(const GlApi &gl) {
    // Two buffers in flight are enough when frames are huge; three keep a fast program from
    // waiting for a slow read-back otherwise.
    pboCount_ = frameBytes_ > (size_t(64) << 20) ? 2 : 3;
    PackBufferBinding binding(gl, es_ != 2);
    for (size_t i = 0; i < pboCount_; ++i) {
        Pbo &pbo = pbos_[i];
        pbo = Pbo{};
        gl.genBuffers(1, &pbo.buffer);
        gl.bindBuffer(GL_PIXEL_PACK_BUFFER, pbo.buffer);
        gl.bufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(frameBytes_), nullptr, GL_STREAM_READ);
    }
    return true;
}

void GlReader::forgetContext(FrameSink &sink) {
    // The old context may be gone: its names mean nothing (or something else) in the current
    // one, so nothing is deleted. The reads still in flight are lost.
    for (; pending_ > 0; --pending_) sink.dropped();
    pboCount_ = 0;
    context_ = nullptr;
}

void GlReader::handOn(const GlApi &gl, Pbo &pbo, FrameSink &sink, bool (*waitForSlot)(void *), void *context) {
    int slot = pool_.acquire();
    // At the end of a recording the server is still draining: give it a moment to free a slot.
    while (slot < 0 && waitForSlot && waitForSlot(context)) slot = pool_.acquire();
    if (slot < 0) {
        sink.dropped();
        return;
    }
    gl.bindBuffer(GL_PIXEL_PACK_BUFFER, pbo.buffer);
    const void *mapped = gl.mapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(frameBytes_), GL_MAP_READ_BIT);
    if (!mapped) {
        pool_.release(uint32_t(slot));
        sink.dropped();
        return;
    }
    memcpy(pool_.pixels(uint32_t(slot)), mapped, frameBytes_);
    // False means the store was lost while mapped (a mode switch, say): the copy is garbage.
    if (!gl.unmapBuffer(GL_PIXEL_PACK_BUFFER)) {
        pool_.release(uint32_t(slot));
        sink.dropped();
        return;
    }
    deliver(slot, pbo.format, pbo.timeNs, sink);
}

void GlReader::deliver(int slot, wire::PixelFormat format, int64_t timeNs, FrameSink &sink, wire::Orientation rows) {
    if (!sink.deliver(uint32_t(slot), format, wire::ColorSpace::Srgb, rows, timeNs)) pool_.release(uint32_t(slot));
}

// The drawable is looked at again when it changed, since the program may draw to several with
// one context.
void GlReader::noteDrawable(const GlApi &gl) {
    GlxDrawable drawable = currentDrawable(gl, egl_);
    if (drawable == drawable_) return;
    drawable_ = drawable;
    // An OpenGL ES window surface is read from its back buffer, single-buffered or not.
    readTarget_ = es_ ? GL_BACK : readTargetOf(gl);
    // RGBA with unsigned bytes is the one read every OpenGL ES must take.
    if (es_) {
        readFormat_ = wire::PixelFormat::Rgba8;
        return;
    }
    ReadState state(gl, compatibility_, readTarget_, es_);
    readFormat_ = preferredReadFormat(gl, canAskReadFormat_);
}

// One glReadPixels into `target`: an offset into the bound pixel-pack buffer, or client memory
// when none is bound.
void GlReader::readArea(const GlApi &gl, uint32_t x, uint32_t y, uint32_t width, uint32_t height, GLenum format,
                        void *target) {
    ReadState state(gl, compatibility_, readTarget_, es_);
    gl.readPixels(GLint(x), GLint(y), GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE, target);
}

void GlReader::readInto(const GlApi &gl, uint32_t x, uint32_t y, void *target) {
    noteDrawable(gl);
    readArea(gl, x, y, width_, height_, readFormat_ == wire::PixelFormat::Rgba8 ? GL_RGBA : GL_BGRA, target);
}

// The segment Mesa last put on the screen from this thread (shm_picture.h) is the back buffer the
// program has just drawn into, once the scene is drawn out. The frame is copied from there, top
// row first, when the put covered the area in the X server's 24-bit BGRX and one column read
// through the GL (which also waits for the scene, as the whole read would) matches the segment's.
// The segment's rows run down from the window's top, but llvmpipe makes it taller than the window
// (a multiple of 64 rows), and the window's height is not ours to ask for without a round trip:
// so the column is looked for at every row the area's top could start at, and only a single
// match is taken. A column the same all the way down, a frame in flight between two buffers, a
// resized window or a put from other code fails that test and is read through the GL.
bool GlReader::copyFromSegment(const GlApi &gl, uint32_t x, uint32_t y, uint8_t *target) {
    if (!shmDoor_ || egl_ || es_) return false;
    if (segmentMisses_ >= kSegmentMissesAllowed && ++segmentMisses_ % kSegmentRetryEvery != 0) return false;
    VornaShmPicture put{};
    if (!shmDoor_(&put)) return false;
    noteDrawable(gl);
    const bool standardMasks = put.redMask == 0xff0000 && put.greenMask == 0xff00 && put.blueMask == 0xff;
    const bool noMasks = put.redMask == 0 && put.greenMask == 0 && put.blueMask == 0;
    if (readTarget_ != GL_BACK || put.bitsPerPixel != 32 || put.depth != 24 || !put.lsbFirst ||
        !(standardMasks || noMasks) || put.dstX != 0 || put.dstY != 0 || uint64_t(x) + width_ > put.width ||
        uint64_t(y) + height_ > put.height || put.stride < uint64_t(put.width) * 4)
        return false;
    const uint8_t *segment = attachSegment(put.shmid);
    if (!segment) return false;
    const size_t rowBytes = size_t(width_) * 4;
    const uint64_t lastTop = uint64_t(put.height) - y - height_;
    const uint64_t start = put.offset + uint64_t(x) * 4;
    if (start + (lastTop + height_ - 1) * put.stride + rowBytes > shmBytes_) return false;

    // The column goes into the slot's first bytes, which the copy then overwrites.
    const uint32_t column = width_ / 2;
    readArea(gl, x + column, y, 1, height_, GL_BGRA, target);
    uint64_t found = 0, matches = 0;
    for (uint64_t top = 0; top <= lastTop && matches < 2; ++top) {
        const uint8_t *area = segment + start + top * put.stride + uint64_t(column) * 4;
        uint32_t i = 0;
        for (; i < height_; ++i) {
            const uint8_t *shown = area + uint64_t(height_ - 1 - i) * put.stride;
            const uint8_t *read = target + size_t(i) * 4;
            if (shown[0] != read[0] || shown[1] != read[1] || shown[2] != read[2]) break;
        }
        if (i == height_) {
            found = top;
            ++matches;
        }
    }
    if (matches != 1) {
        ++segmentMisses_;
        ++segmentMismatches_;
        return false;
    }
    segmentMisses_ = 0;
    const uint8_t *area = segment + start + found * put.stride;
    if (put.stride == rowBytes) {
        memcpy(target, area, rowBytes * height_);
    } else {
        for (uint32_t row = 0; row < height_; ++row)
            memcpy(target + row * rowBytes, area + uint64_t(row) * put.stride, rowBytes);
    }
    ++segmentCopies_;
    return true;
}

// Our own read-only attachment keeps the segment mapped whatever Mesa does with its own: a window
// resized or a context made again frees that one, possibly before our next look. Linux lets a
// segment already marked for removal be attached while it exists.
const uint8_t *GlReader::attachSegment(int shmid) {
    if (shmid == shmId_) return shmPixels_;
    if (shmid < 0 || shmid == refusedShmId_) return nullptr;
    detachSegment();
    shmid_ds info{};
    void *at = shmctl(shmid, IPC_STAT, &info) == 0 ? shmat(shmid, nullptr, SHM_RDONLY) : reinterpret_cast<void *>(-1);
    if (at == reinterpret_cast<void *>(-1)) {
        refusedShmId_ = shmid;
        return nullptr;
    }
    shmId_ = shmid;
    shmPixels_ = static_cast<const uint8_t *>(at);
    shmBytes_ = info.shm_segsz;
    return shmPixels_;
}

void GlReader::detachSegment() {
    if (shmPixels_) shmdt(shmPixels_);
    shmPixels_ = nullptr;
    shmId_ = -1;
    shmBytes_ = 0;
}

GlReader::Result GlReader::readDirect(const GlApi &gl, uint32_t x, uint32_t y, int64_t nowNs, FrameSink &sink) {
    const int slot = pool_.acquire();
    if (slot < 0) {
        sink.dropped();
        return Result::Dropped;
    }
    bool fromSegment = false;
    {
        PackBufferBinding binding(gl, es_ != 2);
        if (es_ != 2) gl.bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        fromSegment = copyFromSegment(gl, x, y, pool_.pixels(uint32_t(slot)));
        if (!fromSegment) readInto(gl, x, y, pool_.pixels(uint32_t(slot)));
    }
    if (fromSegment)
        deliver(slot, wire::PixelFormat::Bgra8, nowNs, sink, wire::Orientation::TopDown);
    else
        deliver(slot, readFormat_, nowNs, sink);
    return Result::Read;
}

GlReader::Result GlReader::frame(const GlApi &gl, GlxContext current, uint32_t x, uint32_t y, bool due, int64_t nowNs,
                                 FrameSink &sink) {
    if (!isCurrent(gl, current)) {
        // The program made a new context (or moved to another one): start over in it.
        if (context_) forgetContext(sink);
        setUp(gl, current);
    }
    if (reason_) {
        if (due) sink.dropped();
        return Result::Unsupported;
    }
    if (pending_ == 0 && !due) return Result::Idle;
    if (direct_) return readDirect(gl, x, y, nowNs, sink);

    PackBufferBinding binding(gl, es_ != 2);
    while (pending_ > 0) {
        Pbo &pbo = pbos_[oldest()];
        // A zero timeout only asks; it never waits for the GPU.
        GLenum status = gl.clientWaitSync(pbo.fence, 0, 0);
        if (status == GL_TIMEOUT_EXPIRED) break;
        gl.deleteSync(pbo.fence);
        pbo.fence = nullptr;
        --pending_;
        if (status == GL_WAIT_FAILED)
            sink.dropped();
        else
            handOn(gl, pbo, sink, nullptr, nullptr);
    }
    if (!due) return Result::Idle;
    if (pending_ == pboCount_) {
        sink.dropped();
        return Result::Dropped;
    }

    Pbo &pbo = pbos_[next_];
    gl.bindBuffer(GL_PIXEL_PACK_BUFFER, pbo.buffer);
    readInto(gl, x, y, nullptr);
    pbo.format = readFormat_;
    pbo.fence = gl.fenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    pbo.timeNs = nowNs;
    next_ = (next_ + 1) % pboCount_;
    ++pending_;
    return Result::Read;
}

void GlReader::finish(const GlApi *gl, GlxContext current, FrameSink &sink, bool (*waitForSlot)(void *),
                      void *context) {
    detachSegment();
    if (!gl || !isCurrent(*gl, current) || reason_) {
        forgetContext(sink);
        return;
    }
    {
        PackBufferBinding binding(*gl, pending_ > 0);
        for (; pending_ > 0; --pending_) {
            Pbo &pbo = pbos_[oldest()];
            GLenum status = gl->clientWaitSync(pbo.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 200000000);
            gl->deleteSync(pbo.fence);
            pbo.fence = nullptr;
            if (status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED)
                handOn(*gl, pbo, sink, waitForSlot, context);
            else
                sink.dropped();
        }
    }
    for (size_t i = 0; i < pboCount_; ++i) gl->deleteBuffers(1, &pbos_[i].buffer);
    pboCount_ = 0;
    context_ = nullptr;
}

}  // namespace mivo
