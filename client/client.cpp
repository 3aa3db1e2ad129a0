// The three calls the core makes: set up a recording, take a frame, finish. The recording server
// does the encoding and the writing; here a frame is read into a shared slot and announced.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "extra_settings.h"
#include "frame_pool.h"
#include "gl_api.h"
#include "gl_reader.h"
#include "log.h"
#include "mivo.h"
#include "pacing.h"
#include "server_link.h"
#include "vk_reader.h"
#include "wire.h"

using namespace mivo;

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr double kDefaultFps = 30.0;
constexpr double kMaxFps = 1000.0;
// At the end of a recording, how long reads still in flight may wait for the server to hand a
// slot back.
constexpr int kFinishWaitMs = 500;

// Bumped in a forked child: the clients it inherited belong to the parent. Their connections
// stay open in the child, unused; the server follows the parent's pid, not the socket.
unsigned forkGeneration = 0;

// With REPLAY on, the first client of a process is its replay buffer: the preload layer makes it
// at the program's first frame, before the core can make one. A forked child's first is its own.
bool bufferTaken = false;
MivoClient *buffer = nullptr;
// Recording clients made and not yet destroyed in this process, the replay buffer aside.
unsigned liveRecordings = 0;

__attribute__((constructor)) void watchForks() {
    pthread_atfork(nullptr, nullptr, [] {
        ++forkGeneration;
        bufferTaken = false;
        buffer = nullptr;
        liveRecordings = 0;
    });
}

}  // namespace

struct MivoClient : private FrameSink {
    // Held by every call on the handle: a program that stops on its event thread while it draws
    // on another must not have the two meet.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    unsigned generation = forkGeneration;
    uint32_t width, height;
    double fps;
    FramePool pool;
    ServerLink link;
    GlReader reader;
    VkReader vkReader;
    FramePacer pacer;
    uint64_t framesDropped = 0;
    int64_t finishDeadlineMs = 0;
    bool warnedNoGl = false;
    bool soughtVulkan = false;
    bool readGl = false;
    bool warnedUnsupported = false;
    bool saidGone = false;
    bool saidStart = false;
    uint32_t replaySeconds = 0;
    // A recording that rides on the replay buffer: the server writes the buffer's encoded
    // frames to its file as well, so this client reads nothing and holds no pool.
    bool rides = false;
    uint32_t outWidth = 0, outHeight = 0;
    char path[wire::kTextSize] = "";

    MivoClient(uint32_t w, uint32_t h, uint32_t pixelBytes, double rate, int64_t startNs)
        : width(w), height(h), fps(rate), reader(w, h, pool), vkReader(w, h, pixelBytes, pool), pacer(rate, startNs) {}

    FrameSink &sink() { return *this; }

    // Whether frames can go to the server; says once when the recording started, and why not
    // when it never did or the server went away.
    bool live() {
        link.poll(pool);
        sayStart();
        if (link.state() == ServerLink::State::Gone && !saidGone) {
            saidGone = true;
            clientLog(LogError,
                      "mivoClientCapture(): the recording server is gone (%s), so the recording to %s has ended; press "
                      "the hotkey to stop, and again to record anew\n",
                      link.goneReason(), path);
        }
        return link.state() == ServerLink::State::Live || link.state() == ServerLink::State::Starting;
    }

    // The line that says where the recording goes, once the server has answered.
    void sayStart() {
        if (saidStart || link.state() == ServerLink::State::Starting) return;
        saidStart = true;
        if (link.state() != ServerLink::State::Live) {
            clientLog(LogError, "%s", link.answer());
            return;
        }
        wire::copyText(path, sizeof path, link.answer());
        // The server's answer says where the buffer went: a disk it could not use leaves it in memory.
        if (replaySeconds > 0)
            clientLog(
                LogInfo, "Vorna keeps the last %u s of %ux%u at %.1f fps %s; `vorna save` writes them to a file\n",
                unsigned(replaySeconds), outWidth, outHeight, fps, strstr(path, " on disk") ? "on disk" : "in memory");
        else if (outWidth != width || outHeight != height)
            clientLog(LogInfo, "Vorna is recording %ux%u, scaled to %ux%u, at %.1f fps to %s\n", width, height,
                      outWidth, outHeight, fps, path);
        else
            clientLog(LogInfo, "Vorna is recording %ux%u at %.1f fps to %s\n", width, height, fps, path);
    }

    // mivoClientCapture()'s answer for what a reader (GL or Vulkan) made of the frame; a context
    // or swapchain it cannot read is said once.
    template <typename Result>
    int outcome(Result result, const char *fn, const char *reason) {
        if (result == Result::Unsupported && !warnedUnsupported) {
            clientLog(LogWarn, "%s(): %s, so nothing is recorded from it\n", fn, reason);
            warnedUnsupported = true;
        }
        return result == Result::Read || result == Result::Idle ? 0 : 1;
    }

