// A recording connection: the handshake, the Start checked, then its mode (recording_mode.h)
// fed with checked frames until Stop, a hangup or a message that breaks the protocol.
#include "session/recording.h"

#include "audio_list.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>

#include "base/clock.h"
#include "notices/notices.h"
#include "notices/on_save.h"
#include "session/client_checks.h"
#include "session/recording_mode.h"

namespace server {
namespace {

// Both the area captured and the picture written are held to this on each side; at 4 bytes a
// pixel, 8192x8192 is 256 MiB, well under kMaxSlotBytes.
constexpr uint32_t kMaxSide = 8192;
constexpr double kMaxFps = 1000.0;
// A slot holds one frame of at most 8192x8192, with room for padded rows; beyond this a pool
// is no pool of frames.
constexpr uint64_t kMaxSlotBytes = uint64_t(1) << 30;
// The same hour serveCommand allows a `vorna save` to reach back.
constexpr uint32_t kMaxReplaySeconds = 3600;

// Everything a Start says, checked; empty when it can be used.
std::string checkStart(const Connection &link, const wire::Start &s) {
    // Each check returns the first reason it finds, so the order decides which reason the client
    // hears; an empty string accepts the Start.
    if (s.width < 1 || s.width > kMaxSide || s.height < 1 || s.height > kMaxSide)
        return formatText("the area %" PRIu32 "x%" PRIu32 " is not within 1x1 to %" PRIu32 "x%" PRIu32, s.width,
                          s.height, kMaxSide, kMaxSide);
    if (s.outWidth < 1 || s.outWidth > kMaxSide || s.outHeight < 1 || s.outHeight > kMaxSide)
        return formatText("the picture size %" PRIu32 "x%" PRIu32 " is not within 1x1 to %" PRIu32 "x%" PRIu32,
                          s.outWidth, s.outHeight, kMaxSide, kMaxSide);
    if (!std::isfinite(s.fps) || s.fps <= 0 || s.fps > kMaxFps)
        return formatText("the frame rate %g is not above 0 and up to %g", s.fps, kMaxFps);
    if (!wire::terminated(s.output, sizeof s.output)) return "the output URL is not terminated";
    if (!wire::terminated(s.audio, sizeof s.audio)) return "the list of sound tracks is not terminated";
    if (s.notify > 1) return formatText("the notices' choice %" PRIu32 " is unknown", s.notify);
    if (s.replaySeconds > kMaxReplaySeconds)
        return formatText("a replay buffer of %" PRIu32 " s is longer than %" PRIu32 " s", s.replaySeconds,
                          kMaxReplaySeconds);
    if (s.replayStorage > uint32_t(wire::ReplayStorage::Disk))
        return formatText("the replay buffer's storage %" PRIu32 " is unknown", s.replayStorage);
    if (!wire::terminated(s.microphone, sizeof s.microphone)) return "the microphone's name is not terminated";
    if (s.replayClearOnSave > 1)
        return formatText("the replay buffer's clearing choice %" PRIu32 " is unknown", s.replayClearOnSave);
    // A value up to kMaxCrf passes as a CRF; any larger one passes only inside wire::Quality's Low
    // to VeryHigh range.
    if (s.quality > wire::kMaxCrf &&
        (s.quality < uint32_t(wire::Quality::Low) || s.quality > uint32_t(wire::Quality::VeryHigh)))
        return formatText("the quality %" PRIu32 " is neither a CRF 0 to %" PRIu32 " nor a known level", s.quality,
                          wire::kMaxCrf);
    if (s.codec > uint32_t(wire::Codec::Av1)) return formatText("the codec %" PRIu32 " is unknown", s.codec);
    if (s.frameRateMode > uint32_t(wire::FrameRateMode::Constant))
        return formatText("the frame rate mode %" PRIu32 " is unknown", s.frameRateMode);
    if (s.hdr > 1) return formatText("the HDR choice %" PRIu32 " is unknown", s.hdr);
    if (s.colorSpace > wire::kMaxColorSpace) return formatText("the colour space %" PRIu32 " is unknown", s.colorSpace);
    if (s.bitrate > wire::kMaxBitrate)
        return formatText("the bitrate %" PRIu32 " kbit/s is above %" PRIu32, s.bitrate, wire::kMaxBitrate);
    if (s.keyframeInterval < 1 || s.keyframeInterval > wire::kMaxKeyframeInterval)
        return formatText("a keyframe interval of %" PRIu32 " s is not 1 to %" PRIu32 " s", s.keyframeInterval,
                          wire::kMaxKeyframeInterval);
    if (s.ridesOnBuffer > 1) return formatText("the recording's kind %" PRIu32 " is unknown", s.ridesOnBuffer);
    // A recording that rides on the buffer cannot also ask for a buffer of its own.
    if (s.ridesOnBuffer && s.replaySeconds) return "a replay buffer cannot ride on another";
    // A riding recording maps no pool, so it returns here before the slot and descriptor checks;
    // it is accepted only when it sent no descriptor.
    if (s.ridesOnBuffer)
        return link.descriptorCount() ? "a recording from the replay buffer came with a descriptor" : "";
    if (s.slotCount < 1 || s.slotCount > wire::kMaxSlots)
        return formatText("%" PRIu32 " frame slots is not 1 to %" PRIu32, s.slotCount, wire::kMaxSlots);
    // A floor of 4 bytes a pixel, in 64 bits: 1920x1080 needs slots of at least 8,294,400 bytes.
    // checkFrame tests each frame's real stride against the slot.
    if (s.slotBytes < uint64_t(s.width) * s.height * 4)
        return formatText("slots of %" PRIu64 " bytes cannot hold %" PRIu32 "x%" PRIu32 " frames", s.slotBytes, s.width,
                          s.height);
    if (s.slotBytes > kMaxSlotBytes)
        return formatText("slots of %" PRIu64 " bytes are larger than the %" PRIu64 " a frame can need", s.slotBytes,
                          kMaxSlotBytes);
    if (link.descriptorCount() == 0) return "Start came without the frame pool's descriptor";
    if (link.descriptorCount() > 1)
        return formatText("Start came with %d descriptors instead of one", link.descriptorCount());
    // A pool that can shrink under us would turn our reads into SIGBUS.
    int seals = fcntl(link.descriptor(), F_GET_SEALS);
    // A descriptor that cannot be asked for seals (a negative result) is refused like an unsealed
    // one.
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return "the frame pool is not sealed against shrinking";
    struct stat st {};
    // In 64 bits, since up to kMaxSlots slots of up to 1 GiB can exceed 32 bits.
    const uint64_t need = uint64_t(s.slotCount) * s.slotBytes;
    if (fstat(link.descriptor(), &st) != 0 || uint64_t(st.st_size) < need)
        return formatText("the frame pool holds %lld bytes, less than %" PRIu32 " slots of %" PRIu64 " bytes",
                          (long long)st.st_size, s.slotCount, s.slotBytes);
    return {};
}

// Owns the pool's mapping: MAP_FAILED means nothing is mapped, so a failed or never-tried map is
// not unmapped.
struct PoolMapping {
    ~PoolMapping() {
        if (base != MAP_FAILED) munmap(base, bytes);
    }
    void *base = MAP_FAILED;
    size_t bytes = 0;
};

// The frames of one Start: each checked, its slot held until the mode's worker gives it back,
// which answers SlotFree.
class Frames {
public:
    // lastCaptureNs_ starts at the recording's start, so no frame can be stamped before it.
    Frames(Connection &link, const wire::Start &start, int64_t startNs)
        : link_(link), start_(start), lastCaptureNs_(startNs) {}

