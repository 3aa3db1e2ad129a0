/*
 * RingSink keeps shared references to encoded packets in memory: pictures in one ring, with pts in
 * milliseconds, and each sound track in its own ring, with pts in samples, all under one mutex.
 * The worker's video() and sound() add packets and trim by REPLAY length and by a byte ceiling;
 * picture trimming cuts only just before a keyframe, and sound follows the first picture left.
 * save() takes references for the wanted window under the lock, then, outside it, names a new file
 * after the recordings, opens a FileSink, writes sound and pictures in time order and finishes it.
 * Every failure goes through failed(), which logs, notifies and returns a clip that is not ok.
 */
#include "ring_sink.h"

#include <ctype.h>
#include <time.h>

#include <algorithm>

#include "file_sink.h"
#include "notices.h"
#include "sound_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mivo {
namespace {

// Converts millisecond times to sample times; the integer division truncates when kSoundRate is
// not a multiple of 1000.
constexpr int64_t kSamplesPerMs = kSoundRate / 1000;

// "file://" + the path, with every byte a URL may not hold as it is escaped.
std::string fileUrl(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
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
    // A 'd' marks a digit position, and every other character must match exactly; sizeof counts
    // the terminating NUL, hence the minus one.
    static const char pattern[] = "dddd-dd-dd-dd:dd:dd";
    if (text.size() != sizeof pattern - 1) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    return true;
}

std::string nowStamp() {
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local {};
    // When localtime_r fails the stamp stays empty; otherwise "%F-%T" yields the same shape
    // isStamp accepts.
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%F-%T", &local);
    return stamp;
}

// A clip's name, made from the recordings' (`recording`, a path): PROGRAM-replay-DATE.EXT in its
// folder where the name was made from the program's name and the date, NAME-replay.EXT else.
// resolveOutput numbers it when the name is taken.
std::string clipPath(const std::string &recording, const std::string &program) {
    // With no slash, npos + 1 wraps to 0, so the folder is empty and the name is the whole path.
    // "/v/show-2026-12-13-05:42:58.mkv" with program "show" gives "/v/show-replay-<now>.mkv", and
    // "/v/talk.mp4" gives "/v/talk-replay.mp4".
    const size_t slash = recording.rfind('/');
    const std::string folder = recording.substr(0, slash + 1);
    const std::string name = recording.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // With no dot, or only a leading one, the stem is the whole name and the extension falls back
    // to ".mivo".
    const std::string extension = stem.size() == name.size() ? ".mivo" : name.substr(dot);
    const std::string prefix = program + "-";
    if (stem.rfind(prefix, 0) == 0 && isStamp(stem.substr(prefix.size())))
        return folder + prefix + "replay-" + nowStamp() + extension;
    return folder + stem + "-replay" + extension;
}

}  // namespace

RingSink::RingSink(const RingSettings &settings) : settings_(settings), soundRings_(settings.soundTracks) {
    // Clips go to files named like the recordings: their container decides the headers.
    std::string path, unused;
    // When the URL does not decode, path stays empty, so clips get the folderless name
    // "-replay.mivo" in a Matroska container.
    container_ = decodeFileUrl(settings_.output.c_str(), &path, &unused) ? containerForPath(path) : Container::Matroska;
    recordingPath_ = path;
}

// 30 fps gives 33 ms; the floor of 1 keeps a very high rate from giving 0.
int64_t RingSink::frameMs() const { return std::max<int64_t>(1, int64_t(1000.0 / settings_.fps)); }

void RingSink::video(const AVPacket &packet) {
    // A packet that cannot be shared is dropped without a word.
    PacketPtr copy = sharePacket(packet);
    if (!copy) return;
    std::lock_guard<std::mutex> hold(lock_);
    keep(std::move(copy));
}

