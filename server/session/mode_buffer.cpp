// The program's replay buffer: its frames go to the buffer's encoder and ring, not to a file.
#include <cinttypes>

#include "pipeline/replay.h"
#include "session/programs.h"
#include "session/recording_mode.h"
#include "session/stream_choice.h"
#include "stream_url.h"
#include "sinks/ring_disk.h"

namespace server {
namespace {

class BufferMode : public RecordingMode {
public:
    BufferMode(Connection &link, std::shared_ptr<Replay> replay) : link_(link), replay_(std::move(replay)) {}

    void frame(const FrameRef &frame) override { submitToReplay(*replay_, frame); }

    void end(int64_t /*stopNs*/, uint64_t /*clientDropped*/) override {
        // Out of the list first: a save asked for from now on finds no buffer, and the saves
        // under way are waited for.
        replayEnded(link_.peerPid());
        liveEnded(link_.peerPid(), liveOf(*replay_));
        stopReplay(*replay_);
    }

private:
    Connection &link_;
    std::shared_ptr<Replay> replay_;  // shared with a save that may still be writing a clip
};

}  // namespace

std::unique_ptr<RecordingMode> startBufferMode(Connection &link, const wire::Start &s, int64_t startNs) {
    ReplaySettings settings;
    copyPicture(s, &settings.video);
    // A recording riding on the buffer may stream: the buffer's encoder is set for it.
    const StreamChoice choice = readStreamChoice(link.program, link.verbosity);
    const bool streamOutput = streamurl::kindOf(s.output) != streamurl::Kind::NotAStream;
    if (streamOutput || !choice.url.empty()) encodeForStreaming(choice, &settings.video.encoding);
    settings.seconds = s.replaySeconds;
    if (wire::ReplayStorage(s.replayStorage) == wire::ReplayStorage::Disk) settings.diskFolder = RingDisk::folder();
    settings.output = s.output;
    settings.sound = soundOf(s, link.peerPid(), link.program);
    settings.program = link.program;
    settings.notify = link.notify;
    settings.startTimeNs = startNs;
    settings.queueCapacity = s.slotCount;
    settings.verbosity = s.verbosity;
    settings.clearOnSave = s.replayClearOnSave == 1;
    settings.onSave = link.onSave;
    Error error;
    std::shared_ptr<Replay> replay = startReplay(settings, &error);
    if (!replay) return link.reply(false, error.line("mivoClientCreate")), nullptr;
    replayStarted(link.peerPid(), replay);
    liveStarted(link.peerPid(), liveOf(*replay), streamOutput ? std::string(s.output) : std::string());
    link.reply(true, formatText("the last %" PRIu32 " s %s", s.replaySeconds,
                                replayOnDisk(*replay) ? ("on disk in " + RingDisk::folder()).c_str() : "in memory"));
    return std::make_unique<BufferMode>(link, std::move(replay));
}

}  // namespace server
