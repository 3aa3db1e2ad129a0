// A recording to a file, on a pipeline of its own.
#include "base/clock.h"
#include "notices/notices.h"
#include "session/programs.h"
#include "session/recording_mode.h"
#include "sinks/output.h"

namespace server {
namespace {

class FileMode : public RecordingMode {
public:
    FileMode(Connection &link, std::unique_ptr<Recorder> recorder) : link_(link), recorder_(std::move(recorder)) {}

    void frame(const FrameRef &frame) override { submitFrame(*recorder_, frame); }

    void end(int64_t stopNs, uint64_t clientDropped) override {
        recordingEnding(link_.peerPid());
        RecorderStats stats = finishRecorder(std::move(recorder_), stopNs);
        recordingEnded(link_.peerPid());
        reportRecording(link_, stats, clientDropped);
    }

private:
    Connection &link_;
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace

std::unique_ptr<RecordingMode> startFileMode(Connection &link, const wire::Start &s, int64_t startNs) {
    OutputTarget target;
    Error refused;
    if (!resolveOutput(s.output, &target, &refused))
        return link.reply(false, refused.line("mivoClientCreate")), nullptr;
    RecorderSettings settings;
    copyPicture(s, &settings);
    settings.path = target.path;
    settings.container = target.container;
    settings.startTimeNs = startNs;
    settings.queueCapacity = s.slotCount;
    settings.verbosity = s.verbosity;
    settings.sound = soundOf(s, link.peerPid(), link.program);
    settings.onFailure = [&link](const std::string &line) { link.sendEnded(line); };
    settings.fd = target.releaseFd();
    Error error;
    std::unique_ptr<Recorder> recorder = startRecorder(settings, &error);
    if (!recorder) return link.reply(false, error.line("mivoClientCreate")), nullptr;
    link.recording = true;
    Recorder *marked = recorder.get();
    recordingStarted(link.peerPid(), target.path, soundTitles(*recorder),
                     [marked](int64_t atNs, const std::string &label) { return markRecorder(*marked, atNs, label); });
    notices(link.notify).tell(notice::recording(link.program, target.path), link.verbosity);
    link.reply(true, printable(target.path));
    return std::make_unique<FileMode>(link, std::move(recorder));
}

}  // namespace server