    // Maps the pool the Start came with; false (and the answer given) when it cannot.
    bool map() {
        // The same product checkStart compared with the file's size, so the mapping stays inside
        // the file.
        pool_.bytes = size_t(uint64_t(start_.slotCount) * start_.slotBytes);
        // The descriptor is taken from the link and closed once mapped; the mapping stays valid
        // without it. Read-only: the server never writes into the client's pool.
        const int fd = link_.takeDescriptor();
        pool_.base = mmap(nullptr, pool_.bytes, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (pool_.base != MAP_FAILED) return true;
        // This reply tells the program's own log why nothing is recorded.
        link_.reply(false, formatText("mivoClientCreate(): cannot map the frame pool of %zu bytes: %s; record a "
                                      "smaller area or use SCALE\n",
                                      pool_.bytes, strerror(errno)));
        return false;
    }

    // Until Stop, a hangup or a message that breaks the protocol; then the mode ends.
    void run(RecordingMode &mode) {
        // 0 means no Stop came; it becomes now once the loop ends.
        int64_t stopNs = 0;
        for (;;) {
            const Connection::Got got = link_.receive();
            if (got == Connection::Got::Hangup) break;
            if (got == Connection::Got::Garbled) {
                link_.refuseGarbled();
                break;
            }
            if (link_.type() == wire::Type::Stop) {
                const auto stop = link_.as<wire::Stop>();
                noteDropped(stop.droppedSoFar);
                stopNs = stop.stopTimeNs;
                break;
            }
            if (link_.type() != wire::Type::Frame) {
                link_.refuseUnexpected("while recording");
                break;
            }
            const auto f = link_.as<wire::Frame>();
            // A bad frame ends the connection rather than being skipped.
            if (std::string why = checkFrame(f); !why.empty()) {
                link_.refuse(why);
                break;
            }
            noteDropped(f.droppedSoFar);
            // Marked held before the mode sees the frame, since its worker may give the slot back
            // at once through slotDone.
            held_[f.slot].store(true, std::memory_order_release);
            FrameRef frame;
            frame.pixels = static_cast<const uint8_t *>(pool_.base) + uint64_t(f.slot) * start_.slotBytes;
            frame.stride = f.stride;
            frame.format = PixelFormat(f.format);
            frame.colorSpace = wire::ColorSpace(f.colorSpace);
            frame.orientation = Orientation(f.orientation);
            // Same clock, same machine: a time ahead of now, or behind the one before, is the
            // client's mistake and would stretch or fold the video.
            const int64_t now = monotonicNs();
            // Clamped between the last frame's time and now: with the last frame at 100 and now at
            // 200, a frame stamped 90 becomes 100 and one stamped 250 becomes 200, so times never
            // go backwards or into the future.
            frame.captureTimeNs = std::min(std::max(f.captureTimeNs, lastCaptureNs_), now);
            lastCaptureNs_ = frame.captureTimeNs;
            // The mode's worker calls slotDone with this Frames and the slot. In serveRecording
            // the mode is declared after frames, so it is destroyed first and never calls back
            // into a gone Frames.
            frame.release = FrameRelease{&Frames::slotDone, this, f.slot};
            mode.frame(frame);
        }
        // The stop the client named, within what it could have meant: not before its last
        // frame, not after now.
        const int64_t now = monotonicNs();
        // A Stop naming 0, or a hangup, stops at now; otherwise the named time is clamped like a
        // frame's.
        stopNs = stopNs ? std::min(std::max(stopNs, lastCaptureNs_), now) : now;
        mode.end(stopNs, clientDropped_);
    }

private:
    // Runs on the mode's worker, not the link's thread, which is why held_ is atomic.
    static void slotDone(void *context, uint32_t slot) {
        auto *frames = static_cast<Frames *>(context);
        // Cleared before the client hears of it: it may announce the slot again at once.
        frames->held_[slot].store(false, std::memory_order_release);
        auto free = wire::make<wire::SlotFree>();
        free.slot = slot;
        frames->link_.send(free);
    }

    std::string checkFrame(const wire::Frame &f) const {
        const wire::Start &s = start_;
        // This check must come before the held_ lookup at the end: held_ has kMaxSlots entries and
        // slotCount is at most that, so a slot that passes here is a valid index.
        if (f.slot >= s.slotCount) return formatText("slot %" PRIu32 " of %" PRIu32, f.slot, s.slotCount);
        if (f.format < uint32_t(wire::PixelFormat::Bgra8) || f.format > uint32_t(wire::PixelFormat::Rgba16f))
            return formatText("pixel format %" PRIu32 " is unknown", f.format);
        if (f.colorSpace > wire::kMaxColorSpace) return formatText("colour space %" PRIu32 " is unknown", f.colorSpace);
        if (f.orientation != uint32_t(wire::Orientation::BottomUp) &&
            f.orientation != uint32_t(wire::Orientation::TopDown))
            return formatText("row order %" PRIu32 " is unknown", f.orientation);
        const uint32_t bytes = wire::pixelBytes(wire::PixelFormat(f.format));
        // Every row must hold the full width, and all rows must fit in the slot: for 1920x1080 at
        // 4 bytes, a stride of at least 7680 is needed, and 7680 x 1080 = 8,294,400 must not
        // exceed slotBytes.
        if (f.stride < uint64_t(s.width) * bytes || uint64_t(f.stride) * s.height > s.slotBytes)
            return formatText("rows %" PRIu32 " bytes apart do not fit %" PRIu32 "x%" PRIu32
                              " pixels in a slot of %" PRIu64 " bytes",
                              f.stride, s.width, s.height, s.slotBytes);
        if (held_[f.slot].load(std::memory_order_acquire))
            return formatText("slot %" PRIu32 " was announced again before it was given back", f.slot);
        return {};
    }

    // The client's drop count only grows: a smaller or equal count is ignored, and one
    // checkDropped finds impossible for the elapsed time and frame rate is reported once, through
    // droppedSaid_, and not taken.
    void noteDropped(uint64_t soFar) {
        if (soFar <= clientDropped_) return;
        if (std::string why = checkDropped(soFar, start_.startTimeNs, monotonicNs(), start_.fps); !why.empty())
            return link_.leftOut(&droppedSaid_, why, "the count is not taken");
        clientDropped_ = soFar;
    }

    Connection &link_;
    const wire::Start start_;
    PoolMapping pool_;  // outlives the mode, which reads from it until it has ended
    int64_t lastCaptureNs_;
    uint64_t clientDropped_ = 0;
    bool droppedSaid_ = false;
    // One flag per slot the protocol allows, all starting free.
    std::atomic<bool> held_[wire::kMaxSlots] = {};
};

// Until Stop or a hangup: a recording from the buffer takes no frames of its own.
void untilStop(Connection &link, RecordingMode &mode) {
    // Anything but a Stop gives 0, so the recording ends now; a named stop time is only held back
    // from the future.
    const int64_t stopNs =
        link.next(wire::Type::Stop, "while recording from the replay buffer") ? link.as<wire::Stop>().stopTimeNs : 0;
    const int64_t now = monotonicNs();
    mode.end(stopNs > 0 ? std::min(stopNs, now) : now, 0);
}

// The name the client gives replaces link.program only when it is terminated; each byte outside
// printable ASCII becomes '?'.
void welcome(Connection &link) {
    const auto hello = link.as<wire::Hello>();
    if (wire::terminated(hello.program, sizeof hello.program)) {
        link.program.clear();
        for (const char *c = hello.program; *c; ++c) link.program += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    }
    auto welcome = wire::make<wire::Welcome>();
    welcome.serverPid = uint32_t(getpid());
    link.send(welcome);
}

// A Start refused: the program's log says why as well.
void refuseStart(Connection &link, const std::string &why) {
    // refuse answers on the protocol; reply puts the reason in the program's log.
    link.refuse(why);
    link.reply(false, "mivoClientCreate(): the recording server refused to start the recording: " + why +
                          "; nothing is recorded\n");
}

}  // namespace

namespace {

// The walkList callback for each listed source. Tracks may be named out of order, so the list
// grows to the highest index and leaves empty tracks in the gaps. kKinds is indexed by
// audio::Kind's numeric value, so its order follows that enum.
void addSource(void *sound, uint32_t track, audio::Kind kind, const char *name, size_t length) {
    auto &tracks = static_cast<SoundSettings *>(sound)->tracks;
    if (track >= tracks.size()) tracks.resize(track + 1);
    static const SoundSourceChoice::Kind kKinds[] = {SoundSourceChoice::Program, SoundSourceChoice::Desktop,
                                                     SoundSourceChoice::App, SoundSourceChoice::Device};
    tracks[track].push_back({kKinds[uint32_t(kind)], std::string(name, length)});
}

}  // namespace

SoundSettings soundOf(const wire::Start &s, int programPid, const std::string &programName) {
    SoundSettings sound;
    sound.programPid = programPid;
    sound.programName = programName;
    audio::walkList(s.audio, {&sound, addSource, nullptr});
    // A named microphone gets a track of its own after every listed track.
    if (s.microphone[0]) sound.tracks.push_back({{SoundSourceChoice::Microphone, s.microphone}});
    return sound;
}

// The raw path goes to the notice and the on-save command; only the log gets the printable copy.
// Drops add the recorder's to the client's. The notice and the on-save run follow only a recording
// that was neither discarded nor failed.
void reportRecording(const Connection &link, RecorderStats stats, uint64_t clientDropped) {
    const std::string file = stats.path;
    stats.path = printable(stats.path);
    const auto dropped = static_cast<unsigned long long>(stats.framesDropped + clientDropped);
    const uint32_t v = link.verbosity;
    if (stats.discarded) {
        serverLog(v, LogInfo, "Vorna took no frame (%llu dropped), so %s was not kept\n", dropped, stats.path.c_str());
    } else if (stats.failed) {
        serverLog(
            v, LogInfo,
            "Vorna's recording to %s ended early after an error: %llu frames (%llu dropped), %.2f s were written\n",
            stats.path.c_str(), static_cast<unsigned long long>(stats.framesWritten), dropped, stats.durationSeconds);
    } else {
        serverLog(v, LogInfo, "Vorna wrote %llu frames (%llu dropped), %.2f s, to %s\n",
                  static_cast<unsigned long long>(stats.framesWritten), dropped, stats.durationSeconds,
                  stats.path.c_str());
        notices(link.notify).tell(notice::recordingSaved(file, stats.durationSeconds), link.verbosity);
        runOnSave(link.onSave, file, "recording", link.verbosity);
        serverLog(v, LogDebug,
                  "%llu of them were encoded on idle CPU time; %llu taken back from the idle-time encoder (%llu "
                  "begun there)\n",
                  static_cast<unsigned long long>(stats.framesByHelper),
                  static_cast<unsigned long long>(stats.takeovers), static_cast<unsigned long long>(stats.restarts));
    }
    // The batch figure adds this thread's own CPU time to the recorder's.
    serverLog(v, LogDebug, "The recorder spent %.2f CPU seconds at batch priority and %.2f on idle time\n",
              stats.batchCpuSeconds + double(threadCpuNs()) / 1e9, stats.idleCpuSeconds);
}

// The order is fixed: Welcome first, then exactly one Start. A hangup before Start ends the
// connection without an answer.
void serveRecording(Connection &link) {
    welcome(link);
    const Connection::Got got = link.receive();
    if (got == Connection::Got::Hangup) return;
    if (got == Connection::Got::Garbled) return refuseStart(link, link.whyGarbled());
    if (link.type() != wire::Type::Start)
        return refuseStart(link, formatText("a %s message came before Start", typeName(uint16_t(link.type()))));
    auto s = link.as<wire::Start>();
    link.verbosity = s.verbosity;
    if (std::string why = checkStart(link, s); !why.empty()) return refuseStart(link, why);
    const int64_t now = monotonicNs();
    // A start time checkStartTime rejects is reported once, then replaced by now through the 0
    // below.
    if (std::string why = checkStartTime(s.startTimeNs, now); !why.empty()) {
        bool said = false;  // one Start a connection
        link.leftOut(&said, why, "the recording starts now");
        s.startTimeNs = 0;
    }
    if (s.startTimeNs == 0) s.startTimeNs = now;
    link.notify = s.notify == 1;
    link.onSave = readOnSave(link.program, link.verbosity);
    // A riding recording gets no pool and no frames, only a wait for Stop.
    if (s.ridesOnBuffer) {
        std::unique_ptr<RecordingMode> mode = startRidingMode(link, s);
        if (mode) untilStop(link, *mode);
        return;
    }
    const int64_t startNs = s.startTimeNs;
    // frames must be declared before mode: destruction runs in reverse, so the pool stays mapped
    // until the mode is gone.
    Frames frames(link, s, startNs);
    if (!frames.map()) return;
    // A replay length above 0 selects buffer mode, else a file. A null mode means the start
    // failed, and no frame is read.
    std::unique_ptr<RecordingMode> mode =
        s.replaySeconds > 0 ? startBufferMode(link, s, startNs) : startFileMode(link, s, startNs);
    if (mode) frames.run(*mode);
}

}  // namespace server
