// A recording from the program's replay buffer: the buffer's encoder sends its packets to one
// more file, and the recording takes no frames of its own.
#include "base/clock.h"
#include "notices/notices.h"
#include "pipeline/replay.h"
#include "session/programs.h"
#include "session/recording_mode.h"
#include "sinks/output.h"

namespace server {
namespace {

class RidingMode : public RecordingMode {
public:
    RidingMode(Connection &link, std::shared_ptr<Replay> replay, std::shared_ptr<FileSink> file)
        : link_(link), replay_(std::move(replay)), file_(std::move(file)) {}

    bool takesFrames() const override { return false; }

    void end(int64_t stopNs, uint64_t clientDropped) override {
        const RecorderStats stats = stopReplayRecording(*replay_, file_, stopNs);
        recordingEnded(link_.peerPid());
        reportRecording(link_, stats, clientDropped);
    }

private:
    Connection &link_;
    std::shared_ptr<Replay> replay_;  // the buffer it rides on
    std::shared_ptr<FileSink> file_;  // its file
};

}  // namespace

std::unique_ptr<RecordingMode> startRidingMode(Connection &link, const wire::Start &s) {
    std::shared_ptr<Replay> replay = replayOf(link.peerPid());
    if (!replay)
        return link.reply(false, "mivoClientCreate(): the program's replay buffer has ended; nothing is recorded\n"),
               nullptr;
    OutputTarget target;
    Error refused;
    if (!resolveOutput(s.output, &target, &refused))
        return link.reply(false, refused.line("mivoClientCreate")), nullptr;
    const std::string path = target.path;
    std::string error;
    std::shared_ptr<FileSink> file = startReplayRecording(
        *replay, target, [&link](const std::string &line) { link.sendEnded(line); }, &error);
    if (!file)
        return link.reply(false, "mivoClientCreate(): cannot record to " + printable(path) + ": " + error + "\n"),
               nullptr;
    recordingStarted(link.peerPid(), path, replaySoundTitles(*replay));
    notices(link.notify).tell(notice::recording(link.program, path), link.verbosity);
    link.reply(true, printable(path));
    return std::make_unique<RidingMode>(link, std::move(replay), std::move(file));
}

}  // namespace server
