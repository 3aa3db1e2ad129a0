/*
 * Runs the replay buffer: one pipeline with a ring sink attached from the start, and a Live on it.
 * A save first lets the pipeline catch up to the request time, then cuts the clip out of the ring.
 * Background saves run on detached threads and are counted under savesLock, so stopReplay can wait
 * for them after finishing the pipeline. A recording while the buffer runs is a file sink attached
 * to the same pipeline and detached at its stop. It shares the pipeline's time zero, fps and rate
 * mode.
 */
#include "pipeline/replay.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "sinks/file_sink.h"
#include "sinks/muxer.h"
#include "pipeline/pipeline.h"

namespace server {

class Replay {
public:
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<RingSink> ring;
    std::shared_ptr<Live> live;
    // Saves on threads of their own, which the buffer's end waits for.
    std::mutex savesLock;
    std::condition_variable savesDone;
    int savesUnderWay = 0;
    bool clearOnSave = false;
};

std::shared_ptr<Replay> startReplay(const ReplaySettings &settings, Error *error) {
    auto replay = std::make_shared<Replay>();
    PipelineSettings p;
    p.video = settings.video;
    // Clips go to files named like the recordings: their container decides the headers.
    std::string path;
    // The decode error is not used: an output that is not a file URL falls back to Matroska for
    // the header choice.
    Error unused;
    p.video.globalHeader = keepsGlobalHeader(
        decodeFileUrl(settings.output.c_str(), &path, &unused) ? containerForPath(path) : Container::Matroska);
    // The same time zero goes to the ring below, so the ring's times match the packets'.
    p.startTimeNs = settings.startTimeNs ? settings.startTimeNs : monotonicNs();
    p.queueCapacity = settings.queueCapacity;
    p.verbosity = settings.verbosity;
    p.sound = settings.sound;
    p.withoutSound = "the replay buffer of " + settings.program + " keeps no sound";
    p.threadName = "vorna-replay";
    std::string cause;
    replay->pipeline = Pipeline::start(p, &cause);
    if (!replay->pipeline) {
        *error = {ErrorKind::System, "cannot keep a replay buffer: " + cause};
        return nullptr;
    }
    RingSettings r;
    r.seconds = settings.seconds;
    r.fps = settings.video.fps;
    r.constantRate = settings.video.encoding.constantRate;
    r.output = settings.output;
    r.program = settings.program;
    r.notify = settings.notify;
    r.timeZeroNs = p.startTimeNs;
    r.ceilingBytes = settings.ceilingBytes;
    r.diskFolder = settings.diskFolder;
    // Counted from the streams the pipeline actually opened, not from the settings.
    r.soundTracks = replay->pipeline->soundParameters().size();
    r.verbosity = settings.verbosity;
    r.clearOnSave = settings.clearOnSave;
    r.onSave = settings.onSave;
    replay->clearOnSave = settings.clearOnSave;
    replay->ring = std::make_shared<RingSink>(r);
    replay->pipeline->attach(replay->ring);
    replay->live = std::make_shared<Live>(*replay->pipeline, settings.verbosity);
    return replay;
}

bool submitToReplay(Replay &replay, const FrameRef &frame) {
    return replay.pipeline->submit(frame);
}

SavedClip saveReplay(Replay &replay, double lastSeconds, int64_t requestNs) {
    // Without catchUp, frames submitted just before the request might not have reached the ring
    // yet.
    replay.pipeline->catchUp(requestNs);
    // Asked before the ring is saved and emptied, so the frame after the save starts the ring
    // again on a keyframe.
    if (replay.clearOnSave) replay.pipeline->forceKeyframe();
    return replay.ring->save(lastSeconds, requestNs, replay.pipeline->videoParameters(),
                             replay.pipeline->soundParameters());
}

bool saveReplayInBackground(const std::shared_ptr<Replay> &replay, double lastSeconds, int64_t requestNs,
                            std::function<void(const SavedClip &)> done) {
    {
        std::lock_guard<std::mutex> hold(replay->savesLock);
        // Counted before the thread exists, so a stopReplay that starts meanwhile already waits
        // for this save.
        ++replay->savesUnderWay;
    }
    const auto finished = [replay] {
        std::lock_guard<std::mutex> hold(replay->savesLock);
        --replay->savesUnderWay;
        replay->savesDone.notify_all();
    };
    try {
        // The thread holds its own shared_ptr, so the Replay lives until the save ends. finished
        // runs before `done`, so stopReplay waits for the save, not for the callback.
        std::thread([replay, lastSeconds, requestNs, done, finished] {
            const SavedClip clip = saveReplay(*replay, lastSeconds, requestNs);
            finished();
            if (done) done(clip);
        }).detach();
        return true;
    } catch (const std::system_error &) {
        finished();
        return false;
    }
}

bool markReplay(Replay &replay, int64_t atNs, const std::string &label) {
    return replay.pipeline->mark(atNs, label);
}

std::vector<std::string> replaySoundTitles(Replay &replay) {
    std::vector<std::string> titles;
    for (const SoundStream &s : replay.pipeline->soundParameters()) titles.push_back(s.title);
    return titles;
}

double replayHeldSeconds(Replay &replay) {
    return replay.ring->heldSeconds();
}

uint64_t replayHeldBytes(Replay &replay) {
    return replay.ring->heldBytes();
}

bool replayOnDisk(Replay &replay) {
    return replay.ring->onDisk();
}

std::shared_ptr<FileSink> startReplayRecording(Replay &replay, OutputTarget &target,
                                               std::function<void(const std::string &)> onFailure, std::string *error) {
    // The file takes the pipeline's fps, rate mode and time zero, so its timestamps match the
    // packets the pipeline hands out.
    const PipelineSettings &p = replay.pipeline->settings();
    FileSinkSettings f;
    f.fps = p.video.fps;
    f.constantRate = p.video.encoding.constantRate;
    f.timeZeroNs = p.startTimeNs;
    f.verbosity = p.verbosity;
    f.onFailure = std::move(onFailure);
    std::shared_ptr<FileSink> file =
        FileSink::open(target, replay.pipeline->videoParameters(), replay.pipeline->soundParameters(), f, error);
    if (!file) return nullptr;
    if (!replay.pipeline->attach(file)) {
        // The file was already begun, so it is finished with stop 0 before it is dropped.
        file->finish(0);
        *error = "the replay buffer has ended";
        return nullptr;
    }
    return file;
}

RecorderStats stopReplayRecording(Replay &replay, const std::shared_ptr<FileSink> &file, int64_t stopNs) {
    // detach returns only after the sink's finish(), so the stats read next are final.
    replay.pipeline->detach(file, stopNs);
    return statsOf(file->stats());
}

std::shared_ptr<Live> liveOf(Replay &replay) {
    return replay.live;
}

void stopReplay(Replay &replay) {
    // The live stream closes first. finish then ends the ring and every riding recording and joins
    // the worker, and only after that are the background saves waited for.
    replay.live->close();
    replay.pipeline->finish();
    std::unique_lock<std::mutex> hold(replay.savesLock);
    replay.savesDone.wait(hold, [&] { return replay.savesUnderWay == 0; });
}

}  // namespace server
