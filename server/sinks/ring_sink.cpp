#include "sinks/ring_sink.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>

#include "base/url.h"
#include "sinks/file_sink.h"
#include "sinks/ring_disk.h"
#include "notices/notices.h"
#include "notices/on_save.h"
#include "sound/sound_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace server {
namespace {

constexpr int64_t kSamplesPerMs = kSoundRate / 1000;

// Whether `text` is the core's time stamp in recording names, "2026-12-13-05:42:58".
bool isStamp(const std::string &text) {
    static const char pattern[] = "dddd-dd-dd-dd:dd:dd";
    if (text.size() != sizeof pattern - 1) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    return true;
}

// "256 KiB": the largest unit that gives a whole number.
std::string sizeText(uint64_t bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    for (; unit + 1 < sizeof units / sizeof *units && bytes >= 1024 && bytes % 1024 == 0; ++unit) bytes /= 1024;
    return std::to_string(bytes) + " " + units[unit];
}

bool isNoRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string nowStamp() {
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
    const size_t slash = recording.rfind('/');
    const std::string folder = recording.substr(0, slash + 1);
    const std::string name = recording.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? ".mivo" : name.substr(dot);
    const std::string prefix = program + "-";
    if (stem.rfind(prefix, 0) == 0 && isStamp(stem.substr(prefix.size())))
        return folder + prefix + "replay-" + nowStamp() + extension;
    return folder + stem + "-replay" + extension;
}

}  // namespace

RingSink::RingSink(const RingSettings &settings) : settings_(settings), soundRings_(settings.soundTracks) {
    // Clips go to files named like the recordings: their container decides the headers.
    std::string path;
    Error unused;
    container_ = decodeFileUrl(settings_.output.c_str(), &path, &unused) ? containerForPath(path) : Container::Matroska;
    recordingPath_ = path;
    if (!settings_.diskFolder.empty()) {
        std::string why;
        disk_ = RingDisk::open(settings_.diskFolder, &why, settings_.diskWriter);
        if (!disk_)
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): the replay buffer of %s stays in memory, as REPLAY_STORAGE = disk cannot "
                      "be kept: %s\n",
                      settings_.program.c_str(), why.c_str());
    }
}

RingSink::~RingSink() = default;

struct RingSink::Piece {
    size_t track;  // kVideo for the picture
    Entry index;   // on disk: where to read it
    PacketPtr packet;
};

namespace {
constexpr size_t kVideo = size_t(-1);
}

// Under lock_: the packet's bytes go to memory or to the disk, and its index to *entry. When the
// disk has no room the oldest part of the buffer goes, one keyframe interval at a time, until it
// fits. 0, or the errno that kept it out.
int RingSink::store(const AVPacket &packet, bool picture, Entry *entry) {
    entry->pts = packet.pts;
    entry->dts = packet.dts;
    entry->duration = packet.duration;
    entry->flags = packet.flags;
    entry->size = packet.size;
    entry->key = packet.flags & AV_PKT_FLAG_KEY;
    if (!disk_) {
        entry->packet = sharePacket(packet);
        entry->bytes = size_t(packet.size) + sizeof(AVPacket);
        return entry->packet ? 0 : ENOMEM;
    }
    entry->bytes = size_t(packet.size);
    for (;;) {
        const int error = disk_->append(packet.data, size_t(packet.size), &entry->offset);
        if (error == 0) return 0;
        if (!isNoRoom(error)) {
            serverLog(settings_.verbosity, LogDebug, "vornaRecorder(): the replay buffer of %s lost a packet: %s\n",
                      settings_.program.c_str(), strerror(error));
            return error;
        }
        bool &said = error == EFBIG ? limitSaid_ : fullSaid_;
        if (!said) {
            said = true;
            const std::string why = noRoom(error);
            if (error == EFBIG)
                serverLog(settings_.verbosity, LogWarn,
                          "vornaRecorder(): %s: the replay buffer of %s keeps what fits under it, the oldest part "
                          "going first, and may keep less than %u s\n",
                          why.c_str(), settings_.program.c_str(), settings_.seconds);
            else
                serverLog(settings_.verbosity, LogWarn,
                          "vornaRecorder(): %s: the replay buffer of %s drops its oldest part and keeps less than %u "
                          "s until there is room\n",
                          why.c_str(), settings_.program.c_str(), settings_.seconds);
        }
        if (!dropOldest(picture && entry->key)) return error;
    }
}

