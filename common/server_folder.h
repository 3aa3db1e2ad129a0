// Where this user's recording servers listen. `vorna run`, the server, the preload layer's
// control link and the `vorna` commands all agree on it; it needs the C library alone, so the
// in-process parts can use it too.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace wire {

// $XDG_RUNTIME_DIR/vorna, or /tmp/vorna-UID without a runtime folder of ours, or
// $HOME/.vorna/run when another user took /tmp/vorna-UID first; made 0700 when missing. False,
// with the reason in `why`, when none can be made or is ours alone: a socket in a folder that
// someone else can write to could be swapped.
bool serverFolder(char *out, size_t size, char *why, size_t whySize);

// The socket of the server that serves the process `pid` (the one `vorna run` became, or a
// program that started its own): server-PID.sock in the folder. False as for serverFolder, or
// when the path does not fit a socket address.
bool serverSocketFor(pid_t pid, char *out, size_t size, char *why, size_t whySize);

}  // namespace wire
