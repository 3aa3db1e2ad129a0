/*
 * Each method here takes lock_, so session threads see pipeline_ and sink_ change together: start
 * opens a stream sink suited to the URL's kind and attaches it to the pipeline, stop detaches it
 * at the current monotonic time, stats copies its figures, and close clears the pipeline so that
 * no later start succeeds.
 */
#include "pipeline/live.h"

#include "base/clock.h"
#include "pipeline/pipeline.h"
#include "stream_url.h"

namespace server {

bool Live::start(const std::string &url, std::string *why) {
    const streamurl::Kind kind = streamurl::kindOf(url.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    // pipeline_ is null only after close().
    if (!pipeline_) return *why = "its recording is ending", false;
    if (sink_) return *why = "it streams already, to " + sink_->stats().shownUrl, false;
    if (kind == streamurl::Kind::NotAStream)
        return *why = shownStreamUrl(url) + " is no rtmp://, rtmps:// or srt:// URL", false;
    StreamSettings settings;
    settings.url = url;
    // SRT URLs are muxed as MPEG-TS, the other accepted kinds as FLV.
    settings.format = kind == streamurl::Kind::Srt ? StreamFormat::MpegTs : StreamFormat::Flv;
    settings.timeZeroNs = pipeline_->settings().startTimeNs;
    settings.verbosity = verbosity_;
    const SoundStreams sound = pipeline_->soundParameters();
    std::string cause;
    std::shared_ptr<StreamSink> sink = StreamSink::open(settings, pipeline_->videoParameters(),
                                                        sound.empty() ? nullptr : sound.front().parameters, &cause);
    if (!sink) return *why = "cannot stream to " + shownStreamUrl(url) + ": " + cause, false;
    if (!pipeline_->attach(sink)) return *why = "its recording is ending", false;
    sink_ = std::move(sink);
    return true;
}

bool Live::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!sink_ || !pipeline_) return false;
    pipeline_->detach(sink_, monotonicNs());
    sink_.reset();
    return true;
}

bool Live::stats(StreamStats *out) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!sink_) return false;
    *out = sink_->stats();
    return true;
}

void Live::close() {
    std::lock_guard<std::mutex> hold(lock_);
    pipeline_ = nullptr;
    sink_.reset();
}

}  // namespace server