    static bool waitForSlot(void *self) {
        auto *client = static_cast<MivoClient *>(self);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        if (now >= client->finishDeadlineMs) return false;
        return client->link.waitAndPoll(client->pool, int(client->finishDeadlineMs - now));
    }

private:
    bool deliver(uint32_t slot, wire::PixelFormat format, wire::ColorSpace space, wire::Orientation rows,
                 int64_t timeNs) override {
        wire::Frame frame = wire::make<wire::Frame>();
        frame.slot = slot;
        frame.format = uint32_t(format);
        frame.colorSpace = uint32_t(space);
        frame.orientation = uint32_t(rows);
        frame.stride = width * wire::pixelBytes(format);
        frame.captureTimeNs = timeNs;
        frame.droppedSoFar = framesDropped;
        if (link.sendFrame(frame)) return true;
        ++framesDropped;
        return false;
    }
    void dropped() override { ++framesDropped; }
};

namespace {

bool checkedFps(double fps, double *out) {
    // Written so that NaN fails too.
    if (fps > 0 && fps <= kMaxFps) {
        *out = fps;
        return true;
    }
    *out = kDefaultFps;
    return false;
}

uint32_t scaled(uint32_t side, uint32_t scale) {
    if (scale < 2) return side;
    uint32_t out = side / scale;
    return out < 2 ? 2 : out;
}

void warn(const char *line) {
    clientLog(LogWarn, "%s", line);
}

// The extra keys the Start record carries, read afresh for every recording as the core reads its own.
void addExtraSettings(wire::Start *request) {
    extra::ExtraSettings settings;
    extra::LogSink log{warn};
    extra::readExtraSettings(&settings, nullptr, extra::sayBadValue, &log);
    const bool isBuffer = settings.replaySeconds > 0 && !bufferTaken;
    if (isBuffer) bufferTaken = true;
    extra::fillStart(&settings, isBuffer, request);
}

void destroyClient(MivoClient *client) {
    client->~MivoClient();
    free(client);
}

}  // namespace

extern "C" MIVO_EXPORT MivoClient *mivoClientCreate(const CaptureParams *params) {
    static const char kFn[] = "mivoClientCreate";
    if (!params) {
        clientLog(LogError, "%s(): no capture parameters were passed, the caller must pass a CaptureParams record\n",
                  kFn);
        return nullptr;
    }
    const uint32_t width = params->width, height = params->height;
    if (width == 0 || height == 0) {
        clientLog(
            LogError,
            "%s(): the area to record is %ux%u pixels, nothing to record; make the insets smaller than the window\n",
            kFn, width, height);
        return nullptr;
    }
    if (width > kMaxSide || height > kMaxSide) {
        clientLog(LogError,
                  "%s(): the area to record is %ux%u pixels, more than the %ux%u that can be recorded; record a "
                  "smaller window or cut it with INSETS\n",
                  kFn, width, height, kMaxSide, kMaxSide);
        return nullptr;
    }
    if (!params->output || !*params->output) {
        clientLog(LogError, "%s(): no output was given; set OUTPUT to a file:// URL\n", kFn);
        return nullptr;
    }
    double fps = kDefaultFps;
    if (!checkedFps(params->fps, &fps))
        clientLog(LogWarn, "%s(): FPS %g is not a frame rate above 0 and up to %g, recording at %g frames a second\n",
                  kFn, params->fps, kMaxFps, kDefaultFps);

    // A Vulkan program's picture as it is now: half floats take slots of 8 bytes a pixel, and the
    // colour space tells the server whether the recording can be HDR.
    uint32_t vkFormat = 0, pixelBytes = 4, colorSpace = uint32_t(wire::ColorSpace::Srgb);
    const VornaVkFrameApi *vk = vulkanFrameApi(true);
    if (vk && !vk->presentedFormat(&vkFormat, &pixelBytes, &colorSpace)) pixelBytes = 4;
    if (pixelBytes != 8) pixelBytes = 4;
    if (colorSpace > wire::kMaxColorSpace) colorSpace = uint32_t(wire::ColorSpace::Srgb);

    const int64_t start = monotonicNowNs();
    void *memory = malloc(sizeof(MivoClient));
    if (!memory) {
        clientLog(LogError, "%s(): not enough memory for a recording\n", kFn);
        return nullptr;
    }
    MivoClient *client = new (memory) MivoClient(width, height, pixelBytes, fps, start);

    wire::Start request = wire::make<wire::Start>();
    request.width = width;
    request.height = height;
    request.outWidth = scaled(width, params->scale);
    request.outHeight = scaled(height, params->scale);
    request.fps = fps;
    request.startTimeNs = start;
    const uint64_t verbosity = logVerbosity();
    request.verbosity = verbosity > 0xffffffffu ? 0xffffffffu : uint32_t(verbosity);
    wire::copyText(request.output, sizeof request.output, params->output);
    addExtraSettings(&request);
    request.colorSpace = colorSpace;
    // One read and one encode a frame: a recording while the buffer runs takes the buffer's
    // picture, at its size and rate.
    client->rides = request.replaySeconds == 0 && buffer && buffer->link.state() == ServerLink::State::Live;
    if (client->rides) {
        request.ridesOnBuffer = 1;
        request.width = client->width = buffer->width;
        request.height = client->height = buffer->height;
        request.outWidth = buffer->outWidth;
        request.outHeight = buffer->outHeight;
        request.fps = fps = buffer->fps;
    } else {
        char cause[256];
        if (!client->pool.create(uint64_t(width) * height * pixelBytes, cause, sizeof cause)) {
            clientLog(LogError, "%s(): %s; record a smaller area or use SCALE\n", kFn, cause);
            destroyClient(client);
            return nullptr;
        }
        request.slotBytes = client->pool.slotBytes();
        request.slotCount = client->pool.count();
    }
    client->outWidth = request.outWidth;
    client->outHeight = request.outHeight;

    client->fps = fps;
    client->replaySeconds = request.replaySeconds;

    char program[wire::kProgramNameSize];
    // For the server's log lines, its list of programs and the replay buffer's file names.
    wire::programName(program, sizeof program);
    // A frame's time for the server to answer; a slower one answers at a later frame.
    if (!client->link.open(request, client->rides ? -1 : client->pool.fd(), program, int(1000 / fps))) {
        if (*client->link.answer()) clientLog(LogError, "%s", client->link.answer());
        destroyClient(client);
        return nullptr;
    }
    if (request.replaySeconds > 0)
        buffer = client;
    else
        __atomic_add_fetch(&liveRecordings, 1, __ATOMIC_RELAXED);
    client->sayStart();
    return client;
}

