// The log line every part of Vorna writes, "[ 2026/12/10 10:49:20 | INFO  ]: text\n": local
// time, the level's name in five characters, numbers in the C locale whatever the program or the
// environment chose. The core's logMessage, the capture client without a core, the preload and
// Vulkan layers' own messages and the recording server all format here. Plain C++ on libc alone,
// no allocation: it goes into the program.
#ifndef VORNA_COMMON_LOG_LINE_H
#define VORNA_COMMON_LOG_LINE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// The core's levels (VORNA_LOG_* in vorna.h): a line is printed when its level is at most the
// verbosity, VERBOSE. The capture client hands these to the core's logMessage as they are.
enum LogLevel : uint32_t { LogPanic = 0, LogError = 1, LogWarn = 2, LogInfo = 3, LogDebug = 4 };

// "PANIC", "ERROR", "WARN ", "INFO ", "DEBUG"; any level beyond DEBUG is "TRACE".
const char *logLevelName(uint64_t level);

// The whole line into `line` of `size` bytes, NUL-terminated; returns its length. `format`
// supplies the line end. A line longer than the buffer is cut at its end; with `endCutLine` the
// cut line still ends its line (the core's own lines are cut plain).
size_t vformatLogLine(char *line, size_t size, uint64_t level, bool endCutLine, const char *format, va_list args);
size_t formatLogLine(char *line, size_t size, uint64_t level, bool endCutLine, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// The text alone, without stamp and level, formatted the same way, a cut text ending its line:
// for a message that another part prints.
size_t vformatLogText(char *text, size_t size, const char *format, va_list args);

// `length` bytes to stderr through write(2), again after EINTR and short writes: no stdio
// buffer or lock of the program's is involved.
void writeLogLine(const char *line, size_t length);

// One ERROR line the first time `said` is false; later calls write nothing. For the layers in
// the program when the core is not there to say it.
void reportOnce(std::atomic<bool> &said, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
