// A recording to a file, on a pipeline of its own.
#include "base/clock.h"
#include "notices/notices.h"
#include "session/programs.h"
#include "session/recording_mode.h"
#include "session/stream_choice.h"
#include "sinks/output.h"
#include "stream_url.h"

namespace server {
namespace {

// Owns the Recorder, hands it every frame, and tears it down in a fixed order when the recording
// ends.
class FileMode : public RecordingMode {
public:
    FileMode(Connection &link, std::unique_ptr<Recorder> recorder) : link_(link), recorder_(std::move(recorder)) {}

    void frame(const FrameRef &frame) override { submitFrame(*recorder_, frame); }

    // The steps run in order: recordingEnding, liveEnded, finishRecorder with stopNs,
    // recordingEnded, then the report, which is skipped for a recording that only streams.
    void end(int64_t stopNs, uint64_t clientDropped) override {
        recordingEnding(link_.peerPid());
        liveEnded(link_.peerPid(), liveOf(*recorder_));
        const bool fileless = streamsOnly_;
        RecorderStats stats = finishRecorder(std::move(recorder_), stopNs);
        recordingEnded(link_.peerPid());
        if (!fileless) reportRecording(link_, stats, clientDropped);
    }

    // Set by startFileMode after construction; the default is false.
    bool streamsOnly_ = false;

private:
    Connection &link_;
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace

std::unique_ptr<RecordingMode> startFileMode(Connection &link, const wire::Start &s, int64_t startNs) {
    // A stream OUTPUT goes live alone, with no file.
    const bool streamsOnly = streamurl::kindOf(s.output) != streamurl::Kind::NotAStream;
    const StreamChoice choice = readStreamChoice(link.program, link.verbosity);
    OutputTarget target;
    Error refused;
    if (!streamsOnly && !resolveOutput(s.output, &target, &refused))
        return link.reply(false, refused.line("mivoClientCreate")), nullptr;
    RecorderSettings settings;
    copyPicture(s, &settings);
    if (streamsOnly || !choice.url.empty()) encodeForStreaming(choice, &settings.encoding);
    settings.path = target.path;
    settings.container = target.container;
    settings.startTimeNs = startNs;
    settings.queueCapacity = s.slotCount;
    settings.verbosity = s.verbosity;
    settings.sound = soundOf(s, link.peerPid(), link.program);
    // The callback holds link by reference, so the recorder must be finished before the Connection
    // goes.
    settings.onFailure = [&link](const std::string &line) { link.sendEnded(line); };
    // The target's open descriptor passes to the recorder's settings.
    settings.fd = target.releaseFd();
    Error error;
    std::unique_ptr<Recorder> recorder = startRecorder(settings, &error);
    if (!recorder) return link.reply(false, error.line("mivoClientCreate")), nullptr;
    const std::shared_ptr<Live> live = liveOf(*recorder);
    const std::string url = streamsOnly ? std::string(s.output) : choice.url;
    std::string why;
    // If the stream fails to start, a streams-only recording is finished and refused. A recording
    // that also writes a file logs a warning and keeps only its file.
    if (!url.empty() && !live->start(url, &why)) {
        if (streamsOnly) {
            finishRecorder(std::move(recorder));
            return link.reply(false, "mivoClientCreate(): " + why + "; nothing is recorded\n"), nullptr;
        }
        serverLog(link.verbosity, LogWarn, "vornaRecorder(): %s; the recording goes to its file alone\n", why.c_str());
    }
    const std::string shown = streamsOnly ? shownStreamUrl(url) : target.path;
    liveStarted(link.peerPid(), live, streamsOnly ? url : std::string());
    // Set only once everything has started, so any refusal before this closes the connection
    // instead of ending a recording.
    link.recording = true;
    // The mark callback holds this raw pointer, which stays valid only while the recorder is
    // alive.
    Recorder *marked = recorder.get();
    recordingStarted(link.peerPid(), shown, soundTitles(*recorder),
                     [marked](int64_t atNs, const std::string &label) { return markRecorder(*marked, atNs, label); });
    notices(link.notify).tell(notice::recording(link.program, shown), link.verbosity);
    link.reply(true, printable(shown));
    // The recorder's ownership moves into the mode, which finishes it in end().
    auto mode = std::make_unique<FileMode>(link, std::move(recorder));
    mode->streamsOnly_ = streamsOnly;
    return mode;
}

}  // namespace server
