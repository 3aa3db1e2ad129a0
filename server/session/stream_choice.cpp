/*
 * Finds a program's stream URL, notes whether any of its settings files names KEYFRAME_INTERVAL,
 * and applies streaming defaults to an encoding. readStreamChoice takes the URL from the extra
 * settings, then walks every settings file through visit. visit reads each file with take into a
 * Look of its own. A file that holds a stream URL and has group or other read bits is warned of
 * once per path for the server's life.
 */
#include "session/stream_choice.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/log.h"
#include "config_files.h"
#include "extra_settings.h"
#include "stream_url.h"

namespace server {
namespace {

struct Look {
    StreamChoice *choice;
    uint32_t verbosity;
    bool holdsUrl = false;
};

void take(void *context, const char *key, const char *value) {
    auto *look = static_cast<Look *>(context);
    if (strcmp(key, "KEYFRAME_INTERVAL") == 0) look->choice->keyframeSet = true;
    // Spaces and tabs before the value are skipped before asking whether it is a stream.
    if ((strcmp(key, "STREAM") == 0 || strcmp(key, "OUTPUT") == 0) &&
        streamurl::kindOf(value + strspn(value, " \t")) != streamurl::Kind::NotAStream)
        look->holdsUrl = true;
}

std::mutex saidLock;
std::set<std::string> said;  // the files warned of, once in the server's life

void visit(void *context, config::FileKind, const char *path) {
    auto *look = static_cast<Look *>(context);
    // A fresh Look for each file, so holdsUrl reflects this file alone, while keyframeSet still
    // lands in the shared choice.
    Look here{look->choice, look->verbosity};
    auto walk = std::make_unique<config::Walk>();
    if (!config::readFile(walk.get(), path, take, &here, config::Faults::Quiet) || !here.holdsUrl) return;
    struct stat st {};
    if (stat(path, &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH))) return;
    {
        std::lock_guard<std::mutex> hold(saidLock);
        // insert returns false for a path already warned of, so each path warns once even when
        // sessions walk files at the same time.
        if (!said.insert(path).second) return;
    }
    serverLog(look->verbosity, LogWarn,
              "vornaRecorder(): %s holds a stream URL, whose key is a secret, and others may read it; make it yours "
              "alone with 'chmod 600 %s'\n",
              printable(path).c_str(), printable(path).c_str());
}

}  // namespace

StreamChoice readStreamChoice(const std::string &program, uint32_t verbosity) {
    StreamChoice choice;
    auto settings = std::make_unique<extra::ExtraSettings>();
    extra::readExtraSettings(settings.get(), program.c_str(), nullptr, nullptr);
    choice.url = settings->stream;
    Look look{&choice, verbosity};
    auto walk = std::make_unique<config::Walk>();
    config::walkFiles(walk.get(), program.c_str(), visit, &look, config::Faults::Quiet);
    return choice;
}

void encodeForStreaming(const StreamChoice &choice, Encoding *encoding) {
    // A zero bitrate becomes kStreamKbits (6000); a nonzero one is kept.
    if (encoding->bitrateKbits == 0) encoding->bitrateKbits = kStreamKbits;
    if (!choice.keyframeSet) encoding->keyframeIntervalMs = kStreamKeyframeMs;
}

}  // namespace server
