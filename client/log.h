// The client's messages: through the core's logMessage when the process has it, else to
// stderr in the same line format.
#pragma once

#include <cstdint>

#include "log_line.h"

namespace mivo {

void clientLog(uint64_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The highest level that is printed: the core's VERBOSE setting, or INFO without a core. The
// recording server, which writes its own lines, is told it.
uint64_t logVerbosity();

}  // namespace mivo
