// The replay buffer's sink: the packets of the last seconds (never raw frames), cut into a new
// file on request. Their bytes stay in memory, or with `disk` in a file of ring_disk.h while the
// ring keeps only their index; the keep, trim and save rules are the same. The worker keeps and
// trims; a save, on its caller's thread, holds the ring only while it takes references to the
// packets (or their index), then writes them through a file sink of its own, so the encoder never
// waits for a file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "sinks/muxer.h"
#include "sinks/output.h"
#include "sinks/chapters.h"
#include "sinks/ring_disk.h"
#include "base/packet.h"
#include "sinks/sink.h"

struct AVCodecParameters;

namespace server {

struct RingSettings {
    uint32_t seconds = 0;  // REPLAY: how far back a save reaches
    double fps = 30.0;
    bool constantRate = false;                  // FRAME_RATE_MODE = constant
    std::string output;                         // the program's OUTPUT URL: clips are named after it
    std::string program;                        // the program's short name, for names and messages
    bool notify = false;                        // NOTIFY: the desktop hears of each save
    int64_t timeZeroNs = 0;                     // CLOCK_MONOTONIC of the packets' time zero
    uint64_t ceilingBytes = uint64_t(1) << 30;  // in memory, the ring never holds more than this
    std::string diskFolder;                     // REPLAY_STORAGE = disk: the packets' file goes here
    RingDisk::Writer diskWriter;                // how its bytes reach the file: pwrite when empty
    size_t soundTracks = 0;
    uint32_t verbosity = kDefaultVerbosity;
    bool clearOnSave = false;  // REPLAY_CLEAR_ON_SAVE: a saved clip's packets leave the ring
    std::string onSave;        // ON_SAVE: run with each clip's path
};

struct SavedClip {
    bool ok = false;
    std::string path;    // the file written
    double seconds = 0;  // how much it holds
    std::string error;   // the ERROR line (already logged) when !ok
};

class RingSink : public Sink {
public:
    // With a diskFolder whose file cannot be made, the packets stay in memory after one WARN.
    explicit RingSink(const RingSettings &settings);
    ~RingSink() override;

    void video(const AVPacket &packet) override;
    void sound(size_t track, const AVPacket &packet) override;
    void broken(const std::string &cause, bool soundOnly) override;
    // Kept beside the packets while they hold its moment; a clip that holds it gets it as a chapter.
    void mark(int64_t ms, const std::string &label) override;

    // Writes the last `lastSeconds` (0: all REPLAY allows) before `requestNs` to a new file,
    // with the streams `video` and `sound` describe. Any thread. With clearOnSave, a clip
    // written leaves the ring holding only what comes after `requestNs`, from a keyframe on.
    SavedClip save(double lastSeconds, int64_t requestNs, const AVCodecParameters &video, const SoundStreams &sound);

    // How many seconds of pictures it holds now, and the bytes of its packets. Any thread.
    double heldSeconds();
    uint64_t heldBytes();
    // Whether its packets are on disk.
    bool onDisk() const { return disk_ != nullptr; }

private:
    struct Entry {
        int64_t pts = 0;  // milliseconds (sound: samples) from time zero
        int64_t dts = 0, duration = 0;
        int flags = 0, size = 0;
        uint64_t offset = 0;  // on disk: where its bytes are
        PacketPtr packet;     // in memory: the packet itself
        bool key = false;
        size_t bytes = 0;
    };
    struct Piece;

    int store(const AVPacket &packet, bool picture, Entry *entry);
    bool dropOldest(bool forKeyframe);
    std::string noRoom(int error) const;
    void keep(Entry entry);
    void dropFront(size_t count);
    void clearUpTo(int64_t ms);
    void releaseDisk(bool tight = false);
    PacketPtr load(Piece &piece);
    int64_t frameMs() const;
    SavedClip failed(const std::string &why, bool kept = true);

    RingSettings settings_;
    Container container_ = Container::Matroska;
    std::string recordingPath_;  // the path OUTPUT names, which clips are named after
    std::mutex lock_;
    std::deque<Entry> ring_;
    MarkList marks_;
    std::vector<std::deque<Entry>> soundRings_;  // one a track
    uint64_t bytes_ = 0;
    bool ceilingSaid_ = false;
    std::unique_ptr<RingDisk> disk_;
    std::multiset<uint64_t> pinned_;  // offsets a save still reads from; not punched out
    bool fullSaid_ = false, limitSaid_ = false;
    bool waitKey_ = false;    // a picture could not be kept: none until the next keyframe
    std::string droppedFor_;  // why the ring was emptied for room, until it holds a picture again
    bool soundBroken_ = false;
    bool videoBroken_ = false;
};

}  // namespace server
