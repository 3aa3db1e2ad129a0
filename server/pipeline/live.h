// A pipeline's live stream, started and stopped while the pipeline runs: `STREAM` starts it with
// each recording, `vorna stream on|off` at any time, a stream OUTPUT with the pipeline itself.
// Session threads call it; the pipeline's worker feeds the stream sink like any other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "sinks/stream_sink.h"

namespace server {

class Pipeline;

class Live {
public:
    Live(Pipeline &pipeline, uint32_t verbosity) : pipeline_(&pipeline), verbosity_(verbosity) {}

    // Starts streaming to `url` (an rtmp://, rtmps:// or srt:// URL) from the next frame on,
    // which is made a keyframe. False and why (the URL in it with its key hidden) when it
    // streams already or cannot.
    bool start(const std::string &url, std::string *why);
    // Stops the stream, sending what it holds (a moment at most). False when none ran.
    bool stop();
    // Whether it streams now, and how it goes.
    bool stats(StreamStats *out) const;
    // The pipeline is about to finish, and finishes the stream with it: no start after this.
    void close();

private:
    mutable std::mutex lock_;
    Pipeline *pipeline_;
    std::shared_ptr<StreamSink> sink_;
    const uint32_t verbosity_;
};

}  // namespace server
