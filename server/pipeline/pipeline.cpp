#include "pipeline/pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/frame_queue.h"
#include "pipeline/lending.h"
#include "pipeline/sink_set.h"
#include "sound/sound_tracks.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// How often the sinks flush and check their files. Half a second, so that a killed program
// loses at most a second: the half second not yet flushed, the frame held back for its
// duration, and the encoder's own latency.
constexpr std::chrono::milliseconds kFlushInterval(500);
// How long a detach or a save waits for the frames taken before it to come out of the encoder.
constexpr std::chrono::milliseconds kCatchUp(400);

// The worker must not cut into the program's frame path, even where the process it runs in was
// not put under SCHED_BATCH as a whole (vorna-recorder is): under SCHED_BATCH a worker that
// wakes for a new frame never preempts a running program thread, yet keeps its full share of
// the CPU. A lower share (a higher nice value, or SCHED_IDLE) starves it while the program runs
// flat out: at 1920x1080 and 60 fps nice 5 already dropped frames.
void yieldToProgram() {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

struct ParametersFree {
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

Clock::time_point atNs(int64_t ns) {
    // steady_clock is CLOCK_MONOTONIC, the clock capture times are taken on.
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

class Pipeline::Worker {
public:
    explicit Worker(const PipelineSettings &settings)
        : settings_(settings),
          queue_(settings.queueCapacity),
          lending_(lendingSettings(settings)),
          sinks_(settings.startTimeNs) {}

    ~Worker() {
        if (thread_.joinable()) finish(0);
    }

    // Starts the thread and waits until it has opened the encoder and the sound: every thread
    // they make inherits the worker's priority and signal mask. False and the cause in *error.
    bool start(std::string *error) {
        std::future<std::string> opened = openResult_.get_future();
        // The worker must not take the process's signals: a handler installed there would run
        // on our thread, and SIGXFSZ from a file-size limit would kill the process instead of
        // turning into an EFBIG write error. Faults stay deliverable.
        sigset_t all, previous;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            *error = std::string("cannot start the encoding thread: ") + e.what();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!thread_.joinable()) return false;
        pthread_setname_np(thread_.native_handle(), settings_.threadName);
        *error = opened.get();
        if (error->empty()) return true;
        thread_.join();
        return false;
    }

    bool submit(const FrameRef &frame) {
        if (!queue_.tryPush(frame)) {
            releaseFrame(frame);
            noteBehind();
            return false;
        }
        std::lock_guard<std::mutex> hold(progressLock_);
        ++submitted_;
        return true;
    }

    void noteDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

    // A frame the encoder was too slow for: dropped, and the first of them said once.
    void noteBehind() {
        if (behind_.exchange(true, std::memory_order_relaxed) == false)
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): the %s encoder cannot keep up with the frames; those it cannot take are "
                      "dropped, and counted when the recording ends (a lower QUALITY, SCALE or FPS, or CODEC = h264, "
                      "asks less of it)\n",
                      codecName(settings_.video.encoding.codec));
        noteDropped();
    }

    bool attach(std::shared_ptr<Sink> sink) {
        if (!sinks_.attach(std::move(sink))) return false;
        queue_.nudge();
        return true;
    }

    void forceKeyframe() {
        keyframeWanted_.store(true);
        queue_.nudge();
    }

    bool mark(int64_t atNs, const std::string &label) {
        {
            std::lock_guard<std::mutex> hold(progressLock_);
            if (!sinks_.mark(atNs, label)) return false;
            ++marksAsked_;
        }
        queue_.nudge();
        return true;
    }

    void detach(const std::shared_ptr<Sink> &sink, int64_t stopNs) {
        uint64_t framesBefore;
        {
            std::lock_guard<std::mutex> progress(progressLock_);
            framesBefore = submitted_;
        }
        // After the worker ended, every sink it had was finished with it.
        std::future<void> done = sinks_.detach(sink, stopNs, framesBefore);
        if (!done.valid()) return;
        queue_.nudge();
        done.wait();
    }

    void catchUp(int64_t untilNs) {
        std::unique_lock<std::mutex> hold(progressLock_);
        const uint64_t target = submitted_, marks = marksAsked_;
        const bool sound = sound_.count() > 0;
        const auto deadline =
            Clock::now() + kCatchUp + (sound ? std::chrono::nanoseconds(kSoundLagNs) : Clock::duration(0));
        if (sound) wantedSoundNs_ = std::max(wantedSoundNs_, untilNs);
        settleWanted_.store(true);
        hold.unlock();
        queue_.nudge();
        hold.lock();
        progress_.wait_until(hold, deadline, [&] {
            return stopped_ || (handled_ >= target && marksTaken_ >= marks && (!sound || soundUntilNs_ >= untilNs));
        });
    }

    PipelineStats finish(int64_t stopNs) {
        stopNs_ = stopNs ? stopNs : monotonicNs();
        queue_.close();
        if (thread_.joinable()) thread_.join();
        PipelineStats stats;
        stats.framesDropped = dropped_.load(std::memory_order_relaxed);
        stats.framesByHelper = lending_.framesByHelper();
        stats.takeovers = lending_.takeovers();
        stats.restarts = lending_.restarts();
        stats.batchCpuSeconds = double(workerCpuNs_) / 1e9;
        stats.idleCpuSeconds = double(lending_.helperCpuNs()) / 1e9;
        return stats;
    }

    const AVCodecParameters &videoParameters() const { return *videoParameters_; }
    SoundStreams soundParameters() const {
        SoundStreams out;
        for (size_t i = 0; i < soundParameters_.size(); ++i)
            out.push_back({soundParameters_[i].get(), i < sound_.titles().size() ? sound_.titles()[i] : ""});
        return out;
    }
    const PipelineSettings &settings() const { return settings_; }

private:
    static LendingSettings lendingSettings(const PipelineSettings &s) {
        LendingSettings out;
        out.video = s.video;
        out.queueCapacity = s.queueCapacity;
        out.idleHelper = s.idleHelper;
        out.idleHelperRetryMs = s.idleHelperRetryMs;
        return out;
    }

    int64_t msSinceStart(int64_t ns) const {
        return ns > settings_.startTimeNs ? (ns - settings_.startTimeNs) / 1000000 : 0;
    }

    bool open(std::string *cause) {
        if (!lending_.open(cause)) return false;
        videoParameters_.reset(avcodec_parameters_alloc());
        if (!videoParameters_ || !lending_.encoder().describe(videoParameters_.get())) {
            *cause = "out of memory";
            return false;
        }
        std::string warning;
        sound_.open(settings_.sound, settings_.startTimeNs, settings_.video.globalHeader, settings_.verbosity,
                    &warning);
        if (!warning.empty())
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): %s, so %s; start PulseAudio or PipeWire's pulse "
                      "server, or set AUDIO = none and MICROPHONE = none\n",
                      warning.c_str(), settings_.withoutSound.c_str());
        for (const SoundCodec *codec : sound_.codecs()) {
            soundParameters_.emplace_back(avcodec_parameters_alloc());
            if (!soundParameters_.back() || !codec->describe(soundParameters_.back().get())) {
                *cause = "out of memory";
                return false;
            }
        }
        return true;
    }

    void run() {
        yieldToProgram();
        std::string cause;
        if (!open(&cause)) {
            lending_.close();
            openResult_.set_value(cause.empty() ? "the encoder could not be set up" : cause);
            return;
        }
        openResult_.set_value(std::string());

        auto nextTick = Clock::now() + kFlushInterval;
        for (;;) {
            FrameRef frame;
            const FrameQueue::Pop got = queue_.pop(&frame, std::min({nextTick, nextDetachCheck(), nextSoundWanted()}));
            takeCommands();
            pumpWanted();
            if (got == FrameQueue::Pop::Closed) break;
            if (got == FrameQueue::Pop::Frame) {
                take(frame);
                ++taken_;
            }
            if (settleWanted_.exchange(false)) awaitHeld();
            collectHeld();
            if (Clock::now() >= nextTick) {
                pumpSound(monotonicNs() - kSoundLagNs, false);
                sinks_.tick(monotonicNs());
                nextTick = Clock::now() + kFlushInterval;
            }
            endDetached(false);
        }
        finishAll();
        lending_.close();
        workerCpuNs_ = threadCpuNs();
        std::lock_guard<std::mutex> hold(progressLock_);
        stopped_ = true;
        progress_.notify_all();
    }

    // New sinks join at the next frame, a keyframe; sinks asked to leave get their stop.
    void takeCommands() {
        uint64_t marksTaken = 0;
        const bool joined = sinks_.takeRequests(lastPtsMs_, &marksTaken) > 0;
        {
            std::lock_guard<std::mutex> hold(progressLock_);
            if (marksTaken != marksTaken_) {
                marksTaken_ = marksTaken;
                progress_.notify_all();
            }
        }
        const bool wanted = keyframeWanted_.exchange(false);
        if ((joined || wanted) && lending_.opened()) lending_.encoder().forceKeyframe();
    }

    // When the worker has to look at the sinks that leave again: the sound for them comes a
    // lag behind their stop.
    Clock::time_point nextDetachCheck() const {
        Clock::time_point at = Clock::time_point::max();
        for (const SinkSet::Leaving &d : sinks_.leaving()) {
            at = std::min(at, d.requested + kCatchUp);
            if (sound_.count()) at = std::min(at, atNs(d.stopNs + kSoundLagNs));
        }
        return at;
    }

    // A save waits for the sound up to its request: it is encoded as soon as it can be.
    Clock::time_point nextSoundWanted() {
        std::lock_guard<std::mutex> hold(progressLock_);
        return wantedSoundNs_ > soundUntilNs_ ? atNs(wantedSoundNs_ + kSoundLagNs) : Clock::time_point::max();
    }

    void pumpWanted() {
        int64_t wanted;
        {
            std::lock_guard<std::mutex> hold(progressLock_);
            wanted = wantedSoundNs_;
        }
        if (wanted > soundUntilNs_) pumpSound(std::min(monotonicNs() - kSoundLagNs, wanted), false);
    }

    // Sinks whose frames and sound up to their stop have come are finished and let go; at the
    // end (`all`) every one.
    void endDetached(bool all) {
        std::vector<SinkSet::Leaving> &leaving = sinks_.leaving();
        for (size_t i = 0; i < leaving.size();) {
            SinkSet::Leaving &d = leaving[i];
            const auto now = Clock::now();
            const bool framesIn = handledCount() >= d.framesBefore || now >= d.requested + kCatchUp;
            if (!all && sound_.count() && soundUntilNs_ < d.stopNs && now < atNs(d.stopNs + kSoundLagNs))
                pumpSound(std::min(monotonicNs() - kSoundLagNs, d.stopNs), false);
            const bool soundIn =
                !sound_.count() || soundUntilNs_ >= d.stopNs || now >= atNs(d.stopNs + kSoundLagNs) + kCatchUp;
            if (!all && !(framesIn && soundIn)) {
                ++i;
                continue;
            }
            lastFramesFor(*d.sink, d.stopNs);
            awaitHeld();
            sinks_.letGo(i);
        }
    }

    // A sink whose last frame was written ahead in a stall gets that picture once more, lasting
    // until its stop; the packet goes to every sink, as any frame's would.
    void againFor(Sink &sink, int64_t stopNs) {
        const int64_t at = sink.lastPictureAgainAt(stopNs);
        if (!lending_.opened() || encoderBroken_ || at < 0) return;
        const int64_t pts = std::max(at, lastPtsMs_ + 1);
        Packets packets;
        VideoEncoder &encoder = lending_.encoder();
        if (!encoder.submit(pts)) return broken(encoder.error());
        lastPtsMs_ = pts;
        encoder.takePackets(&packets);
        deliver(packets);
        awaitHeld();
    }

    uint64_t handledCount() {
        std::lock_guard<std::mutex> hold(progressLock_);
        return handled_;
    }

    uint64_t held() { return lending_.opened() && !encoderBroken_ ? lending_.encoder().held() : 0; }

    // A frame counts as handled once its packet has reached the sinks.
    void progressed() {
        std::lock_guard<std::mutex> hold(progressLock_);
        handled_ = taken_ - std::min(taken_, held());
        progress_.notify_all();
    }

    void collectHeld() {
        if (lending_.opened() && !encoderBroken_) {
            Packets packets;
            lending_.encoder().takePackets(&packets);
            deliver(packets);
        }
        progressed();
    }

    // The pictures the encoder holds, out to the sinks: for a sink that leaves now, a save, or
    // a picture written again just before.
    void awaitHeld() {
        if (held() && !lending_.encoder().settle()) broken(lending_.encoder().error());
        collectHeld();
    }

    void finishAll() {
        const int64_t stopNs = stopNs_;
        sinks_.stopAllAt(stopNs);
        // The program stalled until the end: its last picture was written ahead, lasting only
        // until then. Once more, it lasts until the stop, and the video as long as the recording.
        sinks_.forEach([&](Sink &sink, int64_t sinkStopNs) { lastFramesFor(sink, sinkStopNs); });
        Packets rest;
        if (lending_.opened() && !encoderBroken_) {
            VideoEncoder &encoder = lending_.encoder();
            if (!encoder.flush()) broken(encoder.error());
            encoder.takePackets(&rest);
        }
        deliver(rest);
        // The sound up to the stop is still on its way from the sound server.
        if (sound_.capturing()) {
            const int64_t wait = stopNs + kSoundLagNs - monotonicNs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(wait, kSoundLagNs)));
            sound_.stopCapture();
        }
        pumpSound(stopNs, true);
        sinks_.finishAll(stopNs);
    }

    void take(const FrameRef &frame) {
        if (encoderBroken_) {
            releaseFrame(frame);
            noteDropped();
            return;
        }
        // The first frame stands for time zero: the video has no empty lead-in.
        int64_t pts = firstFrame_ ? 0 : msSinceStart(frame.captureTimeNs);
        if (settings_.video.encoding.constantRate && !firstFrame_) {
            // The whole frame nearest the capture: a second frame in the same one is left out,
            // the frames skipped over are the last picture again.
            const int64_t index = frameNearest(frame.captureTimeNs);
            if (index <= lastIndex_) {
                releaseFrame(frame);
                return;
            }
            if (!fillGrid(index)) return releaseFrame(frame);
            lastIndex_ = index;
            pts = msOfFrame(index);
        }
        pts = std::max(pts, lastPtsMs_ + 1);
        lastPtsMs_ = pts;
        firstFrame_ = false;

        Packets packets;
        const bool ok = lending_.encode(frame, pts, &packets);
        if (!ok) return broken(lending_.encoder().error());
        deliver(packets);
        pumpSound(monotonicNs() - kSoundLagNs, false);
    }

    // FRAME_RATE_MODE = constant: frame n lasts from n/fps to (n+1)/fps, its time the millisecond
    // nearest n/fps, which the muxer's time base of 1/fps turns back into n exactly.
    int64_t frameNearest(int64_t ns) const {
        const double seconds = double(ns - settings_.startTimeNs) / 1e9;
        return seconds > 0 ? std::llround(seconds * settings_.video.fps) : 0;
    }
    int64_t msOfFrame(int64_t index) const { return std::llround(double(index) * 1000.0 / settings_.video.fps); }

    // The last picture again for each whole frame before `index`; false when the encoder failed.
    bool fillGrid(int64_t index) {
        if (!lending_.opened() || firstFrame_) return !encoderBroken_;
        VideoEncoder &encoder = lending_.encoder();
        Packets packets;
        for (int64_t n = lastIndex_ + 1; n < index; ++n) {
            if (!encoder.submit(msOfFrame(n))) {
                broken(encoder.error());
                return false;
            }
            lastIndex_ = n;
            lastPtsMs_ = msOfFrame(n);
            encoder.takePackets(&packets);
        }
        deliver(packets);
        return true;
    }

    // The frames up to a stop: in constant mode every whole frame that begins before it, in
    // variable mode the last picture once more where a sink needs it.
    void lastFramesFor(Sink &sink, int64_t stopNs) {
        if (!settings_.video.encoding.constantRate) return againFor(sink, stopNs);
        if (encoderBroken_) return;
        const int64_t stopMs = msSinceStart(stopNs);
        int64_t end = lastIndex_ + 1;
        while (msOfFrame(end) < stopMs) ++end;
        fillGrid(end);
        awaitHeld();
    }

    void deliver(const Packets &packets) {
        for (const PacketPtr &p : packets) sinks_.video(*p);
    }

    // Encodes each track up to `untilNs` and hands the packets out; see SoundTracks::pump.
    void pumpSound(int64_t untilNs, bool last) {
        if (!sound_.count() || soundBroken_) return;
        if (!last && untilNs <= soundUntilNs_) return;
        std::string cause;
        const auto out = [&](size_t track, PacketPtr p) {
            sinks_.sound(track, *p, last, untilNs);
            return true;
        };
        if (!sound_.pump(untilNs, last, out, &cause)) {
            soundBroken_ = true;
            sinks_.broken(cause, true);
        }
        std::lock_guard<std::mutex> hold(progressLock_);
        soundUntilNs_ = std::max(soundUntilNs_, untilNs);
        progress_.notify_all();
    }

    // The encoder failed: no sink gets another picture.
    void broken(const std::string &cause) {
        encoderBroken_ = true;
        sinks_.broken(cause, false);
    }

    PipelineSettings settings_;
    FrameQueue queue_;
    std::promise<std::string> openResult_;  // empty when the encoder is ready
    std::thread thread_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> behind_{false};
    std::atomic<bool> keyframeWanted_{false};
    std::atomic<bool> settleWanted_{false};  // a save waits for the pictures the encoder holds
    int64_t stopNs_ = 0;                     // written before the queue closes, read by the worker after

    Lending lending_;
    ParametersPtr videoParameters_;  // written before start() returns, then read-only
    std::vector<ParametersPtr> soundParameters_;
    // The sound: the sound server's thread adds to the tracks, the worker encodes.
    SoundTracks sound_;
    SinkSet sinks_;
    int64_t lastPtsMs_ = -1;
    int64_t lastIndex_ = 0;  // FRAME_RATE_MODE = constant: the whole frame written last
    bool firstFrame_ = true;
    bool encoderBroken_ = false;
    bool soundBroken_ = false;
    int64_t workerCpuNs_ = 0;  // read after the join

    // How far the worker has come, for those who wait on it.
    std::mutex progressLock_;
    std::condition_variable progress_;
    uint64_t submitted_ = 0, handled_ = 0;
    uint64_t marksAsked_ = 0, marksTaken_ = 0;
    uint64_t taken_ = 0;         // the worker's own: frames taken from the queue
    int64_t soundUntilNs_ = 0;   // written by the worker under the lock; it reads it without
    int64_t wantedSoundNs_ = 0;  // the sound a save waits for
    bool stopped_ = false;
};

