// Whether a recording server can start where this process runs, and the one line said when the
// server of `vorna run` cannot be reached from here. A sandbox often shows the program a `/usr`
// of its own that lacks what the server needs (FFmpeg, libX11's extensions), and a runtime folder
// of its own where the server's socket is not. Needs the C library alone: the client, the
// preload layer's control link and the launcher all decide the same way.
#pragma once

#include <spawn.h>
#include <stddef.h>

namespace wire {

// The server's executable beside the library or program at `besideFile`: in the same folder,
// or, for a 32-bit library, in the 64-bit folder of the same tree.
bool serverProgramBeside(const char *besideFile, char *out, size_t size);

// The first library the loader's listing of a program's libraries (LD_TRACE_LOADED_OBJECTS)
// marks "not found", into `out`; false when it marks none.
bool lackedLibrary(const char *listing, char *out, size_t size);

// True when `program` can start here: it is there and every library it needs is found by this
// process's loader, under `environment` (null: this process's own). Else false, with
// "vorna-recorder lacks libXi.so.6" or the like in `why`. The loader lists the libraries in a
// child process and nothing of the server runs; its words are read, never printed. Waits for
// that child, a few milliseconds, at most 5 s.
bool serverRunsHere(const char *program, char *const *environment, char *why, size_t whySize);

// What a process we start from inside a program gets of the program's signals: none blocked and
// every one at its default, whatever the program set (a game that ignores SIGCHLD or blocks
// SIGTERM would otherwise hand that on).
void spawnWithDefaultSignals(posix_spawnattr_t *attributes);

// The one line (without level or function) when the server at `socket` could not be reached
// (`error`, an errno). `cannotRun` is why no server can start here, or null when one of the
// program's own can. It says what to do: share the socket's folder into the sandbox when the
// folder is not there, else start the program through `vorna run` anew (or, where a server of
// the program's own can run, that the commands see it once one answers).
// `folderThere`: whether the socket's folder was there before this process looked for servers
// of its own (which makes it): a folder without its socket is a server that has ended, no folder
// at all a sandbox that does not share it.
void unreachableLine(char *out, size_t size, const char *socket, int error, const char *cannotRun, bool folderThere);

// Whether the folder of `socket` is there (see unreachableLine).
bool socketFolderThere(const char *socket);

// The one line when no server was named (the program was started without `vorna run`) and none
// can start here (`cannotRun`).
void noServerLine(char *out, size_t size, const char *cannotRun);

}  // namespace wire