// A track whose picture has stopped still keeps no more than the buffer's length and a second.
void RingSink::sound(size_t track, const AVPacket &packet) {
    PacketPtr copy = sharePacket(packet);
    if (!copy) return;
    std::lock_guard<std::mutex> hold(lock_);
    std::deque<Entry> &ring = soundRings_[track];
    // Counts the payload plus the AVPacket struct, the same measure keep() uses, so bytes_ covers
    // every ring.
    const size_t bytes = size_t(copy->size) + sizeof(AVPacket);
    bytes_ += bytes;
    ring.push_back(Entry{std::move(copy), true, bytes});
    // Trims on the track's own newest time, so a track keeps REPLAY + 1 seconds of samples even
    // when pictures stop and dropFront no longer runs.
    const int64_t oldest = ring.back().packet->pts - (int64_t(settings_.seconds) + 1) * 1000 * kSamplesPerMs;
    while (!ring.empty() && ring.front().packet->pts < oldest) {
        bytes_ -= ring.front().bytes;
        ring.pop_front();
    }
}

void RingSink::broken(const std::string &cause, bool soundOnly) {
    // Each kind of breakage is logged only once.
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

double RingSink::heldSeconds() {
    std::lock_guard<std::mutex> hold(lock_);
    if (ring_.empty()) return 0;
    // Adds one frame's length for the last picture: pts 0 to 2967 at 30 fps gives (2967 + 33 − 0)
    // / 1000 = 3.0 s.
    return double(ring_.back().packet->pts + frameMs() - ring_.front().packet->pts) / 1000.0;
}

uint64_t RingSink::heldBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}

SavedClip RingSink::failed(const std::string &why) {
    SavedClip clip;
    clip.error = "vornaRecorder(): couldn't save the replay buffer of " + settings_.program + ": " + why +
                 "; the buffer is kept for the next try";
    serverLog(settings_.verbosity, LogError, "%s\n", clip.error.c_str());
    notices(settings_.notify).tell(notice::saveFailed(clip.error), settings_.verbosity);
    return clip;
}

