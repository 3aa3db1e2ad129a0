// The server's log lines, in the core's format, on stderr (the program's, inherited): every
// recording's lines land in the program's terminal next to the core's own.
#pragma once

#include <cstdint>
#include <string>

#include "log_line.h"

namespace server {

// The filter for lines that belong to no recording.
constexpr uint32_t kDefaultVerbosity = LogInfo;

// One line at `level`, printed when level <= verbosity. `format` ends its own line. Numbers are
// formatted in the C locale whatever the environment says; each line is one write(2).
void serverLog(uint32_t verbosity, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// `text` (a file's path) for a log or status line: control characters, which a decoded OUTPUT
// may hold (%0A), are written as C escapes (\n, \x1b), so one line stays one line.
std::string printable(const std::string &text);

// How a line that says a recording failed ends: what became of its file.
const char *whatIsKept(bool fileRemoved);

// The text of a line without its prefix, formatted the same way (for messages sent to a client).
std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace server
