#include "session/programs.h"

#include <sys/socket.h>

#include <X11/Xlib.h>

#include <cinttypes>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "keys/key_watcher.h"
#include "keys/x_errors.h"
#include "base/log.h"
#include "pipeline/live.h"
#include "pipeline/replay.h"
#include "session/stream_choice.h"

namespace server {
namespace {

struct Program {
    int fd;
    pid_t pid;
    std::string name;
    std::string display;
    std::vector<uint32_t> windows;  // the last registered first; 0: a Wayland surface
    uint64_t hotkey;
    std::vector<SaveKey> saveKeys;
    SaveKey markKey;
    uint32_t surfaceWidth = 0, surfaceHeight = 0;  // 0: not told yet
};

struct Recording {
    pid_t pid;
    std::string path;
    std::vector<std::string> tracks;
    MarkRecording mark;  // empty: it rides on the buffer, or is ending
};

struct Buffer {
    pid_t pid;
    std::shared_ptr<Replay> replay;
};

struct Streamable {
    pid_t pid;
    std::shared_ptr<Live> live;
    std::string url;  // a stream OUTPUT; empty: STREAM's
};

// The last Saved or Failed sign of a process while the mark shows it: a control link listed
// meanwhile hears it with the time left.
struct Flash {
    pid_t pid;
    wire::SignKind kind;
    int64_t untilNs;
};

std::mutex listLock;
std::vector<Program> programs;
std::vector<Recording> recordings;
std::vector<Buffer> buffers;
std::vector<Streamable> streamables;
std::vector<Flash> flashes;

template <typename Entry, typename Match>
void eraseFirst(std::vector<Entry> &list, Match match) {
    for (auto at = list.begin(); at != list.end(); ++at)
        if (match(*at)) {
            list.erase(at);
            return;
        }
}

std::string fieldText(const char *text, size_t size) {
    std::string out;
    if (!wire::terminated(text, size)) return out;
    for (const char *c = text; *c; ++c) out += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    return out;
}

// A mark's title as it came, UTF-8 included; control characters become blanks.
std::string labelText(const char *text, size_t size) {
    std::string out;
    if (!wire::terminated(text, size)) return out;
    for (const char *c = text; *c; ++c) out += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? ' ' : *c;
    return out;
}

void sendAnswer(int fd, bool ok, const std::string &text, bool last = false, uint32_t reached = 0) {
    auto answer = wire::make<wire::Answer>();
    answer.ok = ok ? 1 : 0;
    answer.last = last ? 1 : 0;
    answer.programs = reached;
    wire::copyText(answer.text, sizeof answer.text, text.c_str());
    // Blocking: the command's peer reads every line, and a stuck one holds only its own thread.
    ::send(fd, &answer, sizeof answer, MSG_NOSIGNAL);
}

void noteLostConnection(Display *, void *) {}

// The window's size as its X server has it now; "?x?" when it cannot be asked.
std::string windowSize(const std::string &displayName, uint32_t window) {
    quietXErrors();
    Display *display = XOpenDisplay(displayName.c_str());
    if (!display) return "?x?";
    XSetIOErrorExitHandler(display, noteLostConnection, nullptr);
    XWindowAttributes attributes{};
    const bool known = window && XGetWindowAttributes(display, window, &attributes);
    XCloseDisplay(display);
    return known ? formatText("%dx%d", attributes.width, attributes.height) : "?x?";
}

// What the program draws and its size: an X window's as its X server has it now, a Wayland
// surface's as the program last said. Not under the list's lock.
std::string drawnSize(const Program &p) {
    if (p.windows.front() != 0) return windowSize(p.display, p.windows.front());
    return "Wayland surface " +
           (p.surfaceWidth ? formatText("%" PRIu32 "x%" PRIu32, p.surfaceWidth, p.surfaceHeight) : std::string("?x?"));
}

wire::SignKind signOf(const SavedClip &clip) {
    return clip.ok ? wire::SignKind::Saved : wire::SignKind::Failed;
}

std::shared_ptr<Replay> bufferOf(pid_t pid) {
    for (const Buffer &b : buffers)
        if (b.pid == pid) return b.replay;
    return nullptr;
}

void sendSign(int fd, wire::SignKind kind, uint32_t remainingMs = 0) {
    auto sign = wire::make<wire::Sign>();
    sign.kind = uint32_t(kind);
    sign.remainingMs = remainingMs;
    ::send(fd, &sign, sizeof sign, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Under the list's lock: the flashes whose time is over are forgotten.
void forgetShownFlashes(int64_t now) {
    for (size_t i = flashes.size(); i-- > 0;)
        if (flashes[i].untilNs <= now) flashes.erase(flashes.begin() + std::ptrdiff_t(i));
}

void noteFlash(pid_t pid, wire::SignKind kind) {
    const int64_t now = monotonicNs();
    forgetShownFlashes(now);
    eraseFirst(flashes, [pid](const Flash &f) { return f.pid == pid; });
    const uint32_t ms = kind == wire::SignKind::Saved ? wire::kSavedSignMs : wire::kFailedSignMs;
    flashes.push_back({pid, kind, now + int64_t(ms) * 1000000});
}

const Streamable *streamableOf(pid_t pid) {
    for (const Streamable &l : streamables)
        if (l.pid == pid) return &l;
    return nullptr;
}

// "1h02m03s", "2m05s", "7s"
std::string lasting(int64_t ns) {
    const long long s = ns / 1000000000;
    if (s >= 3600) return formatText("%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
    if (s >= 60) return formatText("%lldm%02llds", s / 60, s % 60);
    return formatText("%llds", s);
}

std::string bytesText(uint64_t bytes) {
    if (bytes >= 1000000) return formatText("%.1f MB", double(bytes) / 1e6);
    if (bytes >= 1000) return formatText("%.1f kB", double(bytes) / 1e3);
    return formatText("%llu bytes", static_cast<unsigned long long>(bytes));
}

constexpr const char *kNotStreaming = "not streaming";

std::string streamState(const std::shared_ptr<Live> &live) {
    StreamStats stats;
    if (!live || !live->stats(&stats)) return kNotStreaming;
    return formatText("streaming to %s for %s%s, %s sent, %llu groups dropped", stats.shownUrl.c_str(),
                      lasting(monotonicNs() - stats.startedNs).c_str(), stats.connected ? "" : " (reconnecting)",
                      bytesText(stats.bytesSent).c_str(), static_cast<unsigned long long>(stats.groupsDropped));
}

std::string recordingOf(pid_t pid) {
    for (const Recording &r : recordings)
        if (r.pid == pid) return r.path;
    return {};
}

// "" when it has none, else " with the sound tracks program, microphone".
std::string tracksShown(const std::vector<std::string> &tracks) {
    std::string shown;
    for (const std::string &t : tracks) shown += (shown.empty() ? "" : ", ") + printable(t);
    return shown.empty() ? shown : " with the sound tracks " + shown;
}

std::string recordingTracksOf(pid_t pid) {
    for (const Recording &r : recordings)
        if (r.pid == pid) return tracksShown(r.tracks);
    return {};
}

// The key watchers' presses reach the programs through the list.
class ProgramKeys : public KeyTargets {
public:
    std::vector<WatchedProgram> programsOn(const std::string &display) override { return server::programsOn(display); }
    void press(const WatchedProgram &program, uint32_t xTime, uint32_t window) override {
        pressFor(program.fd, program.pid, xTime, window);
    }
    void save(const WatchedProgram &program, uint32_t seconds) override { saveInBackground(program.pid, seconds); }
    void mark(const WatchedProgram &program) override { markFor(program.pid, monotonicNs(), std::string()); }
};
ProgramKeys keyTargets;

}  // namespace

void registerProgram(int fd, pid_t pid, const wire::Register &request) {
    Program program{fd,
                    pid,
                    fieldText(request.program, sizeof request.program),
                    fieldText(request.display, sizeof request.display),
                    {request.window},
                    request.hotkey,
                    saveKeysOf(request),
                    markKeyOf(request)};
    if (program.name.empty()) program.name = "program";
    // A program with both an X11 window and a Wayland surface registers each on one link: the
    // Wayland side's Register names no display and no hotkey, and keeps the X11 side's, which
    // the key watcher finds the program by.
    std::string watchedBefore;
    bool again = false;
    {
        std::lock_guard<std::mutex> hold(listLock);
        for (Program &p : programs)
            if (p.fd == fd) {
                for (uint32_t w : p.windows)
                    if (w != request.window && program.windows.size() < wire::kWindowsKept)
                        program.windows.push_back(w);
                program.surfaceWidth = p.surfaceWidth;
                program.surfaceHeight = p.surfaceHeight;
                if (program.display.empty()) {
                    program.display = p.display;
                    program.hotkey = p.hotkey;
                }
                watchedBefore = p.display;
                p = program;
                again = true;
                break;
            }
    }
    // An X11 side that registers after the Wayland side brings the display to watch.
    if (again) {
        if (program.display != watchedBefore) watchDisplay(program.display, keyTargets);
        return;
    }
    for (const SaveKey &k : program.saveKeys)
        if (XStringToKeysym(k.key.c_str()) == NoSymbol)
            serverLog(kDefaultVerbosity, LogWarn,
                      "vornaRecorder(): REPLAY_HOTKEY's key %s is no key X knows, so it saves nothing of %s' replay "
                      "buffer; `vorna save` still does. See the README for the key names\n",
                      k.key.c_str(), program.name.c_str());
    if (!program.markKey.key.empty() && XStringToKeysym(program.markKey.key.c_str()) == NoSymbol)
        serverLog(kDefaultVerbosity, LogWarn,
                  "vornaRecorder(): MARK_HOTKEY's key %s is no key X knows, so it marks nothing of %s; `vorna mark` "
                  "still does. See the README for the key names\n",
                  program.markKey.key.c_str(), program.name.c_str());
    // Listed only once the key watcher listens: from the moment `vorna status` shows a program,
    // its hotkey reaches it, whichever way it reads its keys. Only this link's thread registers
    // its program, so nothing lists it meanwhile.
    watchDisplay(program.display, keyTargets);
    std::lock_guard<std::mutex> hold(listLock);
    programs.push_back(program);
    // `vorna run --record` starts the recording at the first frame, and a save or a failure can
    // come just as early; under load their Signs can go out while this link still waits for the
    // key watcher: the link hears them now, a flash with the time it has left. Under the lock, so
    // a sign sent meanwhile cannot overtake them. The flash first: a Failed ends the dot.
    const int64_t now = monotonicNs();
    forgetShownFlashes(now);
    for (const Flash &f : flashes)
        if (f.pid == pid) sendSign(fd, f.kind, uint32_t((f.untilNs - now + 999999) / 1000000));
    if (!recordingOf(pid).empty()) sendSign(fd, wire::SignKind::Recording);
}

std::vector<WatchedProgram> programsOn(const std::string &display) {
    std::vector<WatchedProgram> out;
    std::lock_guard<std::mutex> hold(listLock);
    for (const Program &p : programs)
        if (p.display == display) out.push_back({p.fd, p.pid, p.windows, p.hotkey, p.saveKeys, p.markKey});
    return out;
}

bool pressFor(int fd, pid_t pid, uint32_t xTime, uint32_t window) {
    auto press = wire::make<wire::Press>();
    press.xTime = xTime;
    press.window = window;
    // Under the lock: the link is still the program's, not a descriptor closed and used anew.
    std::lock_guard<std::mutex> hold(listLock);
    for (const Program &p : programs)
        if (p.fd == fd && p.pid == pid)
            return ::send(fd, &press, sizeof press, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof press);
    return false;
}

void signFor(pid_t pid, wire::SignKind kind) {
    std::lock_guard<std::mutex> hold(listLock);
    if (kind == wire::SignKind::Saved || kind == wire::SignKind::Failed) noteFlash(pid, kind);
    for (const Program &p : programs)
        if (p.pid == pid) sendSign(p.fd, kind);
}

std::vector<SaveKey> saveKeysOf(const wire::Register &request) {
    std::vector<SaveKey> keys;
    for (uint32_t i = 0; i < request.replayKeyCount && i < wire::kReplayKeys; ++i) {
        const wire::ReplayKey &k = request.replayKeys[i];
        keys.push_back({k.modifiers, k.seconds, fieldText(k.key, sizeof k.key)});
    }
    return keys;
}

SaveKey markKeyOf(const wire::Register &request) {
    return {request.markKey.modifiers, 0, fieldText(request.markKey.key, sizeof request.markKey.key)};
}

Marked markFor(pid_t pid, int64_t atNs, const std::string &label) {
    Marked marked;
    {
        // Under the lock: a recording or buffer still listed takes marks.
        std::lock_guard<std::mutex> hold(listLock);
        for (const Recording &r : recordings)
            if (r.pid == pid && (!r.mark || r.mark(atNs, label))) marked.recording = r.path;
        if (std::shared_ptr<Replay> replay = bufferOf(pid)) marked.buffer = markReplay(*replay, atNs, label);
        // A recording riding on the buffer has the mark only through it.
        for (const Recording &r : recordings)
            if (r.pid == pid && !r.mark && !marked.buffer) marked.recording.clear();
    }
    if (marked.any()) signFor(pid, wire::SignKind::Marked);
    return marked;
}

void saveInBackground(pid_t pid, uint32_t seconds) {
    const int64_t requestNs = monotonicNs();
    const auto done = [pid](const SavedClip &clip) { signFor(pid, signOf(clip)); };
    std::shared_ptr<Replay> replay;
    bool started = false;
    {
        // Under the lock: a buffer still listed has not begun to wait for its saves.
        std::lock_guard<std::mutex> hold(listLock);
        replay = bufferOf(pid);
        if (replay) started = saveReplayInBackground(replay, seconds, requestNs, done);
    }
    // No thread to be had: saved here, once the list's lock is let go (the sign takes it).
    if (replay && !started) done(saveReplay(*replay, seconds, requestNs));
}

void surfaceSized(int fd, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> hold(listLock);
    for (Program &p : programs)
        if (p.fd == fd) {
            p.surfaceWidth = width;
            p.surfaceHeight = height;
        }
}

void forgetProgram(int fd) {
    std::lock_guard<std::mutex> hold(listLock);
    eraseFirst(programs, [fd](const Program &p) { return p.fd == fd; });
}

void recordingStarted(pid_t pid, const std::string &path, const std::vector<std::string> &tracks, MarkRecording mark) {
    {
        std::lock_guard<std::mutex> hold(listLock);
        recordings.push_back({pid, path, tracks, std::move(mark)});
    }
    signFor(pid, wire::SignKind::Recording);
}

void recordingEnding(pid_t pid) {
    std::lock_guard<std::mutex> hold(listLock);
    for (Recording &r : recordings)
        if (r.pid == pid && r.mark) r.mark = [](int64_t, const std::string &) { return false; };
}

void recordingEnded(pid_t pid) {
    {
        std::lock_guard<std::mutex> hold(listLock);
        eraseFirst(recordings, [pid](const Recording &r) { return r.pid == pid; });
    }
    signFor(pid, wire::SignKind::Stopped);
}

void replayStarted(pid_t pid, std::shared_ptr<Replay> replay) {
    std::lock_guard<std::mutex> hold(listLock);
    buffers.push_back({pid, std::move(replay)});
}

void replayEnded(pid_t pid) {
    std::lock_guard<std::mutex> hold(listLock);
    eraseFirst(buffers, [pid](const Buffer &b) { return b.pid == pid; });
}

void liveStarted(pid_t pid, std::shared_ptr<Live> live, const std::string &url) {
    std::lock_guard<std::mutex> hold(listLock);
    streamables.push_back({pid, std::move(live), url});
}

void liveEnded(pid_t pid, const std::shared_ptr<Live> &live) {
    std::lock_guard<std::mutex> hold(listLock);
    eraseFirst(streamables, [&](const Streamable &l) { return l.pid == pid && l.live == live; });
}

std::shared_ptr<Replay> replayOf(pid_t pid) {
    std::lock_guard<std::mutex> hold(listLock);
    return bufferOf(pid);
}

void refuseCommand(int fd, const std::string &why) {
    sendAnswer(fd, false, "the recording server did not understand the request: " + why + "; nothing was changed", true,
               0);
}

void serveCommand(int fd, const wire::Command &command) {
    const auto verb = wire::Verb(command.verb);
    if (verb != wire::Verb::List && verb != wire::Verb::Toggle && verb != wire::Verb::Save &&
        verb != wire::Verb::Mark && verb != wire::Verb::StreamOn && verb != wire::Verb::StreamOff)
        return refuseCommand(fd, formatText("the command %" PRIu32 " is unknown", command.verb));
    if (!wire::terminated(command.label, sizeof command.label))
        return refuseCommand(fd, "the mark's title is not terminated");
    if (!std::isfinite(command.lastSeconds) || command.lastSeconds < 0 || command.lastSeconds > 3600)
        return refuseCommand(fd, formatText("%g seconds is not 0 to 3600", command.lastSeconds));

    // Copied out: a status asks the X server, which must not happen under the list's lock.
    const int64_t requestNs = monotonicNs();
    std::vector<Program> chosen;
    std::vector<std::string> recordingTo, recordingTracks;
    std::vector<std::shared_ptr<Replay>> buffer;
    uint32_t marked = 0;
    std::vector<Streamable> live;
    {
        std::lock_guard<std::mutex> hold(listLock);
        for (const Program &p : programs)
            if (command.pid == 0 || uint32_t(p.pid) == command.pid) {
                chosen.push_back(p);
                recordingTo.push_back(recordingOf(p.pid));
                recordingTracks.push_back(recordingTracksOf(p.pid));
                buffer.push_back(bufferOf(p.pid));
                const Streamable *l = streamableOf(p.pid);
                live.push_back(l ? *l : Streamable{p.pid, nullptr, {}});
            }
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        const Program &p = chosen[i];
        const std::string who = formatText("%d %s", int(p.pid), p.name.c_str());
        switch (verb) {
            case wire::Verb::List: {
                const std::string state = recordingTo[i].empty()
                                              ? "not recording"
                                              : "recording to " + printable(recordingTo[i]) + recordingTracks[i];
                const std::string replay = buffer[i]
                                               ? formatText("replay holds %.1f s", replayHeldSeconds(*buffer[i])) +
                                                     tracksShown(replaySoundTitles(*buffer[i]))
                                               : "replay off";
                // A line as before for a program that does not stream: scripts read it.
                const std::string stream = streamState(live[i].live);
                sendAnswer(fd, true,
                           who + " " + drawnSize(p) + " " + state + ", " + replay +
                               (stream == kNotStreaming ? std::string() : ", " + stream));
                break;
            }
            case wire::Verb::Toggle: {
                const bool sent = pressFor(p.fd, p.pid, 0, 0);
                if (sent)
                    sendAnswer(
                        fd, true,
                        who + (recordingTo[i].empty() ? ": starting to record"
                                                      : ": stopping the recording to " + printable(recordingTo[i])));
                else
                    sendAnswer(fd, false, who + ": the program could not be reached; try again");
                break;
            }
            case wire::Verb::Save: {
                if (!buffer[i]) {
                    sendAnswer(fd, false,
                               who + ": its replay buffer is off; set REPLAY in ~/.vorna/conf and start it anew");
                    break;
                }
                const SavedClip clip = saveReplay(*buffer[i], command.lastSeconds, requestNs);
                signFor(p.pid, signOf(clip));
                sendAnswer(fd, clip.ok, clip.ok ? printable(clip.path) : clip.error);
                break;
            }
            case wire::Verb::Mark: {
                const Marked m = markFor(p.pid, requestNs, labelText(command.label, sizeof command.label));
                if (m.any()) {
                    ++marked;
                    std::string where = m.recording.empty() ? "" : "in " + printable(m.recording);
                    if (m.buffer) where += std::string(where.empty() ? "" : " and ") + "in its replay buffer";
                    sendAnswer(fd, true, who + ": marked " + where);
                } else if (command.pid) {
                    sendAnswer(fd, false,
                               who +
                                   ": nothing is recording and there is no replay buffer, so no mark was put; "
                                   "start recording (F8 or `vorna toggle`) or set REPLAY in ~/.vorna/conf");
                }
                break;
            }
            case wire::Verb::StreamOn: {
                if (!live[i].live) {
                    sendAnswer(fd, false,
                               who +
                                   ": it neither records nor keeps a replay buffer, so there is nothing "
                                   "to stream; start a recording first");
                    break;
                }
                std::string url = live[i].url;
                if (url.empty()) url = readStreamChoice(p.name, kDefaultVerbosity).url;
                if (url.empty()) {
                    sendAnswer(fd, false, who + ": STREAM is not set; set it in ~/.vorna/conf to the receiver's URL");
                    break;
                }
                std::string why;
                if (live[i].live->start(url, &why))
                    sendAnswer(fd, true, who + ": streaming to " + shownStreamUrl(url));
                else
                    sendAnswer(fd, false, who + ": " + why);
                break;
            }
            case wire::Verb::StreamOff: {
                const std::string state = streamState(live[i].live);
                if (live[i].live && live[i].live->stop())
                    sendAnswer(fd, true, who + ": stopped " + state);
                else
                    sendAnswer(fd, true, who + ": not streaming");
                break;
            }
        }
    }
    // A mark counts the programs it reached: those with nothing to mark are left alone.
    sendAnswer(fd, true, "", true, verb == wire::Verb::Mark ? marked : uint32_t(chosen.size()));
}

}  // namespace server
