/*
 * Builds a recording out of one pipeline and, unless the path is empty, one file sink attached to
 * it. startRecorder fills in defaults and copies the recording's settings into PipelineSettings.
 * It starts the pipeline, puts a Live on it, then opens and attaches the file. submitFrame and
 * markRecorder check the file's failure before asking the pipeline. finishRecorder closes the live
 * stream, finishes the pipeline, then merges the file's result with the pipeline's counters. The
 * deleter is defined here because Recorder is complete only in this file.
 */
#include "pipeline/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "sinks/file_sink.h"
#include "sinks/muxer.h"
#include "pipeline/pipeline.h"

namespace server {

// Owns everything a recording holds; `live` is made on the pipeline and is closed before the
// pipeline finishes.
class Recorder {
public:
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<FileSink> file;  // null for a stream alone
    std::shared_ptr<Live> live;
};

std::vector<std::string> soundTitles(const Recorder &recorder) {
    std::vector<std::string> titles;
    for (const SoundStream &s : recorder.pipeline->soundParameters()) titles.push_back(s.title);
    return titles;
}

std::unique_ptr<Recorder> startRecorder(const RecorderSettings &settings, Error *error) {
    RecorderSettings s = settings;
    // Zero means now. This time is both the pipeline's and the file's time zero, so the packets
    // and the file agree.
    if (s.startTimeNs == 0) s.startTimeNs = monotonicNs();
    // A missing output size falls back to the captured one. For example, 0×720 against a 1920×1080
    // area gives 1920×1080.
    if (s.outWidth == 0 || s.outHeight == 0) {
        s.outWidth = s.width;
        s.outHeight = s.height;
    }
    OutputTarget target;
    target.path = s.path;
    target.fd = s.fd;
    target.container = s.container;
    // Taken before the file may be closed, to give back the name only while it is still ours.
    struct stat file {};
    const bool known = s.fd >= 0 && fstat(s.fd, &file) == 0;
    // Closes the fd taken from the target and gives back the reserved name, then yields the null
    // that startRecorder returns.
    auto refuse = [&](const std::string &why, ErrorKind kind = ErrorKind::System) {
        *error = {kind, "cannot record to " + (s.path.empty() ? std::string("the stream") : s.path) + ": " + why};
        if (target.fd >= 0) close(target.releaseFd());
        if (known) releaseOutput(s.path, file.st_dev, file.st_ino);
        return nullptr;
    };
    // This check comes after refuse is defined so that even a Setting error closes the fd and
    // gives back the name.
    if (s.width == 0 || s.height == 0) return refuse("the area is empty", ErrorKind::Setting);

    PipelineSettings p;
    p.video.width = s.width;
    p.video.height = s.height;
    p.video.outWidth = s.outWidth;
    p.video.outHeight = s.outHeight;
    p.video.fps = s.fps;
    p.video.encoding = s.encoding;
    p.video.globalHeader = keepsGlobalHeader(s.container);
    p.startTimeNs = s.startTimeNs;
    p.queueCapacity = s.queueCapacity;
    p.idleHelper = s.idleHelper;
    p.idleHelperRetryMs = s.idleHelperRetryMs;
    p.verbosity = s.verbosity;
    p.sound = s.sound;
    p.withoutSound = (s.path.empty() ? std::string("the stream") : printable(s.path)) + " has no sound";
    std::unique_ptr<Recorder> recorder;
    // Allocation failure here still goes through refuse, so the fd is closed.
    try {
        recorder = std::make_unique<Recorder>();
    } catch (const std::bad_alloc &) {
        return refuse("out of memory");
    }
    std::string cause;
    recorder->pipeline = Pipeline::start(p, &cause);
    // Pipeline::start may leave the cause empty; a fixed text stands in so the message always ends
    // with a reason.
    if (!recorder->pipeline) return refuse(cause.empty() ? "the encoder could not be set up" : cause);

    recorder->live = std::make_shared<Live>(*recorder->pipeline, s.verbosity);
    // A stream alone has no file sink, and its stats come only from the pipeline.
    if (s.path.empty()) return recorder;
    FileSinkSettings f;
    f.fps = s.fps;
    f.constantRate = s.encoding.constantRate;
    f.timeZeroNs = s.startTimeNs;
    f.zeroMs = 0;
    f.verbosity = s.verbosity;
    f.onFailure = s.onFailure;
    recorder->file =
        FileSink::open(target, recorder->pipeline->videoParameters(), recorder->pipeline->soundParameters(), f, &cause);
    // The pipeline is already running here, so it is finished before returning null.
    if (!recorder->file || !recorder->pipeline->attach(recorder->file)) {
        recorder->pipeline->finish();
        *error = {ErrorKind::System, "cannot record to " + s.path + ": " + cause};
        return nullptr;
    }
    return recorder;
}

bool submitFrame(Recorder &recorder, const FrameRef &frame) {
    // Once the file has failed, frames are still released and counted as dropped, so the frame
    // path sees the same false as for a full queue.
    if (recorder.file && recorder.file->failed()) {
        releaseFrame(frame);
        recorder.pipeline->noteDropped();
        return false;
    }
    return recorder.pipeline->submit(frame);
}

void noteDropped(Recorder &recorder) {
    recorder.pipeline->noteDropped();
}

bool markRecorder(Recorder &recorder, int64_t atNs, const std::string &label) {
    // Asks the file before the pipeline, so no mark is queued once the file has failed.
    return !recorder.file->failed() && recorder.pipeline->mark(atNs, label);
}

bool recorderFailed(Recorder &recorder) {
    return recorder.file && recorder.file->failed();
}

std::shared_ptr<Live> liveOf(Recorder &recorder) {
    return recorder.live;
}

RecorderStats statsOf(const FileStats &file) {
    RecorderStats stats;
    stats.path = file.path;
    stats.framesWritten = file.framesWritten;
    stats.durationSeconds = file.durationSeconds;
    stats.failed = file.failed;
    stats.discarded = file.discarded;
    return stats;
}

RecorderStats finishRecorder(std::unique_ptr<Recorder> recorder, int64_t stopTimeNs) {
    if (!recorder) return {};
    recorder->live->close();
    // finish joins the worker, so the file's stats read afterwards are final.
    const PipelineStats p = recorder->pipeline->finish(stopTimeNs);
    RecorderStats stats = recorder->file ? statsOf(recorder->file->stats()) : RecorderStats{};
    stats.framesDropped = p.framesDropped;
    stats.framesByHelper = p.framesByHelper;
    stats.takeovers = p.takeovers;
    stats.restarts = p.restarts;
    stats.batchCpuSeconds = p.batchCpuSeconds;
    stats.idleCpuSeconds = p.idleCpuSeconds;
    return stats;
}

}  // namespace server

// Defined where Recorder is complete, as the specialization in recorder.h requires.
void std::default_delete<server::Recorder>::operator()(server::Recorder *recorder) const {
    delete recorder;
}
