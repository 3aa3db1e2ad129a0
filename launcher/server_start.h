// The recording server that `vorna run` starts for the programs it launches.
#ifndef VORNA_LAUNCHER_SERVER_START_H
#define VORNA_LAUNCHER_SERVER_START_H

#include <string>

namespace vorna {

// The folder the user's server sockets live in: $XDG_RUNTIME_DIR/vorna, or /tmp/vorna-UID
// without one; made 0700 when missing. Empty, with *why set, when it is not ours alone.
std::string serverDirectory(std::string *why);

// Starts `libraries`/vorna-recorder for this process and what it starts, and returns the path
// of its socket once it answers there. The server ends on its own once this process (by then
// the program) has ended and no program is recording. Empty, with *why set, when it cannot.
std::string startServer(const std::string &libraries, std::string *why);

// Whether a server answers at `path`; why not (an errno) in *error.
bool serverAnswers(const std::string &path, int *error = nullptr);

}  // namespace vorna

#endif