// Why the disk takes no more, as the WARN and a save's answer say it.
std::string RingSink::noRoom(int error) const {
    const std::string folder = printable(settings_.diskFolder);
    if (error == EDQUOT) return "the disk quota under " + folder + " is used up";
    if (error != EFBIG) return "the disk under " + folder + " is full";
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return "the largest file the file system under " + folder + " takes is reached";
    return "the file size limit of " + sizeText(limit.rlim_cur) + " (ulimit -f) is reached in " + folder;
}

// Under lock_, when the disk has no room: the oldest keyframe interval goes. The newest goes only
// for a keyframe, which begins the next one; anything else would be lost with what it follows.
// False when nothing could go.
bool RingSink::dropOldest(bool forKeyframe) {
    bool dropped = false;
    if (!ring_.empty()) {
        size_t next = 1;
        while (next < ring_.size() && !ring_[next].key) ++next;
        if (next == ring_.size() && !forKeyframe) return false;
        dropFront(next);
        dropped = true;
    }
    if (ring_.empty())
        for (std::deque<Entry> &sound : soundRings_) {
            dropped = dropped || !sound.empty();
            for (const Entry &e : sound) bytes_ -= e.bytes;
            sound.clear();
        }
    releaseDisk(true);
    return dropped;
}

// Under lock_: the disk gives back what lies before every packet still held or being saved.
void RingSink::releaseDisk(bool tight) {
    if (!disk_) return;
    uint64_t oldest = UINT64_MAX;
    if (!ring_.empty()) oldest = ring_.front().offset;
    for (const std::deque<Entry> &sound : soundRings_)
        if (!sound.empty()) oldest = std::min(oldest, sound.front().offset);
    if (!pinned_.empty()) oldest = std::min(oldest, *pinned_.begin());
    if (oldest == UINT64_MAX)
        disk_->restart();
    else
        disk_->release(oldest, tight);
}

// A piece of a clip with its bytes: shared from memory, or read from the disk.
PacketPtr RingSink::load(Piece &piece) {
    if (piece.packet) return std::move(piece.packet);
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), piece.index.size) < 0) return nullptr;
    if (!disk_->read(piece.index.offset, packet->data, size_t(piece.index.size))) return nullptr;
    packet->pts = piece.index.pts;
    packet->dts = piece.index.dts;
    packet->duration = piece.index.duration;
    packet->flags = piece.index.flags;
    return packet;
}

int64_t RingSink::frameMs() const {
    return std::max<int64_t>(1, int64_t(1000.0 / settings_.fps));
}

void RingSink::video(const AVPacket &packet) {
    std::lock_guard<std::mutex> hold(lock_);
    // A picture that cannot be kept makes every one after it useless until the next keyframe.
    if (!(packet.flags & AV_PKT_FLAG_KEY) && (waitKey_ || ring_.empty())) {
        waitKey_ = true;
        return;
    }
    Entry entry;
    const int error = store(packet, true, &entry);
    if (error != 0) {
        waitKey_ = true;
        if (ring_.empty() && isNoRoom(error)) droppedFor_ = noRoom(error);
        return;
    }
    waitKey_ = false;
    droppedFor_.clear();
    keep(std::move(entry));
}

// A track whose picture has stopped still keeps no more than the buffer's length and a second.
void RingSink::sound(size_t track, const AVPacket &packet) {
    std::lock_guard<std::mutex> hold(lock_);
    Entry entry;
    if (store(packet, false, &entry) != 0) return;
    std::deque<Entry> &ring = soundRings_[track];
    bytes_ += entry.bytes;
    ring.push_back(std::move(entry));
    const int64_t oldest = ring.back().pts - (int64_t(settings_.seconds) + 1) * 1000 * kSamplesPerMs;
    while (!ring.empty() && ring.front().pts < oldest) {
        bytes_ -= ring.front().bytes;
        ring.pop_front();
    }
    releaseDisk();
}

void RingSink::broken(const std::string &cause, bool soundOnly) {
    if (soundOnly ? soundBroken_ : videoBroken_) return;
    (soundOnly ? soundBroken_ : videoBroken_) = true;
    if (soundOnly)
        serverLog(settings_.verbosity, LogError, "vornaRecorder(): the replay buffer of %s keeps no more sound: %s\n",
                  settings_.program.c_str(), cause.c_str());
    else
        serverLog(settings_.verbosity, LogError,
                  "vornaRecorder(): the replay buffer of %s stopped filling: %s; what it holds can still be saved\n",
                  settings_.program.c_str(), cause.c_str());
}

void RingSink::mark(int64_t ms, const std::string &label) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        marks_.add({ms, label});
    }
    serverLog(settings_.verbosity, LogInfo, "Vorna marked the replay buffer of %s at %.2f s\n",
              settings_.program.c_str(), double(ms) / 1000.0);
}