extern "C" MIVO_EXPORT int mivoClientCapture(MivoClient *client, uint32_t x, uint32_t y) {
    static const char kFn[] = "mivoClientCapture";
    if (!client || client->generation != forkGeneration) return 1;
    pthread_mutex_lock(&client->lock);
    int result = 1;
    if (client->rides) {
        result = client->live() ? 0 : 1;
    } else if (client->live()) {
        // Asked first, so a Vulkan program never looks for GL. A GL program pays for the search
        // once a recording, and again only in a frame without a current context.
        const VornaVkFrameApi *vk = vulkanFrameApi(!client->soughtVulkan);
        client->soughtVulkan = true;
        bool vulkan = vk && vk->presenting();
        const GlApi *gl = vulkan ? nullptr : glApi();
        GlxContext current = gl ? currentContext(*gl) : nullptr;
        if (!vulkan && !current && (vk = vulkanFrameApi(true))) vulkan = vk->presenting();
        if (vulkan) {
            const int64_t now = monotonicNowNs();
            const auto read = client->vkReader.frame(*vk, x, y, client->pacer.due(now), now, client->sink());
            result = client->outcome(read, kFn, client->vkReader.reason());
        } else if (!current) {
            if (!client->warnedNoGl)
                clientLog(LogWarn,
                          "%s(): no OpenGL context is current on this thread, so no frame can be taken; call it from "
                          "inside the buffer swap\n",
                          kFn);
            client->warnedNoGl = true;
        } else {
            const int64_t now = monotonicNowNs();
            const bool due = client->pacer.due(now);
            client->readGl = true;
            const auto read = client->reader.frame(*gl, current, x, y, due, now, client->sink());
            result = client->outcome(read, kFn, client->reader.reason());
        }
    }
    pthread_mutex_unlock(&client->lock);
    return result;
}

extern "C" MIVO_EXPORT void mivoClientDestroy(MivoClient *client) {
    if (!client) return;
    // A child's copy of its parent's recording: the file is the parent's. The memory is left alone.
    if (client->generation != forkGeneration) return;
    pthread_mutex_lock(&client->lock);
    const int64_t stop = monotonicNowNs();
    if (!client->rides && client->live()) {
        // Reads still in flight are handed on when their context is current here.
        // A Vulkan program never looked for GL, and need not now.
        const GlApi *gl = client->readGl ? glApi() : nullptr;
        client->finishDeadlineMs = stop / 1000000 + kFinishWaitMs;
        client->reader.finish(gl, gl ? currentContext(*gl) : nullptr, client->sink(), &MivoClient::waitForSlot, client);
        if (client->reader.segmentCopies() || client->reader.segmentMismatches())
            clientLog(LogDebug,
                      "%llu frames were copied from the segment that shows the window, %llu read through GL instead\n",
                      static_cast<unsigned long long>(client->reader.segmentCopies()),
                      static_cast<unsigned long long>(client->reader.segmentMismatches()));
        if (const VornaVkFrameApi *vk = vulkanFrameApi(false))
            client->vkReader.finish(*vk, kFinishWaitMs, client->sink());
    } else if (const VornaVkFrameApi *vk = client->rides ? nullptr : vulkanFrameApi(false)) {
        // Copies in flight must not land in the pool once it is unmapped, nor in the next one
        // mapped at the same place.
        vk->forget();
    }
    client->link.stop(stop, client->framesDropped);
    pthread_mutex_unlock(&client->lock);
    if (client == buffer) buffer = nullptr;
    if (client->replaySeconds == 0) __atomic_sub_fetch(&liveRecordings, 1, __ATOMIC_RELAXED);
    destroyClient(client);
}

extern "C" MIVO_EXPORT int mivoClientRecording(void) {
    return __atomic_load_n(&liveRecordings, __ATOMIC_RELAXED) > 0;
}