SavedClip RingSink::save(double lastSeconds, int64_t requestNs, const AVCodecParameters &video,
                         const std::vector<const AVCodecParameters *> &soundStreams) {
    // The request time in milliseconds from time zero, the unit of picture pts.
    const int64_t requestMs = (requestNs - settings_.timeZeroNs) / 1000000;
    // Zero, a negative value or anything above REPLAY all mean the whole REPLAY length.
    const double want = lastSeconds > 0 && lastSeconds < settings_.seconds ? lastSeconds : settings_.seconds;
    Packets clip;
    std::vector<std::pair<size_t, PacketPtr>> sound;
    {
        std::lock_guard<std::mutex> hold(lock_);
        size_t first = 0;
        const int64_t from = requestMs - int64_t(want * 1000.0);
        // Starts at the last keyframe at or before the window's start, or at index 0 if there is
        // none. With keyframes at 0, 2000 and 4000 and a start of 3500, the clip starts at 2000,
        // so it can run longer than asked.
        for (size_t i = 0; i < ring_.size() && ring_[i].packet->pts <= from; ++i)
            if (ring_[i].key) first = i;
        // Pictures after the request time stay out of the clip.
        for (size_t i = first; i < ring_.size() && ring_[i].packet->pts <= requestMs; ++i) {
            PacketPtr copy = sharePacket(*ring_[i].packet);
            if (!copy) return failed("out of memory");
            clip.push_back(std::move(copy));
        }
        if (clip.empty()) return failed("the buffer holds no picture yet");
        // Sound from the clip's first frame on, by capture time: each track keeps its place
        // against the picture, however late its first packet comes.
        const int64_t soundFrom = clip.front()->pts * kSamplesPerMs, soundTo = requestMs * kSamplesPerMs;
        for (size_t track = 0; track < soundRings_.size(); ++track)
            for (const Entry &e : soundRings_[track]) {
                // Takes sound in the half-open range from the first picture up to, but not
                // including, the request time.
                if (e.packet->pts < soundFrom || e.packet->pts >= soundTo) continue;
                PacketPtr copy = sharePacket(*e.packet);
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
    // Sound was gathered track by track; the stable sort keeps each track's own order among equal
    // times.
    std::stable_sort(sound.begin(), sound.end(), [](const auto &a, const auto &b) { return a.second->pts < b.second->pts; });
    FileSinkSettings settings;
    settings.fps = settings_.fps;
    settings.timeZeroNs = settings_.timeZeroNs;
    settings.verbosity = settings_.verbosity;
    settings.logFailure = false;
    settings.removeOnFailure = true;
    // Copied before the open, which is handed the target.
    const std::string path = target.path;
    std::shared_ptr<FileSink> file = FileSink::open(target, video, soundStreams, settings, &error);
    if (!file) return failed("cannot write " + path + ": " + error);
    // In time order across the tracks, as a recording's file gets them.
    size_t next = 0;
    for (const PacketPtr &p : clip) {
        // Writes the sound that comes before each picture ahead of it; what is left after the last
        // picture follows at the end.
        for (; next < sound.size() && sound[next].second->pts < p->pts * kSamplesPerMs; ++next)
            file->sound(sound[next].first, *sound[next].second);
        file->video(*p);
    }
    for (; next < sound.size(); ++next) file->sound(sound[next].first, *sound[next].second);
    // The file lasts at least until the request, and at least 1 ms past its last picture.
    const int64_t endNs = settings_.timeZeroNs + std::max(requestMs, clip.back()->pts + 1) * 1000000;
    file->finish(endNs);
    // A failed write gives the cause from the file's stats.
    if (file->failed()) return failed("cannot write " + path + ": " + file->stats().error);
    SavedClip saved;
    saved.ok = true;
    saved.path = path;
    saved.seconds = file->stats().durationSeconds;
    serverLog(settings_.verbosity, LogInfo, "Vorna saved the last %.1f s to %s\n", saved.seconds, saved.path.c_str());
    notices(settings_.notify).tell(notice::clipSaved(saved.path, saved.seconds), settings_.verbosity);
    return saved;
}

// Under lock_: the packet goes in, and what lies before the keyframe that starts the
// last `seconds` goes out, as does the oldest stretch while the ring is over its ceiling.
void RingSink::keep(PacketPtr packet) {
    const size_t bytes = size_t(packet->size) + sizeof(AVPacket);
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    bytes_ += bytes;
    ring_.push_back(Entry{std::move(packet), key, bytes});
    // With REPLAY 10 and the newest pts at 25000, from is 15000. With keyframes at 12000, 14000
    // and 16000, the ring is cut just before 14000. Starting at index 1 means the cut is never a
    // no-op for a keyframe at the front.
    const int64_t from = ring_.back().packet->pts - int64_t(settings_.seconds) * 1000;
    size_t keep = 0;
    for (size_t i = 1; i < ring_.size() && ring_[i].packet->pts <= from; ++i)
        if (ring_[i].key) keep = i;
    dropFront(keep);
    if (bytes_ > settings_.ceilingBytes) {
        // Warns once for the sink's lifetime; ceilingSaid_ is never cleared.
        if (!ceilingSaid_)
            serverLog(settings_.verbosity, LogWarn,
                      "vornaRecorder(): the replay buffer of %s reached its ceiling of %llu MiB before %u s; "
                      "it keeps less, the oldest first out; lower FPS or SCALE the picture down\n",
                      settings_.program.c_str(), (unsigned long long)(settings_.ceilingBytes >> 20),
                      settings_.seconds);
        ceilingSaid_ = true;
        // Drops the oldest picture and everything up to the next keyframe. It stops when no later
        // keyframe exists, so the newest group stays even when it is over the ceiling.
        while (bytes_ > settings_.ceilingBytes && ring_.size() > 1) {
            size_t next = 1;
            while (next < ring_.size() && !ring_[next].key) ++next;
            if (next == ring_.size()) break;
            dropFront(next);
        }
    }
}

// The oldest `count` pictures go, and the sound from before the first one left.
void RingSink::dropFront(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes_ -= ring_.front().bytes;
        ring_.pop_front();
    }
    if (ring_.empty()) return;
    // Trims sound to the time of the oldest picture left, converted to samples.
    const int64_t from = ring_.front().packet->pts * kSamplesPerMs;
    for (std::deque<Entry> &sound : soundRings_)
        while (!sound.empty() && sound.front().packet->pts < from) {
            bytes_ -= sound.front().bytes;
            sound.pop_front();
        }
}


}  // namespace mivo