double RingSink::heldSeconds() {
    std::lock_guard<std::mutex> hold(lock_);
    if (ring_.empty()) return 0;
    return double(ring_.back().pts + frameMs() - ring_.front().pts) / 1000.0;
}

uint64_t RingSink::heldBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}

SavedClip RingSink::failed(const std::string &why, bool kept) {
    SavedClip clip;
    clip.error = "vornaRecorder(): couldn't save the replay buffer of " + settings_.program + ": " + why +
                 (kept ? "; the buffer is kept for the next try" : "");
    serverLog(settings_.verbosity, LogError, "%s\n", clip.error.c_str());
    notices(settings_.notify).tell(notice::saveFailed(clip.error), settings_.verbosity);
    return clip;
}

SavedClip RingSink::save(double lastSeconds, int64_t requestNs, const AVCodecParameters &video,
                         const SoundStreams &soundStreams) {
    const int64_t requestMs = (requestNs - settings_.timeZeroNs) / 1000000;
    const double want = lastSeconds > 0 && lastSeconds < settings_.seconds ? lastSeconds : settings_.seconds;
    std::vector<Piece> clip, sound;
    std::vector<ChapterMark> marks;
    // A piece of the ring as a save takes it: a reference in memory, a copy of the index on disk.
    // On disk, what the save reads stays there until it is written, however the ring trims: the
    // oldest offset it reads is pinned.
    uint64_t pin = UINT64_MAX;
    auto take = [&](size_t track, const Entry &e, std::vector<Piece> *to) {
        Piece piece{track, Entry{}, nullptr};
        if (e.packet) {
            piece.packet = sharePacket(*e.packet);
            if (!piece.packet) return false;
        } else {
            piece.index.pts = e.pts;
            piece.index.dts = e.dts;
            piece.index.duration = e.duration;
            piece.index.flags = e.flags;
            piece.index.size = e.size;
            piece.index.offset = disk_->place(e.offset);
            pin = std::min(pin, e.offset);
        }
        to->push_back(std::move(piece));
        return true;
    };
    {
        std::lock_guard<std::mutex> hold(lock_);
        size_t first = 0;
        const int64_t from = requestMs - int64_t(want * 1000.0);
        for (size_t i = 0; i < ring_.size() && ring_[i].pts <= from; ++i)
            if (ring_[i].key) first = i;
        for (size_t i = first; i < ring_.size() && ring_[i].pts <= requestMs; ++i)
            if (!take(kVideo, ring_[i], &clip)) return failed("out of memory");
        if (clip.empty() && !droppedFor_.empty())
            return failed(droppedFor_ + ": the buffer was dropped to make room and holds no picture until one fits",
                          false);
        if (clip.empty()) return failed("the buffer holds no picture yet");
        marks = marks_.within(ring_[first].pts, requestMs);
        // Sound from the clip's first frame on, by capture time: each track keeps its place
        // against the picture, however late its first packet comes.
        const int64_t soundFrom = ring_[first].pts * kSamplesPerMs, soundTo = requestMs * kSamplesPerMs;
        for (size_t track = 0; track < soundRings_.size(); ++track)
            for (const Entry &e : soundRings_[track]) {
                if (e.pts < soundFrom || e.pts >= soundTo) continue;
                if (!take(track, e, &sound)) return failed("out of memory");
            }
        if (pin != UINT64_MAX) pinned_.insert(pin);
    }
    struct Unpin {
        RingSink *ring;
        uint64_t pin;
        ~Unpin() {
            if (pin == UINT64_MAX) return;
            std::lock_guard<std::mutex> hold(ring->lock_);
            ring->pinned_.erase(ring->pinned_.find(pin));
        }
    } unpin{this, pin};
    const auto ptsOf = [](const Piece &p) { return p.packet ? p.packet->pts : p.index.pts; };
    const int64_t lastMs = ptsOf(clip.back());

    OutputTarget target;
    Error refused;
    if (!resolveOutput(fileUrl(clipPath(recordingPath_, settings_.program)).c_str(), &target, &refused))
        return failed(refused.message);
    std::string error;
    std::stable_sort(sound.begin(), sound.end(), [&](const Piece &a, const Piece &b) { return ptsOf(a) < ptsOf(b); });
    FileSinkSettings settings;
    settings.fps = settings_.fps;
    settings.constantRate = settings_.constantRate;
    settings.timeZeroNs = settings_.timeZeroNs;
    settings.verbosity = settings_.verbosity;
    settings.logFailure = false;
    settings.removeOnFailure = true;
    settings.sidecar = false;
    const std::string path = target.path;
    std::shared_ptr<FileSink> file = FileSink::open(target, video, soundStreams, settings, &error);
    if (!file) return failed("cannot write " + printable(path) + ": " + error);
    // In time order across the tracks, as a recording's file gets them.
    size_t next = 0;
    bool unread = false;  // a read from the disk failed: the clip would have a hole
    auto soundUpTo = [&](int64_t samples) {
        for (; !unread && next < sound.size() && ptsOf(sound[next]) < samples; ++next) {
            PacketPtr p = load(sound[next]);
            if (p) file->sound(sound[next].track, *p);
            unread = !p;
        }
    };
    for (size_t i = 0; i < clip.size() && !unread; ++i) {
        soundUpTo(ptsOf(clip[i]) * kSamplesPerMs);
        PacketPtr p = unread ? nullptr : load(clip[i]);
        if (p) file->video(*p);
        unread = !p;
    }
    soundUpTo(INT64_MAX);
    for (const ChapterMark &m : marks) file->mark(m.ms, m.label);
    const int64_t endNs = settings_.timeZeroNs + std::max(requestMs, lastMs + 1) * 1000000;
    file->finish(endNs);
    if (unread) {
        unlink(path.c_str());
        return failed("cannot read the buffer back from its file in " + printable(settings_.diskFolder));
    }
    if (file->failed()) return failed("cannot write " + printable(path) + ": " + file->stats().error);
    if (settings_.clearOnSave) {
        std::lock_guard<std::mutex> hold(lock_);
        clearUpTo(requestMs);
    }
    SavedClip saved;
    saved.ok = true;
    saved.path = path;
    saved.seconds = file->stats().durationSeconds;
    serverLog(settings_.verbosity, LogInfo, "Vorna saved the last %.1f s to %s\n", saved.seconds,
              printable(saved.path).c_str());
    notices(settings_.notify).tell(notice::clipSaved(saved.path, saved.seconds), settings_.verbosity);
    runOnSave(settings_.onSave, saved.path, "clip", settings_.verbosity);
    return saved;
}

