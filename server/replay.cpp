/*
 * Keeps the last `seconds` of encoded picture and sound in memory, so that a clip can be written
 * to a new file on request, and can also feed a recording file from the same encoder. Frames go
 * through submit onto a FrameQueue; the worker in run encodes each one, hands the packets to
 * record (the file, under fileLock_) and then to keep (the ring, under ringLock_), and pumps sound
 * into one ring per track. save and stopRecording run on the caller's thread: they wait on
 * encoded_ until the worker has caught up with the last submitted frame, or for kCatchUp, and then
 * copy packets out under ringLock_. start must come first; stop closes the queue and joins the
 * worker.
 */
#include "replay.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "clock.h"
#include "frame_queue.h"
#include "log.h"
#include "muxer.h"
#include "notices.h"
#include "output.h"
#include "sound_tracks.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mivo {
namespace {

// Sound pts count samples at kSoundRate and picture pts count milliseconds; this turns
// milliseconds into samples (a rate of 48000 would give 48).
constexpr int64_t kSamplesPerMs = kSoundRate / 1000;
// How long a save waits for the frames taken before its request to come out of the encoder.
constexpr std::chrono::milliseconds kCatchUp(400);

// The deleter for unique_ptr: libavcodec's free takes the address of the pointer, not the pointer.
struct ParametersFree {
    void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); }
};

// One buffered packet. Sound entries are stored with key true. `bytes` is what the packet added to
// bytes_, so that removing it takes away exactly that amount.
struct Entry {
    PacketPtr packet;  // pts in milliseconds from startTimeNs
    bool key;
    size_t bytes;
};

// "file://" + the path, with every byte a URL may not hold as it is escaped.
std::string fileUrl(const std::string &path) {
    // Each byte outside the kept set becomes '%' and the hex digits of its high and low nibble: a
    // space (0x20) becomes "%20".
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        // The colon is kept as it is, which the time stamps in recording names contain.
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// Whether `text` is the core's time stamp in recording names, "2026-12-13-05:42:58".
bool isStamp(const std::string &text) {
    static const char pattern[] = "dddd-dd-dd-dd:dd:dd";
    // The pattern's length without its terminating zero: 19 characters.
    if (text.size() != sizeof pattern - 1) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    return true;
}

std::string nowStamp() {
    // When localtime_r fails the stamp stays empty. "%F-%T" has the same shape that isStamp
    // checks.
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%F-%T", &local);
    return stamp;
}

// A clip's name, made from the recordings' (`recording`, a path): PROGRAM-replay-DATE.EXT in its
// folder where the name was made from the program's name and the date, NAME-replay.EXT else.
// resolveOutput numbers it when the name is taken.
std::string clipPath(const std::string &recording, const std::string &program) {
    // With no slash, npos + 1 wraps to 0: the folder is empty and the whole path is the name.
    const size_t slash = recording.rfind('/');
    const std::string folder = recording.substr(0, slash + 1);
    const std::string name = recording.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A leading dot, as in ".mkv", counts as no extension at all.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // A name without an extension gets ".mivo". For example, "/v/clip.mkv" with program "game"
    // gives "/v/clip-replay.mkv", while "/v/game-" followed by a stamp and ".mkv" gives
    // "/v/game-replay-" plus the current stamp and ".mkv".
    const std::string extension = stem.size() == name.size() ? ".mivo" : name.substr(dot);
    const std::string prefix = program + "-";
    if (stem.rfind(prefix, 0) == 0 && isStamp(stem.substr(prefix.size())))
        return folder + prefix + "replay-" + nowStamp() + extension;
    return folder + stem + "-replay" + extension;
}

}  // namespace

class Replay {
public:
    explicit Replay(const ReplaySettings &settings) : settings_(settings), queue_(settings.queueCapacity) {}

    // Joins the worker before the members it uses are destroyed.
    ~Replay() { stop(); }

