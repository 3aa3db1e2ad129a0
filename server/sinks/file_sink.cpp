#include "sinks/file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "sound/sound_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

// A frame held back this long for the next one to tell its duration belongs to a program that
// stopped drawing: it is written at once, so that it is in the file within a second.
constexpr std::chrono::milliseconds kStallPatience(450);
constexpr int64_t kSamplesPerMs = kSoundRate / 1000;
constexpr const char *kRemoved = "the file was removed while recording";
// The calls the user sees behind a failure: frames go in through mivoClientCapture, the file is
// finished by mivoClientDestroy.
constexpr const char *kWhileRecording = "mivoClientCapture";
constexpr const char *kAtTheEnd = "mivoClientDestroy";

}  // namespace

std::shared_ptr<FileSink> FileSink::open(OutputTarget &target, const AVCodecParameters &video,
                                         const SoundStreams &sound, const FileSinkSettings &settings,
                                         std::string *error) {
    // Taken before the file may be closed, to give back the name only while it is still ours.
    struct stat file {};
    const bool known = target.fd >= 0 && fstat(target.fd, &file) == 0;
    const std::string path = target.path;
    std::unique_ptr<Muxer> muxer;
    try {
        muxer = Muxer::open(target.releaseFd(), path, target.container, settings.fps, settings.constantRate, video,
                            sound, error);
        if (muxer) return std::shared_ptr<FileSink>(new FileSink(std::move(muxer), path, settings));
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
    }
    if (known) releaseOutput(path, file.st_dev, file.st_ino);
    return nullptr;
}

FileSink::FileSink(std::unique_ptr<Muxer> muxer, const std::string &path, const FileSinkSettings &settings)
    : muxer_(std::move(muxer)), settings_(settings) {
    stats_.path = path;
    if (settings_.zeroMs >= 0) zeroMs_ = settings_.zeroMs;
}

int64_t FileSink::fileMs(int64_t ns) const {
    return std::max<int64_t>(0, (ns - settings_.timeZeroNs) / 1000000 - zeroMs_);
}

void FileSink::video(const AVPacket &packet) {
    if (!muxer_) return;
    if (!started_) {
        if (!(packet.flags & AV_PKT_FLAG_KEY)) return;
        started_ = true;
        if (settings_.zeroMs < 0) zeroMs_ = packet.pts;
    }
    PacketPtr copy = sharePacket(packet);
    if (!copy) return fail("out of memory", kWhileRecording);
    copy->pts -= zeroMs_;
    copy->dts -= zeroMs_;
    if (!muxer_->write(std::move(copy))) return fail(muxer_->error(), kWhileRecording);
    // The first frame goes to disk as soon as it is written: a file that fails early (a small
    // size limit, a disk nearly full) keeps at least that, whole.
    if (!firstFlushed_ && muxer_->framesWritten() > 0) {
        firstFlushed_ = true;
        if (!muxer_->flushToDisk()) fail(muxer_->error(), kWhileRecording);
    }
}

void FileSink::sound(size_t track, const AVPacket &packet) {
    if (!muxer_) return;
    // A file that starts with the pipeline takes every packet: the encoder's first one begins
    // before time zero by its delay, which the file's header tells players to skip. One that
    // starts later begins at its first frame.
    if (settings_.zeroMs < 0 && (!started_ || packet.pts < zeroMs_ * kSamplesPerMs)) return;
    PacketPtr copy = sharePacket(packet);
    if (!copy) return fail("out of memory", kWhileRecording);
    copy->pts -= zeroMs_ * kSamplesPerMs;
    copy->dts -= zeroMs_ * kSamplesPerMs;
    if (!muxer_->writeSound(track, std::move(copy))) fail(muxer_->error(), kWhileRecording);
}

void FileSink::tick(int64_t nowNs) {
    if (!muxer_) return;
    if (muxer_->fileRemoved()) return fail(kRemoved, kWhileRecording);
    if (!started_) return;
    if (!muxer_->writeStalled(fileMs(nowNs), kStallPatience) || !muxer_->flushToDisk())
        fail(muxer_->error(), kWhileRecording);
}