Pipeline::Pipeline(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

Pipeline::~Pipeline() = default;

std::unique_ptr<Pipeline> Pipeline::start(const PipelineSettings &settings, std::string *error) {
    PipelineSettings s = settings;
    if (s.startTimeNs == 0) s.startTimeNs = monotonicNs();
    if (s.video.outWidth == 0 || s.video.outHeight == 0) {
        s.video.outWidth = s.video.width;
        s.video.outHeight = s.video.height;
    }
    if (const char *refused = codecRefuses(s.video)) {
        serverLog(s.verbosity, LogWarn, "vornaRecorder(): CODEC asks for %s, but %s; recording H.264 (x264) instead\n",
                  codecName(s.video.encoding.codec), refused);
        s.video.encoding.codec = wire::Codec::H264;
    }
    std::unique_ptr<Worker> worker;
    try {
        worker = std::make_unique<Worker>(s);
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
        return nullptr;
    }
    if (!worker->start(error)) return nullptr;
    return std::unique_ptr<Pipeline>(new Pipeline(std::move(worker)));
}

const AVCodecParameters &Pipeline::videoParameters() const {
    return worker_->videoParameters();
}
SoundStreams Pipeline::soundParameters() const {
    return worker_->soundParameters();
}
const PipelineSettings &Pipeline::settings() const {
    return worker_->settings();
}
bool Pipeline::submit(const FrameRef &frame) {
    return worker_->submit(frame);
}
void Pipeline::noteDropped() {
    worker_->noteBehind();
}
void Pipeline::forceKeyframe() {
    worker_->forceKeyframe();
}
bool Pipeline::mark(int64_t atNs, const std::string &label) {
    return worker_->mark(atNs, label);
}

bool Pipeline::attach(std::shared_ptr<Sink> sink) {
    return worker_->attach(std::move(sink));
}
void Pipeline::detach(const std::shared_ptr<Sink> &sink, int64_t stopNs) {
    worker_->detach(sink, stopNs);
}
void Pipeline::catchUp(int64_t untilNs) {
    worker_->catchUp(untilNs);
}
PipelineStats Pipeline::finish(int64_t stopNs) {
    return worker_->finish(stopNs);
}

}  // namespace server
