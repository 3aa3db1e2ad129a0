// Reading frames back from the program's GL context, on the program's thread inside its buffer
// swap. On a GPU the read must not wait for it: a ring of pixel-pack buffers, each with a fence;
// a buffer whose fence has signalled is copied into a slot of the frame pool and handed on. A
// software rasterizer reads on the CPU, in the call, whatever the target: there the frame goes
// straight into the slot, which saves a second copy of every frame, and where Mesa shows the
// window through a shared memory segment, it is copied from that segment (shm_picture.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "frame_pool.h"
#include "frame_sink.h"
#include "gl_api.h"
#include "shm_picture.h"
#include "wire.h"

namespace mivo {

// How frames leave the GL. Automatic asks the renderer (GLX_MESA_query_renderer) and reads
// directly only where it says it is not a GPU; the other two are for tests and benches.
enum class ReadPath { Automatic, PixelPack, Direct };

class GlReader {
public:
    enum class Result {
        Read,         // the frame was read back and is on its way
        Idle,         // no frame was due
        Dropped,      // a frame was due but no buffer was free
        Unsupported,  // the context cannot do what we need (see reason())
    };

    // Frames go through `pool`'s slots, which must hold width * height * 4 bytes each. `shmDoor`
    // tells where a software renderer last put its picture: the preload layer's door, or none.
    GlReader(uint32_t width, uint32_t height, FramePool &pool, ReadPath path = ReadPath::Automatic,
             VornaShmPictureFunction shmDoor = preloadShmDoor());
    ~GlReader();
    GlReader(const GlReader &) = delete;
    GlReader &operator=(const GlReader &) = delete;

    // One frame call, with `current` the program's current context (not null). Hands on every
    // earlier read whose fence has signalled; when `due`, starts reading the area whose
    // lower-left corner is (x, y), stamped with `nowNs`.
    Result frame(const GlApi &gl, GlxContext current, uint32_t x, uint32_t y, bool due, int64_t nowNs, FrameSink &sink);

    // At the end of a recording. With the creating context current, waits a little for the reads
    // still pending, hands them on and deletes the GL objects. Otherwise the pending reads are
    // dropped and the objects are left to their context, which frees them when it goes.
    // `waitForSlot` is called while every slot is out, to let one come back; false gives up.
    void finish(const GlApi *gl, GlxContext current, FrameSink &sink, bool (*waitForSlot)(void *), void *context);

    // Why the context is unusable, after Result::Unsupported.
    const char *reason() const { return reason_; }

    // Whether frames of the current context are read straight into the heap slots; valid after
    // the first frame() call.
    bool readsDirectly() const { return direct_; }

    // Frames copied from the shown segment, and copies refused because the segment did not hold
    // what the GL would have read.
    uint64_t segmentCopies() const { return segmentCopies_; }
    uint64_t segmentMismatches() const { return segmentMismatches_; }

    // The preload layer's door, when the program has that layer.
    static VornaShmPictureFunction preloadShmDoor();

private:
    struct Pbo {
        GLuint buffer = 0;
        GLsync fence = nullptr;
        int64_t timeNs = 0;
        wire::PixelFormat format = wire::PixelFormat::Bgra8;
    };
    static constexpr size_t kMaxPbos = 3;

    bool setUp(const GlApi &gl, GlxContext current);
    bool setUpPbos(const GlApi &gl);
    void noteDrawable(const GlApi &gl);
    void readArea(const GlApi &gl, uint32_t x, uint32_t y, uint32_t width, uint32_t height, GLenum format,
                  void *target);
    void readInto(const GlApi &gl, uint32_t x, uint32_t y, void *target);
    bool copyFromSegment(const GlApi &gl, uint32_t x, uint32_t y, uint8_t *target);
    const uint8_t *attachSegment(int shmid);
    void detachSegment();
    Result readDirect(const GlApi &gl, uint32_t x, uint32_t y, int64_t nowNs, FrameSink &sink);
    void deliver(int slot, wire::PixelFormat format, int64_t timeNs, FrameSink &sink,
                 wire::Orientation rows = wire::Orientation::BottomUp);
    void forgetContext(FrameSink &sink);
    void handOn(const GlApi &gl, Pbo &pbo, FrameSink &sink, bool (*waitForSlot)(void *), void *context);
    size_t oldest() const { return (next_ + pboCount_ - pending_) % pboCount_; }

    uint32_t width_, height_;
    size_t frameBytes_;
    FramePool &pool_;
    ReadPath path_;
    bool direct_ = false;  // for the current context

    bool isCurrent(const GlApi &gl, GlxContext current) const;

    GlxContext context_ = nullptr;  // where pbos_ live
    unsigned long contextId_ = 0;
    bool egl_ = false;  // context_ was made through EGL
    int es_ = 0;        // 2 or 3 for an OpenGL ES context, 0 for desktop GL
    GlxDrawable drawable_ = 0;
    bool compatibility_ = false;
    GLenum readTarget_ = GL_BACK;
    bool canAskReadFormat_ = false;  // GL 4.1 or GL_ARB_ES2_compatibility
    wire::PixelFormat readFormat_ = wire::PixelFormat::Bgra8;
    const char *reason_ = nullptr;
    Pbo pbos_[kMaxPbos];
    size_t pboCount_ = 0;
    size_t next_ = 0;     // the buffer the next read goes to
    size_t pending_ = 0;  // reads in flight, the oldest at oldest()

    VornaShmPictureFunction shmDoor_;
    int shmId_ = -1;  // the segment we hold attached, read-only
    const uint8_t *shmPixels_ = nullptr;
    size_t shmBytes_ = 0;
    int refusedShmId_ = -1;       // one that could not be attached, not tried again
    uint32_t segmentMisses_ = 0;  // mismatches in a row; past a few, the segment is left alone
    uint64_t segmentCopies_ = 0, segmentMismatches_ = 0;
};

}  // namespace mivo
