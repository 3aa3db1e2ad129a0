// ON_SAVE: the user's command, run by the server on each finished file as
// `sh -c 'COMMAND "$@"' vorna PATH KIND`. It starts in a session of its own with standard input
// and output on /dev/null and the server's environment; a thread of its own waits for it and logs how it
// ended, so a save, a stop or a command never waits for it, and the server's end leaves it running.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// ON_SAVE as the settings files give it to `program`, read here as the program reads its own
// keys: a value that cannot be taken gets its one WARN. Empty: no command.
std::string readOnSave(const std::string &program, uint32_t verbosity);

// Starts `command` (nothing when empty) for the file at `path`; `kind` is "recording" or "clip".
// Returns once it has started. Its status is logged: INFO for 0, WARN with the first line of
// its standard error otherwise.
void runOnSave(const std::string &command, const std::string &path, const char *kind, uint32_t verbosity);

}  // namespace server