// Under lock_: the packet goes in, and what lies before the keyframe that starts the
// last `seconds` goes out, as does the oldest stretch while the ring in memory is over its ceiling.
void RingSink::keep(Entry entry) {
    bytes_ += entry.bytes;
    ring_.push_back(std::move(entry));
    const int64_t from = ring_.back().pts - int64_t(settings_.seconds) * 1000;
    size_t keep = 0;
    for (size_t i = 1; i < ring_.size() && ring_[i].pts <= from; ++i)
        if (ring_[i].key) keep = i;
    dropFront(keep);
    if (!disk_ && bytes_ > settings_.ceilingBytes) {
        if (!ceilingSaid_)
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): the replay buffer of %s reached its ceiling of %llu MiB before %u s; "
                      "it keeps less, the oldest first out; lower FPS, SCALE the picture down, or keep it on "
                      "disk with REPLAY_STORAGE = disk\n",
                      settings_.program.c_str(), (unsigned long long)(settings_.ceilingBytes >> 20), settings_.seconds);
        ceilingSaid_ = true;
        while (bytes_ > settings_.ceilingBytes && ring_.size() > 1) {
            size_t next = 1;
            while (next < ring_.size() && !ring_[next].key) ++next;
            if (next == ring_.size()) break;
            dropFront(next);
        }
    }
    releaseDisk();
}

// The oldest `count` pictures go, and the sound from before the first one left.
void RingSink::dropFront(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes_ -= ring_.front().bytes;
        ring_.pop_front();
    }
    if (ring_.empty()) return;
    marks_.dropBefore(ring_.front().pts);
    const int64_t from = ring_.front().pts * kSamplesPerMs;
    for (std::deque<Entry> &sound : soundRings_)
        while (!sound.empty() && sound.front().pts < from) {
            bytes_ -= sound.front().bytes;
            sound.pop_front();
        }
}

// Under lock_: the pictures up to `ms` go, and those after it that only a keyframe among them
// made readable; the ring fills again from the next keyframe.
void RingSink::clearUpTo(int64_t ms) {
    size_t count = 0;
    while (count < ring_.size() && ring_[count].pts <= ms) ++count;
    while (count < ring_.size() && !ring_[count].key) ++count;
    dropFront(count);
    marks_.dropUpTo(ms);
    if (ring_.empty()) {
        waitKey_ = true;
        for (std::deque<Entry> &sound : soundRings_)
            while (!sound.empty() && sound.front().pts < ms * kSamplesPerMs) {
                bytes_ -= sound.front().bytes;
                sound.pop_front();
            }
    }
    releaseDisk();
}

}  // namespace server