    bool start(std::string *error) {
        // A reference, so the globalHeader chosen below stays in settings_.video, which later
        // muxers read through fps.
        VideoConfig &config = settings_.video;
        // Clips go to files named like the recordings: their container decides the headers.
        std::string path;
        std::string unused;
        // When the URL cannot be decoded, the container falls back to Matroska and recordingPath_
        // stays empty.
        container_ = decodeFileUrl(settings_.output.c_str(), &path, &unused) ? containerForPath(path)
                                                                              : Container::Matroska;
        recordingPath_ = path;
        config.globalHeader = keepsGlobalHeader(container_);
        codec_ = VideoCodec::open(config, error);
        // The codec's parameters are kept because every clip and recording muxer is opened from
        // them, not from the codec.
        parameters_.reset(avcodec_parameters_alloc());
        if (!codec_ || !parameters_ || !codec_->describe(parameters_.get())) {
            // A cause that VideoCodec::open already gave is kept; "out of memory" fills the gap
            // only when none was given.
            if (error->empty()) *error = "out of memory";
            return false;
        }
        std::string warning;
        sound_.open(settings_.sound, settings_.startTimeNs, config.globalHeader, settings_.verbosity, &warning);
        if (!warning.empty())
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): %s, so the replay buffer of %s keeps no sound; start PulseAudio or PipeWire's "
                      "pulse server, or set AUDIO = none and MICROPHONE = none\n",
                      warning.c_str(), settings_.program.c_str());
        // One parameter set per sound track, in the order of sound_.codecs(), which matches the
        // track indices of soundRings_.
        for (const SoundCodec *codec : sound_.codecs()) {
            soundParameters_.emplace_back(avcodec_parameters_alloc());
            if (!soundParameters_.back() || !codec->describe(soundParameters_.back().get())) {
                *error = "out of memory";
                return false;
            }
        }
        // Sized before the worker starts, because the worker indexes these rings by track.
        soundRings_.resize(sound_.count());
        // Started last, once everything that run reads has been set up.
        worker_ = std::thread([this] { run(); });
        pthread_setname_np(worker_.native_handle(), "vorna-replay");
        return true;
    }

    // A frame refused by a full queue is released here. No drop is counted.
    bool submit(const FrameRef &frame) {
        if (!queue_.tryPush(frame)) {
            releaseFrame(frame);
            return false;
        }
        // Stored after the push, so that a save waiting for this capture time only waits for a
        // frame that is already queued; the release pairs with the acquire in save and
        // stopRecording.
        submittedNs_.store(frame.captureTimeNs, std::memory_order_release);
        return true;
    }

    void stop() {
        // Makes a second call do nothing, as the destructor's call after stopReplay.
        if (!worker_.joinable()) return;
        queue_.close();
        worker_.join();
    }

    double heldSeconds() {
        std::lock_guard<std::mutex> hold(ringLock_);
        if (ring_.empty()) return 0;
        // The last picture lasts one frame: with frames at 0 and 9000 ms at 30 fps this gives
        // (9000 + 33 - 0) / 1000 = 9.033 s.
        return double(ring_.back().packet->pts + frameMs() - ring_.front().packet->pts) / 1000.0;
    }

    uint64_t heldBytes() {
        std::lock_guard<std::mutex> hold(ringLock_);
        return bytes_;
    }

    SavedClip save(double lastSeconds, int64_t requestNs) {
        const int64_t requestMs = (requestNs - settings_.startTimeNs) / 1000000;
        // Zero, a negative value or anything not below the buffer's length asks for the whole
        // buffer.
        const double want = lastSeconds > 0 && lastSeconds < settings_.seconds ? lastSeconds : settings_.seconds;
        std::vector<PacketPtr> clip;
        std::vector<std::pair<size_t, PacketPtr>> sound;
        {
            // The frames taken before the request are waited for, a moment at most.
            const int64_t taken = submittedNs_.load(std::memory_order_acquire);
            std::unique_lock<std::mutex> hold(ringLock_);
            // When the wait times out, the save goes ahead with whatever has been encoded by then.
            encoded_.wait_for(hold, kCatchUp, [&] { return encodedNs_ >= taken || stopped_; });
            size_t first = 0;
            // The clip starts at the last keyframe at or before `from`, or at index 0 when there
            // is none. With 10 s wanted at 60000 ms, `from` is 50000; keyframes at 48000 and 51000
            // start the clip at 48000, so a clip can run longer than asked.
            const int64_t from = requestMs - int64_t(want * 1000.0);
            for (size_t i = 0; i < ring_.size() && ring_[i].packet->pts <= from; ++i)
                if (ring_[i].key) first = i;
            // Packets of frames encoded after the request are left out.
            for (size_t i = first; i < ring_.size() && ring_[i].packet->pts <= requestMs; ++i) {
                // The ring keeps its own packets. The lock stops the worker from evicting them
                // during the copy.
                PacketPtr copy(av_packet_clone(ring_[i].packet.get()));
                if (!copy) return failed("out of memory");
                clip.push_back(std::move(copy));
            }
            if (clip.empty()) return failed("the buffer holds no picture yet");
            // Sound from the clip's first frame on, by capture time: each track keeps its place
            // against the picture, however late its first packet comes.
            const int64_t soundFrom = clip.front()->pts * kSamplesPerMs, soundTo = requestMs * kSamplesPerMs;
            for (size_t track = 0; track < soundRings_.size(); ++track)
                for (const Entry &e : soundRings_[track]) {
                    if (e.packet->pts < soundFrom || e.packet->pts >= soundTo) continue;
                    PacketPtr copy(av_packet_clone(e.packet.get()));
                    if (!copy) return failed("out of memory");
                    sound.push_back({track, std::move(copy)});
                }
        }

        OutputTarget target;
        std::string error;
        if (!resolveOutput(fileUrl(clipPath(recordingPath_, settings_.program)).c_str(), &target, &error)) {
            // resolveOutput's line names the call that records; a save is not one.
            const size_t after = error.find("(): ");
            if (after != std::string::npos) error.erase(0, after + 4);
            while (!error.empty() && error.back() == '\n') error.pop_back();
            return failed(error);
        }
        // Merges the tracks by pts. The stable sort keeps each track's own order where pts are
        // equal.
        std::stable_sort(sound.begin(), sound.end(), [](const auto &a, const auto &b) { return a.second->pts < b.second->pts; });
        const int64_t zero = clip.front()->pts;
        // The clip lasts at least until 1 ms after its last picture. With a request at 60000, a
        // last pts of 59990 and zero at 48000, it lasts 12000 ms.
        const int64_t endMs = std::max(requestMs, clip.back()->pts + 1) - zero;
        std::unique_ptr<Muxer> muxer = Muxer::open(target.releaseFd(), target.path, target.container,
                                                   settings_.video.fps, *parameters_, soundParameters(), &error);
        bool ok = muxer != nullptr;
        // In time order across the tracks, as a recording's muxer gets them.
        size_t next = 0;
        for (PacketPtr &p : clip) {
            // Sound earlier than this picture is written before it, to keep the file in time
            // order.
            for (; ok && next < sound.size() && sound[next].second->pts < p->pts * kSamplesPerMs; ++next)
                ok = writeSound(*muxer, sound[next].first, std::move(sound[next].second), zero);
            if (!ok) break;
            p->pts -= zero;
            p->dts -= zero;
            ok = muxer->write(std::move(p));
        }
        // The sound after the last picture.
        for (; ok && next < sound.size(); ++next) ok = writeSound(*muxer, sound[next].first, std::move(sound[next].second), zero);
        if (ok) ok = muxer->finish(endMs);
        // On any failure the partial file is removed. When the muxer never opened, `error` already
        // holds Muxer::open's cause.
        if (!ok) {
            if (muxer) error = muxer->error();
            unlink(target.path.c_str());
            return failed("cannot write " + target.path + ": " + error);
        }
        SavedClip saved;
        saved.ok = true;
        saved.path = target.path;
        saved.seconds = double(endMs) / 1000.0;
        serverLog(settings_.verbosity, LogInfo, "Vorna saved the last %.1f s to %s\n", saved.seconds, saved.path.c_str());
        notices(settings_.notify).tell(notice::clipSaved(saved.path, saved.seconds), settings_.verbosity);
        return saved;
    }

    bool startRecording(OutputTarget &target, std::function<void(const std::string &)> onFailure, std::string *error) {
        const std::string path = target.path;
        // Opened outside fileLock_, so that creating the file never holds up the worker's record.
        std::unique_ptr<Muxer> muxer = Muxer::open(target.releaseFd(), path, target.container, settings_.video.fps,
                                                   *parameters_, soundParameters(), error);
        if (!muxer) return false;
        std::lock_guard<std::mutex> hold(fileLock_);
        file_ = std::move(muxer);
        filePath_ = path;
        fileFailure_ = std::move(onFailure);
        fileStarted_ = false;
        // The worker's next frame becomes a keyframe, so the file can start soon; until one
        // arrives, record skips packets.
        forceKey_.store(true, std::memory_order_release);
        return true;
    }

    RecorderStats stopRecording(int64_t stopNs) {
        {
            // The frames taken before the stop are waited for, a moment at most.
            const int64_t taken = submittedNs_.load(std::memory_order_acquire);
            std::unique_lock<std::mutex> hold(ringLock_);
            encoded_.wait_for(hold, kCatchUp, [&] { return encodedNs_ >= taken || stopped_; });
        }
        std::unique_ptr<Muxer> file;
        RecorderStats stats;
        int64_t zero;
        bool started;
        {
            std::lock_guard<std::mutex> hold(fileLock_);
            // Taking the muxer out under the lock stops record and pumpSound from writing to it;
            // it is finished below without the lock.
            file = std::move(file_);
            stats.path = filePath_;
            stats.failed = fileFailed_;
            zero = fileZeroMs_;
            started = fileStarted_;
            // Cleared so that the next recording starts without the flag.
            fileFailed_ = false;
        }
        // There is no muxer after a write error reset it, or when no recording was started: the
        // stats carry only the path and the failed flag.
        if (!file) return stats;
        // No keyframe ever reached the file, so nothing in it can be played; the file is deleted.
        if (!started) {
            file.reset();
            unlink(stats.path.c_str());
            stats.discarded = true;
            return stats;
        }
        // The stop time on the file's clock, whose zero is its first keyframe. finish gets at
        // least the time the file already reaches.
        const int64_t stopMs = (stopNs - settings_.startTimeNs) / 1000000 - zero;
        if (!file->finish(std::max<int64_t>(stopMs, file->endMs()))) {
            const std::string line = "mivoClientDestroy(): recording to " + stats.path + " failed: " + file->error() +
                                     "; the file keeps what was written before\n";
            serverLog(settings_.verbosity, LogError, "%s", line.c_str());
            notices(settings_.notify).tell(notice::recordingFailed(line), settings_.verbosity);
            stats.failed = true;
        }
        stats.framesWritten = file->framesWritten();
        stats.durationSeconds = double(file->endMs()) / 1000.0;
        return stats;
    }

