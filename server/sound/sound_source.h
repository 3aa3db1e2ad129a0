// A sound source: one kind of sound an AUDIO entry or MICROPHONE names, behind one interface,
// one file each (source_*.cpp). A source either takes playback streams, each through a monitor
// of its own (the program's, an application's), or records one device of the sound server (the
// desktop's monitor, a named sink's monitor or source, the microphone). SoundCapture connects
// them; a track mixes the sources its entry joins with '+'.
#pragma once

#include <memory>
#include <string>

#include "base/frame.h"

namespace server {

// What the sound server shows of a playback stream (a sink input), for a source to claim it.
struct PlaybackStream {
    uint32_t index = 0;
    int pid = 0;             // application.process.id, as the stream's process sees itself; 0: none
    std::string binary;      // application.process.binary
    std::string name;        // application.name
    std::string vornaId;     // application.vorna.id, which `vorna run` sets through PULSE_PROP
    std::string streamName;  // media.name
};

class SoundSource {
public:
    enum class Takes { Streams, Device };
    virtual ~SoundSource() = default;

    virtual Takes takes() const = 0;
    // As AUDIO names it, and as the track's title in the file shows it.
    virtual std::string title() const = 0;
    // For the WARN lines: "the program's sound", and what to do when it fails ("; ...").
    virtual std::string what() const = 0;
    virtual std::string advice() const { return {}; }

    // Streams: whether this playback stream is the source's. On the sound server's thread.
    virtual bool claims(const PlaybackStream &) const { return false; }
    // Device: the name it is recorded by; empty for the default source.
    virtual std::string device() const { return {}; }
    // Device: whether the name is a sink's or a source's, looked up among them and followed
    // until it appears (device:NAME); otherwise connected to as it stands.
    virtual bool looksUp() const { return false; }
    // Device: whether it is a monitor, whose samples come as the sink mixes them.
    virtual bool isMonitor() const { return false; }
    // Whether it takes the program's own streams (those are watched for playing past the server).
    virtual bool isProgram() const { return false; }
};

// The source an entry names. `proc` is where the process tree is read, "/proc" but in tests.
// `programName` is the program's short name, its streams' last resort in a sandbox.
std::unique_ptr<SoundSource> makeSoundSource(const SoundSourceChoice &choice, int programPid,
                                             const std::string &programName, const char *proc = "/proc");

// Sources of each kind, one file each.
std::unique_ptr<SoundSource> programSource(int programPid, const std::string &programName, const char *proc);
std::unique_ptr<SoundSource> desktopSource();
std::unique_ptr<SoundSource> appSource(const std::string &name);
std::unique_ptr<SoundSource> deviceSource(const std::string &name);
std::unique_ptr<SoundSource> microphoneSource(const std::string &name);

// A track's title: its sources' titles joined as AUDIO joins them.
std::string trackTitle(const SoundTrackChoice &track);

}  // namespace server