int64_t FileSink::lastPictureAgainAt(int64_t stopNs) const {
    if (!muxer_ || !started_ || !muxer_->wroteAhead() || fileMs(stopNs) <= muxer_->endMs()) return -1;
    return zeroMs_ + muxer_->endMs();
}

// A recording whose sound encoder failed ends too: a file silent from the middle on would pass
// for a whole one.
void FileSink::broken(const std::string &cause, bool /*soundOnly*/) {
    fail(cause, kWhileRecording);
}

void FileSink::finish(int64_t stopNs) {
    if (!muxer_) return;
    bool chaptersKept = false;
    if (started_ && !muxer_->finish(std::max(fileMs(stopNs), muxer_->endMs()), chapters_, &chaptersKept))
        return fail(muxer_->error(), kAtTheEnd);
    if (muxer_->fileRemoved()) return fail(kRemoved, kAtTheEnd);
    stats_.framesWritten = muxer_->framesWritten();
    stats_.durationSeconds = double(muxer_->endMs()) / 1000.0;
    // A video without a single frame is no video: players and readers refuse the bare header,
    // so the file is not left behind (F8 pressed twice before a frame was read).
    if (stats_.framesWritten == 0) stats_.discarded = muxer_->removeFile();
    // The file holds its chapters now, and needs no sidecar; one that cannot hold them keeps it,
    // with the file's end.
    if (!chapters_.empty()) {
        if (chaptersKept || stats_.discarded)
            unlink(sidecarPath(stats_.path).c_str());
        else
            writeSidecar(muxer_->endMs());
    }
    muxer_.reset();
}

void FileSink::mark(int64_t ms, const std::string &label) {
    if (!muxer_) return;
    // A file that waits for its first keyframe begins after the mark.
    const int64_t at = started_ || settings_.zeroMs >= 0 ? std::max<int64_t>(0, ms - zeroMs_) : 0;
    chapters_.push_back({at, chapterTitle(label, chapters_.size() + 1)});
    if (!settings_.sidecar) return;
    writeSidecar(std::max(at, muxer_->endMs()));
    serverLog(settings_.verbosity, LogInfo, "Vorna marked %.2f s of %s: %s\n", double(at) / 1000.0,
              printable(stats_.path).c_str(), printable(chapters_.back().title).c_str());
}

// The chapters so far beside the file, for a server that is killed before the trailer.
void FileSink::writeSidecar(int64_t endMs) {
    const std::string why = replaceFile(sidecarPath(stats_.path), chapterMetadata(chapters_, endMs));
    if (why.empty() || sidecarSaid_) return;
    sidecarSaid_ = true;
    serverLog(settings_.verbosity, LogWarn,
              "vornaRecorder(): the chapter marks of %s can't be kept beside it (%s); the file gets them when it "
              "is finished\n",
              printable(stats_.path).c_str(), printable(why).c_str());
}

// Ends the file after an error: one message, the muxer and its file closed at once, and every
// later packet refused.
void FileSink::fail(const std::string &cause, const char *who) {
    if (!muxer_) return;
    const bool removed = cause == kRemoved || muxer_->fileRemoved();
    const std::string line = std::string(who) + "(): recording to " + printable(stats_.path) + " failed: " + cause +
                             "; " + whatIsKept(removed) + "\n";
    if (!removed) muxer_->cutToLastFlush();
    stats_.framesWritten = muxer_->framesWritten();
    stats_.durationSeconds = double(muxer_->endMs()) / 1000.0;
    stats_.failed = true;
    stats_.error = cause;
    if (settings_.removeOnFailure) muxer_->removeFile();
    muxer_.reset();
    failed_.store(true, std::memory_order_release);
    if (settings_.logFailure) serverLog(settings_.verbosity, LogError, "%s", line.c_str());
    if (settings_.onFailure) settings_.onFailure(line);
}

}  // namespace server
