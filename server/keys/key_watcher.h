// The key watcher: a connection of the server's own to a program's X display, taking the raw
// key presses of every keyboard (XInput 2 on the root window), so that HOTKEY reaches programs
// that read their keys through XCB, XInput 2 or not at all, and REPLAY_HOTKEY saves. It never
// grabs a key: the program still gets its own.
#pragma once

#include <string>

namespace server {

// Starts a watcher for X display `name` on a thread of its own, unless one runs already, and
// returns once it listens for the display's presses (or gave up, or a few seconds passed). One
// WARN line when the display or its XInput 2 cannot be had.
void watchDisplay(const std::string &name);

}  // namespace server
