// The replay buffer's sink: the packets of the last seconds in memory (never raw frames), cut
// into a new file on request. The worker keeps and trims; a save, on its caller's thread, holds
// the ring only while it takes references to the packets, then writes them through a file sink
// of its own, so the encoder never waits for a file.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "output.h"
#include "packet.h"
#include "sink.h"

struct AVCodecParameters;

namespace mivo {

struct RingSettings {
    uint32_t seconds = 0;                       // REPLAY: how far back a save reaches
    double fps = 30.0;
    std::string output;                         // the program's OUTPUT URL: clips are named after it
    std::string program;                        // the program's short name, for names and messages
    bool notify = false;                        // NOTIFY: the desktop hears of each save
    int64_t timeZeroNs = 0;                     // CLOCK_MONOTONIC of the packets' time zero
    uint64_t ceilingBytes = uint64_t(1) << 30;  // the ring never holds more than this
    size_t soundTracks = 0;
    uint32_t verbosity = kDefaultVerbosity;
};

struct SavedClip {
    bool ok = false;
    std::string path;    // the file written
    double seconds = 0;  // how much it holds
    std::string error;   // the ERROR line (already logged) when !ok
};

class RingSink : public Sink {
public:
    explicit RingSink(const RingSettings &settings);

    void video(const AVPacket &packet) override;
    void sound(size_t track, const AVPacket &packet) override;
    void broken(const std::string &cause, bool soundOnly) override;

    // Writes the last `lastSeconds` (0: all REPLAY allows) before `requestNs` to a new file,
    // with the streams `video` and `sound` describe. Any thread.
    SavedClip save(double lastSeconds, int64_t requestNs, const AVCodecParameters &video,
                   const std::vector<const AVCodecParameters *> &sound);

    // How many seconds of pictures it holds now, and the bytes of its packets. Any thread.
    double heldSeconds();
    uint64_t heldBytes();

private:
    struct Entry {
        PacketPtr packet;  // pts in milliseconds (sound: samples) from time zero
        bool key;
        size_t bytes;
    };

    void keep(PacketPtr packet);
    void dropFront(size_t count);
    int64_t frameMs() const;
    SavedClip failed(const std::string &why);

    RingSettings settings_;
    Container container_ = Container::Matroska;
    std::string recordingPath_;  // the path OUTPUT names, which clips are named after
    std::mutex lock_;
    std::deque<Entry> ring_;
    std::vector<std::deque<Entry>> soundRings_;  // one a track
    uint64_t bytes_ = 0;
    bool ceilingSaid_ = false;
    bool soundBroken_ = false;
    bool videoBroken_ = false;
};

}  // namespace mivo
