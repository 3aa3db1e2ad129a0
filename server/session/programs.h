// The programs a server serves: each one's control link (Register), the file it records to, and
// the commands of `vorna status | toggle | save` that act on them. Every session thread reaches
// the one list through these calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keys/key_watcher.h"
#include "wire.h"

namespace server {

class Replay;
class Live;

// The REPLAY_HOTKEY keys a Register names, and its MARK_HOTKEY.
std::vector<SaveKey> saveKeysOf(const wire::Register &request);
SaveKey markKeyOf(const wire::Register &request);
// The program `pid` (SO_PEERCRED's) is reachable through the control link `fd`, or draws one more
// window. `fd` stays the caller's.
void registerProgram(int fd, pid_t pid, const wire::Register &request);
// The program on control link `fd` draws a Wayland surface of width x height pixels now.
void surfaceSized(int fd, uint32_t width, uint32_t height);
// The control link `fd` is closing.
void forgetProgram(int fd);

// Puts a chapter mark at `atNs` titled `label` into a recording; false when it takes none.
using MarkRecording = std::function<bool(int64_t atNs, const std::string &label)>;

// The recording of process `pid` goes to `path` / has ended; the program's mark is told.
// `tracks`: its sound tracks' titles, for `vorna status`. A recording on a pipeline of its own
// takes its chapter marks through `mark` until recordingEnding, before its end; one riding on
// the replay buffer gets the buffer's.
void recordingStarted(pid_t pid, const std::string &path, const std::vector<std::string> &tracks = {},
                      MarkRecording mark = {});
void recordingEnding(pid_t pid);
void recordingEnded(pid_t pid);

// The replay buffer of process `pid` has started / ended.
void replayStarted(pid_t pid, std::shared_ptr<Replay> replay);
void replayEnded(pid_t pid);
// The replay buffer of process `pid`; null when it has none.
std::shared_ptr<Replay> replayOf(pid_t pid);

// The live stream of process `pid`'s recording or buffer can be started and stopped from now
// on / no more. `url` is the stream OUTPUT it records to; empty: `vorna stream on` reads STREAM.
void liveStarted(pid_t pid, std::shared_ptr<Live> live, const std::string &url);
void liveEnded(pid_t pid, const std::shared_ptr<Live> &live);

// What the key watcher of a display needs of each program on it.
std::vector<WatchedProgram> programsOn(const std::string &display);

// Hands the program on control link `fd` (still `pid`'s) a press of its hotkey at X time
// `xTime` (0: none) that records `window` (0: the next window it draws). False when it could not
// be sent.
bool pressFor(int fd, pid_t pid, uint32_t xTime, uint32_t window);

// Tells the program `pid`, over each of its control links, what its mark shows; without waiting,
// and nothing when it has no link.
void signFor(pid_t pid, wire::SignKind kind);

// What a chapter mark reached: the file recorded to, and whether the replay buffer took it.
struct Marked {
    std::string recording;  // empty: none
    bool buffer = false;
    bool any() const { return !recording.empty() || buffer; }
};
// A chapter mark at `atNs` titled `label` (empty: "Mark N") in the recording of process `pid` and
// in its replay buffer; the program's mark shows it. Returns at once.
Marked markFor(pid_t pid, int64_t atNs, const std::string &label);

// Saves the replay buffer of process `pid`, if it has one, on a thread of its own.
void saveInBackground(pid_t pid, uint32_t seconds);

// Answers one command on `fd`: its lines, then the last answer with how many programs it reached.
void serveCommand(int fd, const wire::Command &command);

// Answers a request that was not understood: one error line, and nothing changes.
void refuseCommand(int fd, const std::string &why);

}  // namespace server
