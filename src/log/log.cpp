/*
 * Drops messages above vornaGlobal.verbosity, formats the rest with their level into one static
 * 4096-byte line, and writes that line to stderr.
 */
#include <stdarg.h>
#include <stdio.h>

#include "vorna.h"
#include "log_line.h"

// Levels pass to the formatter unchanged, so the two sets of numbers must agree.
static_assert(VORNA_LOG_PANIC == LogPanic && VORNA_LOG_ERROR == LogError && VORNA_LOG_WARN == LogWarn &&
                  VORNA_LOG_INFO == LogInfo && VORNA_LOG_DEBUG == LogDebug,
              "the core's levels are the log line's");

static char logLine[4096];

extern "C" void logMessage(uint64_t level, const char *format, ...) {
    if (level > vornaGlobal.verbosity) return;

    va_list args;
    va_start(args, format);
    vformatLogLine(logLine, sizeof logLine, level, false, format, args);
    va_end(args);

    fputs(logLine, stderr);
}
