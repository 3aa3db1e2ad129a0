// The key watcher: a connection of the server's own to a program's X display, taking the raw
// key presses of every keyboard (XInput 2 on the root window), so that HOTKEY reaches programs
// that read their keys through XCB, XInput 2 or not at all, REPLAY_HOTKEY saves and MARK_HOTKEY marks. It never
// grabs a key: the program still gets its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// One of REPLAY_HOTKEY's keys, as a program registered it.
struct SaveKey {
    uint32_t modifiers;  // that must be held, no more: Ctrl 1, Shift 2, Alt 4, Super 8
    uint32_t seconds;    // the clip's length; 0: all the buffer holds
    std::string key;     // the key symbol's name
};

// What a watcher needs of each program on its display.
struct WatchedProgram {
    int fd;  // its control link
    pid_t pid;
    std::vector<uint32_t> windows;  // the last drawn first
    uint64_t hotkey;
    std::vector<SaveKey> saveKeys;
    SaveKey markKey;  // MARK_HOTKEY; an empty key: none
};

// Where a watcher's presses go: the programs a server serves answer, from any watcher's thread.
class KeyTargets {
public:
    virtual ~KeyTargets() = default;
    virtual std::vector<WatchedProgram> programsOn(const std::string &display) = 0;
    // HOTKEY at X time `xTime`, for `window`.
    virtual void press(const WatchedProgram &program, uint32_t xTime, uint32_t window) = 0;
    // One of REPLAY_HOTKEY's keys: the last `seconds` of the buffer (0: all it holds).
    virtual void save(const WatchedProgram &program, uint32_t seconds) = 0;
    // MARK_HOTKEY: a chapter mark now.
    virtual void mark(const WatchedProgram &program) = 0;
};

// Starts a watcher for X display `name` on a thread of its own, unless one runs already, and
// returns once it listens for the display's presses (or gave up, or a few seconds passed). One
// WARN line when the display or its XInput 2 cannot be had.
// `targets` lives as long as the process.
void watchDisplay(const std::string &name, KeyTargets &targets);

}  // namespace server
