// A recording from the program's replay buffer: the buffer's encoder sends its packets to one
// more file, and the recording takes no frames of its own.
#include "base/clock.h"
#include "notices/notices.h"
#include "pipeline/replay.h"
#include "session/programs.h"
#include "session/recording_mode.h"
#include "session/stream_choice.h"
#include "sinks/output.h"
#include "stream_url.h"

namespace server {
namespace {

class RidingMode : public RecordingMode {
public:
    RidingMode(Connection &link, std::shared_ptr<Replay> replay, std::shared_ptr<FileSink> file)
        : link_(link), replay_(std::move(replay)), file_(std::move(file)) {}

    bool takesFrames() const override { return false; }

    void end(int64_t stopNs, uint64_t clientDropped) override {
        if (streams_) liveOf(*replay_)->stop();
        if (!file_) return recordingEnded(link_.peerPid());
        const RecorderStats stats = stopReplayRecording(*replay_, file_, stopNs);
        recordingEnded(link_.peerPid());
        reportRecording(link_, stats, clientDropped);
    }

    bool streams_ = false;  // it started the buffer's stream, and ends it

private:
    Connection &link_;
    std::shared_ptr<Replay> replay_;  // the buffer it rides on
    std::shared_ptr<FileSink> file_;  // its file; null for a stream alone
};

}  // namespace

std::unique_ptr<RecordingMode> startRidingMode(Connection &link, const wire::Start &s) {
    std::shared_ptr<Replay> replay = replayOf(link.peerPid());
    if (!replay)
        return link.reply(false, "mivoClientCreate(): the program's replay buffer has ended; nothing is recorded\n"),
               nullptr;
    // The recording goes live as well (STREAM), or alone (a stream OUTPUT).
    const bool streamsOnly = streamurl::kindOf(s.output) != streamurl::Kind::NotAStream;
    const std::string url = streamsOnly ? std::string(s.output) : readStreamChoice(link.program, link.verbosity).url;
    // A buffer already streaming (`vorna stream on`) goes on as it is, and the recording's end
    // leaves it so.
    StreamStats already;
    const bool streamedBefore = liveOf(*replay)->stats(&already);
    std::string why;
    const bool streams = !url.empty() && !streamedBefore && liveOf(*replay)->start(url, &why);
    if (streamsOnly && !streams && !streamedBefore)
        return link.reply(false, "mivoClientCreate(): " + why + "; nothing is recorded\n"), nullptr;
    if (!url.empty() && !streams && !streamedBefore)
        serverLog(link.verbosity, LogWarn, "vornaRecorder(): %s; the recording goes to its file alone\n", why.c_str());
    std::shared_ptr<FileSink> file;
    std::string path = shownStreamUrl(url);
    if (!streamsOnly) {
        OutputTarget target;
        Error refused;
        if (!resolveOutput(s.output, &target, &refused)) {
            if (streams) liveOf(*replay)->stop();
            return link.reply(false, refused.line("mivoClientCreate")), nullptr;
        }
        path = target.path;
        std::string error;
        file = startReplayRecording(
            *replay, target, [&link](const std::string &line) { link.sendEnded(line); }, &error);
        if (!file) {
            if (streams) liveOf(*replay)->stop();
            return link.reply(false, "mivoClientCreate(): cannot record to " + printable(path) + ": " + error + "\n"),
                   nullptr;
        }
    }
    recordingStarted(link.peerPid(), path, replaySoundTitles(*replay));
    notices(link.notify).tell(notice::recording(link.program, path), link.verbosity);
    link.reply(true, printable(path));
    auto mode = std::make_unique<RidingMode>(link, std::move(replay), std::move(file));
    mode->streams_ = streams;
    return mode;
}

}  // namespace server