private:
    // Raw pointers for Muxer::open, in track order.
    std::vector<const AVCodecParameters *> soundParameters() const {
        std::vector<const AVCodecParameters *> out;
        for (const auto &p : soundParameters_) out.push_back(p.get());
        return out;
    }

    // A sound packet of the ring (pts in samples from time zero) into a file whose time zero is
    // `zeroMs` on the ring's clock.
    static bool writeSound(Muxer &muxer, size_t track, PacketPtr packet, int64_t zeroMs) {
        // The file's zero, converted from milliseconds into samples.
        packet->pts -= zeroMs * kSamplesPerMs;
        packet->dts -= zeroMs * kSamplesPerMs;
        return muxer.writeSound(track, std::move(packet));
    }

    // On the worker: the sound up to `untilNs` encoded into the ring, and into the recording's
    // file once its picture has begun.
    void pumpSound(int64_t untilNs) {
        // After one pump failure, no more sound is kept for the rest of the buffer's life.
        if (!sound_.count() || soundBroken_) return;
        std::string cause;
        const auto keep = [this](size_t track, PacketPtr packet) {
            {
                std::lock_guard<std::mutex> hold(fileLock_);
                // Sound goes to the file only once its picture has begun, and only from its zero
                // on. When the clone fails, the packet is missing from the file only.
                if (file_ && fileStarted_ && packet->pts >= fileZeroMs_ * kSamplesPerMs) {
                    PacketPtr copy(av_packet_clone(packet.get()));
                    if (copy) writeSound(*file_, track, std::move(copy), fileZeroMs_);
                }
            }
            // fileLock_ is released by the scope above before ringLock_ is taken, so this path
            // never holds both locks together.
            std::lock_guard<std::mutex> hold(ringLock_);
            keepSound(track, std::move(packet));
            return true;
        };
        if (sound_.pump(untilNs, false, keep, &cause)) return;
        soundBroken_ = true;
        serverLog(settings_.verbosity, LogError, "vornaRecorder(): the replay buffer of %s keeps no more sound: %s\n",
                  settings_.program.c_str(), cause.c_str());
    }

    // Under ringLock_. A track whose picture has stopped still keeps no more than the buffer's
    // length and a second.
    void keepSound(size_t track, PacketPtr packet) {
        std::deque<Entry> &ring = soundRings_[track];
        const size_t bytes = size_t(packet->size) + sizeof(AVPacket);
        bytes_ += bytes;
        ring.push_back(Entry{std::move(packet), true, bytes});
        // The limit is the newest pts minus the buffer's length plus a second, in samples: 31 s
        // worth for a 30 s buffer. dropFront trims sound to the picture, and this bound still
        // holds when no picture comes.
        const int64_t oldest = ring.back().packet->pts - (int64_t(settings_.seconds) + 1) * 1000 * kSamplesPerMs;
        while (!ring.empty() && ring.front().packet->pts < oldest) {
            bytes_ -= ring.front().bytes;
            ring.pop_front();
        }
    }

    // On the worker: the packets of one frame into the recording's file, when there is one. It
    // starts at its first keyframe, at time 0.
    void record(const Packets &packets) {
        // Held for the whole frame, so stopRecording cannot take the muxer away in the middle of
        // it.
        std::lock_guard<std::mutex> hold(fileLock_);
        if (!file_) return;
        for (const PacketPtr &p : packets) {
            if (!fileStarted_ && !(p->flags & AV_PKT_FLAG_KEY)) continue;
            if (!fileStarted_) {
                fileStarted_ = true;
                // The file's time zero is this keyframe's pts on the ring's clock.
                fileZeroMs_ = p->pts;
                lastFlush_ = std::chrono::steady_clock::now();
            }
            PacketPtr copy(av_packet_clone(p.get()));
            bool ok = copy != nullptr;
            if (ok) {
                copy->pts -= fileZeroMs_;
                copy->dts -= fileZeroMs_;
                ok = file_->write(std::move(copy));
            }
            // The file is flushed after a successful write, and at most once every 500 ms of wall
            // time.
            if (ok && std::chrono::steady_clock::now() - lastFlush_ >= std::chrono::milliseconds(500)) {
                lastFlush_ = std::chrono::steady_clock::now();
                ok = file_->flushToDisk();
            }
            if (!ok) {
                // A null copy means the clone failed, so the cause is memory, not the muxer.
                const std::string line = "mivoClientCapture(): recording to " + printable(filePath_) + " failed: " +
                                         (copy ? file_->error() : std::string("out of memory")) + "; " +
                                         whatIsKept(file_->fileRemoved()) + "\n";
                serverLog(settings_.verbosity, LogError, "%s", line.c_str());
                // With the muxer gone, later frames skip the file, and stopRecording reports
                // fileFailed_.
                file_.reset();
                fileFailed_ = true;
                if (fileFailure_) fileFailure_(line);
                return;
            }
        }
    }

    // Truncated, and at least 1: 60 fps gives 16 ms.
    int64_t frameMs() const { return std::max<int64_t>(1, int64_t(1000.0 / settings_.video.fps)); }

    // Builds the message, logs it, raises a notice and returns a clip that carries the error.
    SavedClip failed(const std::string &why) {
        SavedClip clip;
        clip.error = "vornaRecorder(): couldn't save the replay buffer of " + settings_.program + ": " + why +
                     "; the buffer is kept for the next try";
        serverLog(settings_.verbosity, LogError, "%s\n", clip.error.c_str());
        notices(settings_.notify).tell(notice::saveFailed(clip.error), settings_.verbosity);
        return clip;
    }

    void run() {
        sched_param param{};
        // SCHED_BATCH: a worker that wakes for a frame does not preempt the program's running
        // threads.
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
        FrameRef frame;
        int64_t lastPts = -1;
        bool broken = false;
        Packets packets;
        // The one-second timeout lets sound be pumped even while no frames arrive.
        while (queue_.pop(&frame, std::chrono::steady_clock::now() + std::chrono::seconds(1)) !=
               FrameQueue::Pop::Closed) {
            pumpSound(monotonicNs() - kSoundLagNs);
            if (!frame.pixels) continue;
            // The first frame is pts 0. Later pts rise strictly: two frames whose capture times
            // give the same 40 ms get 40 and 41.
            int64_t pts = lastPts < 0 ? 0 : (frame.captureTimeNs - settings_.startTimeNs) / 1000000;
            pts = std::max(pts, lastPts + 1);
            lastPts = pts;
            packets.clear();
            // The exchange clears the request, so each startRecording forces one keyframe.
            if (forceKey_.exchange(false, std::memory_order_acq_rel)) codec_->forceKeyframe();
            // After the first encoder error nothing more is encoded; frames are still released,
            // and `packets` stays empty.
            const bool ok = !broken && codec_->encode(frame, pts, &packets);
            // Read before the release, since the frame's memory goes back to its owner.
            const int64_t captured = frame.captureTimeNs;
            releaseFrame(frame);
            // Cleared so that the pixels check above only passes for a frame that a pop delivers.
            frame = FrameRef{};
            if (!ok && !broken) {
                broken = true;
                serverLog(settings_.verbosity, LogError,
                          "vornaRecorder(): the replay buffer of %s stopped filling: %s; what it holds can still be saved\n",
                          settings_.program.c_str(), codec_->error().c_str());
            }
            // The file gets clones first, because keep then takes ownership of the packets.
            record(packets);
            std::lock_guard<std::mutex> hold(ringLock_);
            for (PacketPtr &p : packets) keep(std::move(p));
            // Marks progress for the waits in save and stopRecording.
            encodedNs_ = captured;
            encoded_.notify_all();
        }
        sound_.stopCapture();
        std::lock_guard<std::mutex> hold(ringLock_);
        // Wakes any waiter at once, instead of letting it sit out kCatchUp.
        stopped_ = true;
        encoded_.notify_all();
    }

    // Under ringLock_: the packet goes in, and what lies before the keyframe that starts the
    // last `seconds` goes out, as does the oldest stretch while the ring is over its ceiling.
    void keep(PacketPtr packet) {
        const size_t bytes = size_t(packet->size) + sizeof(AVPacket);
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        bytes_ += bytes;
        ring_.push_back(Entry{std::move(packet), key, bytes});
        // `from` is the newest pts minus the buffer's length.
        const int64_t from = ring_.back().packet->pts - int64_t(settings_.seconds) * 1000;
        size_t keep = 0;
        // Starting at 1, `keep` becomes the last keyframe at or before `from`, so the ring still
        // holds at least `seconds` and starts on a keyframe. With 30 s, a newest pts of 100000 and
        // keyframes at 68000 and 72000, everything before 68000 goes.
        for (size_t i = 1; i < ring_.size() && ring_[i].packet->pts <= from; ++i)
            if (ring_[i].key) keep = i;
        dropFront(keep);
        if (bytes_ > settings_.ceilingBytes) {
            // The warning is logged once for each Replay.
            if (!ceilingSaid_)
                serverLog(settings_.verbosity, LogWarn,
                          "vornaRecorder(): the replay buffer of %s reached its ceiling of %llu MiB before %u s; "
                          "it keeps less, the oldest first out; lower FPS or SCALE the picture down\n",
                          settings_.program.c_str(), (unsigned long long)(settings_.ceilingBytes >> 20),
                          settings_.seconds);
            ceilingSaid_ = true;
            // Whole stretches from one keyframe to the next go. The loop stops at one picture
            // left, or when no later keyframe exists, so the ring can stay above its ceiling.
            while (bytes_ > settings_.ceilingBytes && ring_.size() > 1) {
                size_t next = 1;
                while (next < ring_.size() && !ring_[next].key) ++next;
                if (next == ring_.size()) break;
                dropFront(next);
            }
        }
    }

    // The oldest `count` pictures go, and the sound from before the first one left.
    void dropFront(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            bytes_ -= ring_.front().bytes;
            ring_.pop_front();
        }
        if (ring_.empty()) return;
        // The first picture left, converted to samples: older sound in every track goes with the
        // pictures.
        const int64_t from = ring_.front().packet->pts * kSamplesPerMs;
        for (std::deque<Entry> &sound : soundRings_)
            while (!sound.empty() && sound.front().packet->pts < from) {
                bytes_ -= sound.front().bytes;
                sound.pop_front();
            }
    }

    ReplaySettings settings_;
    Container container_ = Container::Matroska;
    std::string recordingPath_;
    std::unique_ptr<VideoCodec> codec_;  // the worker's
    std::unique_ptr<AVCodecParameters, ParametersFree> parameters_;
    FrameQueue queue_;
    std::thread worker_;
    // The capture time of the last frame queued, written by submit.
    std::atomic<int64_t> submittedNs_{0};
    std::mutex ringLock_;
    std::condition_variable encoded_;
    std::deque<Entry> ring_;
    // The bytes of the picture ring and all the sound rings together, under ringLock_.
    uint64_t bytes_ = 0;
    // Under ringLock_: the capture time of the last frame encoded.
    int64_t encodedNs_ = 0;
    bool stopped_ = false;
    bool ceilingSaid_ = false;
    // Set by startRecording on the caller's thread and consumed by the worker.
    std::atomic<bool> forceKey_{false};
    SoundTracks sound_;  // the worker's
    std::vector<std::unique_ptr<AVCodecParameters, ParametersFree>> soundParameters_;
    std::vector<std::deque<Entry>> soundRings_;  // under ringLock_, one a track
    bool soundBroken_ = false;
    // The recording that rides on the buffer, between its start and stop.
    std::mutex fileLock_;
    std::unique_ptr<Muxer> file_;
    std::string filePath_;
    std::function<void(const std::string &)> fileFailure_;
    bool fileStarted_ = false;
    bool fileFailed_ = false;
    // The ring-clock pts of the file's first keyframe; sound is shifted by it in samples.
    int64_t fileZeroMs_ = 0;
    std::chrono::steady_clock::time_point lastFlush_{};
};

std::shared_ptr<Replay> startReplay(const ReplaySettings &settings, std::string *error) {
    // When start fails, the shared_ptr's release runs stop, which does nothing when no worker was
    // started.
    auto replay = std::make_shared<Replay>(settings);
    std::string cause;
    if (!replay->start(&cause)) {
        *error = "mivoClientCreate(): cannot keep a replay buffer: " + cause + "\n";
        return nullptr;
    }
    return replay;
}

bool submitToReplay(Replay &replay, const FrameRef &frame) { return replay.submit(frame); }

SavedClip saveReplay(Replay &replay, double lastSeconds, int64_t requestNs) {
    return replay.save(lastSeconds, requestNs);
}

double replayHeldSeconds(Replay &replay) { return replay.heldSeconds(); }

uint64_t replayHeldBytes(Replay &replay) { return replay.heldBytes(); }

void stopReplay(Replay &replay) { replay.stop(); }

bool startReplayRecording(Replay &replay, OutputTarget &target, std::function<void(const std::string &)> onFailure,
                          std::string *error) {
    return replay.startRecording(target, std::move(onFailure), error);
}

RecorderStats stopReplayRecording(Replay &replay, int64_t stopNs) { return replay.stopRecording(stopNs); }

}  // namespace mivo
