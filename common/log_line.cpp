/*
 * Formats log lines into the caller's buffers under the C locale: a local time stamp and a
 * five-character level name go before the caller's text. It writes them to stderr with raw write
 * calls. reportOnce joins the two behind an atomic flag, so only its first caller prints.
 */
#include "log_line.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "c_locale.h"

namespace {

// Indexed by level, each name padded to five characters; six bytes leave room for the NUL.
const char levelNames[5][6] = {"PANIC", "ERROR", "WARN ", "INFO ", "DEBUG"};
// Levels above DEBUG get through the filter with the core's default verbosity of 5.
const char beyondDebugName[6] = "TRACE";

// vsnprintf's result, cut as the buffer cuts it.
size_t fitted(char *text, size_t size, int length, bool endCutLine) {
    // A negative length is a formatting error, and the text is emptied. A length at or past the
    // buffer means vsnprintf cut the text to size-1 characters: size 10 keeps 9, and with
    // endCutLine the ninth becomes the line end.
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    if (size_t(length) < size) return size_t(length);
    if (endCutLine && size >= 2) text[size - 2] = '\n';
    return size - 1;
}

}  // namespace

const char *logLevelName(uint64_t level) {
    return level < sizeof levelNames / sizeof levelNames[0] ? levelNames[level] : beyondDebugName;
}

size_t vformatLogLine(char *line, size_t size, uint64_t level, bool endCutLine, const char *format, va_list args) {
    if (size == 0) return 0;
    locale_t previous = enterCLocale();

    char stamp[64];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';

    int prefix = snprintf(line, size, "[ %s | %s ]: ", stamp, logLevelName(level));
    if (prefix < 0) {
        prefix = 0;
        line[0] = '\0';
    }
    // The caller's text follows only when a byte beyond the prefix stays free; otherwise the line
    // is the prefix, cut if need be, and the format is never used.
    size_t length = size_t(prefix) < size ? size_t(prefix) : size - 1;
    if (size_t(prefix) < size - 1)
        length = size_t(prefix) + fitted(line + prefix, size - size_t(prefix),
                                         vsnprintf(line + prefix, size - size_t(prefix), format, args), endCutLine);

    leaveCLocale(previous);
    return length;
}

size_t formatLogLine(char *line, size_t size, uint64_t level, bool endCutLine, const char *format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = vformatLogLine(line, size, level, endCutLine, format, args);
    va_end(args);
    return length;
}

size_t vformatLogText(char *text, size_t size, const char *format, va_list args) {
    if (size == 0) return 0;
    locale_t previous = enterCLocale();
    size_t length = fitted(text, size, vsnprintf(text, size, format, args), true);
    leaveCLocale(previous);
    return length;
}

void writeLogLine(const char *line, size_t length) {
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, line, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        length -= size_t(n);
    }
}

void reportOnce(std::atomic<bool> &said, const char *format, ...) {
    // exchange sets the flag and returns its old value in one step, so of several threads racing
    // here only one prints.
    if (said.exchange(true)) return;
    char line[4096];
    va_list args;
    va_start(args, format);
    size_t length = vformatLogLine(line, sizeof line, LogError, true, format, args);
    va_end(args);
    writeLogLine(line, length);
}
