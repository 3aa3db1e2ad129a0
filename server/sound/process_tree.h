// The recorded program's process tree, as a /proc tree shows it: whose playback streams are the
// program's, and which sound devices the program holds open past the sound server. `proc` is
// where that tree is mounted, "/proc" but in tests.
#pragma once

#include <string>

namespace server {

// Whether `pid` is `ancestor` or one of its descendants, by the parents in `proc`.
bool descendsFrom(int pid, int ancestor, const char *proc = "/proc");

// Whether `path` names a sound device that plays past the sound server: an ALSA playback device
// (/dev/snd/pcmC0D0p) or OSS's /dev/dsp and /dev/audio. Capture devices, the mixer and the control
// devices do not count: the sound server's clients open those too.
bool isPlaybackDevice(const char *path);

// A process in a PID namespace of its own sees itself under another pid than ours; the NSpid:
// line of proc/PID/status lists its pid in each namespace, ours first. The pid, as we see it, of
// `ancestor` or one of its descendants that sees itself as `innerPid` in a nested namespace; 0 if
// none does.
int descendantSeenAs(int innerPid, int ancestor, const char *proc = "/proc");

// Whether `pid` is not, as we see it, a process named `binary` (the sound server's
// application.process.binary): a sandbox's own pid, of which the sound server knows no more.
bool looksNamespaced(int pid, const std::string &binary, const char *proc = "/proc");

struct HeldDevice {
    int pid = 0;
    std::string name;    // the process's, as /proc/PID/stat has it
    std::string device;  // the path it holds open
};

// Finds a playback device held open by `root` or one of its descendants, by the links in
// proc/PID/fd. Processes whose descriptors cannot be read (another user's) are passed over.
bool findPlaybackDevice(int root, HeldDevice *found, const char *proc = "/proc");

}  // namespace server
