/*
 * Writes the server's log lines to standard error. serverLog drops lines above the given
 * verbosity, prefixes a local-time stamp and a level name, cuts the line to 8 KiB, and writes it
 * under a lock shared by every thread. printable escapes control bytes so that text from outside
 * stays on one line. formatText formats a string with the same size rule.
 */
#include "log.h"

#include "c_locale_scope.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace mivo {
namespace {

constexpr size_t kLineSize = 8192;


const char *levelName(uint32_t level) {
    static const char *const names[] = {"PANIC", "ERROR", "WARN ", "INFO ", "DEBUG"};
    // Levels past the table, 5 and up, print as DEBUG.
    return level < sizeof names / sizeof names[0] ? names[level] : "DEBUG";
}

// Cuts at the buffer's end; a cut line still ends its line.
void endLine(char *line, int length, size_t size) {
    // vsnprintf returns the length it wanted. When that length reaches size, the text was cut with
    // its NUL at size - 1, so the byte before it becomes the newline.
    if (length >= static_cast<int>(size)) line[size - 2] = '\n';
}

void writeAll(const char *text, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        // EINTR is retried; any other error, or a write of zero bytes, drops the rest of the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

std::mutex &lineLock() {
    // Allocated and never deleted, so the mutex is never destroyed and threads still logging at
    // exit can lock it.
    static std::mutex *lock = new std::mutex;
    return *lock;
}

}  // namespace

void serverLog(uint32_t verbosity, uint32_t level, const char *format, ...) {
    // Levels grow with detail: a line is written only if its level is at most the verbosity.
    if (level > verbosity) return;
    char line[kLineSize];
    int length;
    {
        CLocaleScope cLocale;
        time_t now = time(nullptr);
        struct tm local {};
        char stamp[32] = "";
        if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
        int prefix = snprintf(line, sizeof line, "[ %s | %s ]: ", stamp, levelName(level));
        va_list args;
        va_start(args, format);
        length = prefix + vsnprintf(line + prefix, sizeof line - size_t(prefix), format, args);
        va_end(args);
    }
    endLine(line, length, sizeof line);
    // Clamped to the 8191 bytes actually in the buffer, the last of which endLine made a newline.
    if (length >= static_cast<int>(sizeof line)) length = sizeof line - 1;
    // Sessions log from their own threads; a lock keeps one line from tearing another even where
    // stderr is a pipe whose atomic writes stop at PIPE_BUF.
    std::lock_guard<std::mutex> guard(lineLock());
    writeAll(line, size_t(length));
}

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. An escape byte
        // 0x1b becomes \x1b.
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        }
    }
    return out;
}

const char *whatIsKept(bool fileRemoved) {
    return fileRemoved ? "the recording has ended; the file was removed, so nothing of it is kept"
                       : "the recording has ended and the file keeps what was written before";
}

std::string formatText(const char *format, ...) {
    char text[kLineSize];
    CLocaleScope cLocale;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    endLine(text, length, sizeof text);
    // The result is likewise capped at 8191 characters, ending in a newline when it was cut.
    return text;
}

}  // namespace mivo
