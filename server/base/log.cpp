/*
 * Formats and writes the server's log lines, and builds message text, in the shared line format of
 * log_line.h. A line is formatted into a stack buffer of kLineSize bytes before the process-wide
 * lock is taken, so the lock covers only the write.
 */
#include "base/log.h"

#include <stdarg.h>

#include <mutex>

#include "log_line.h"

namespace server {
namespace {

constexpr size_t kLineSize = 8192;

std::mutex &lineLock() {
    // Allocated once and never deleted, so the mutex is never destroyed and a line logged while
    // static objects are torn down still finds it.
    static std::mutex *lock = new std::mutex;
    return *lock;
}

}  // namespace

void serverLog(uint32_t verbosity, uint32_t level, const char *format, ...) {
    if (level > verbosity) return;
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    const size_t length = vformatLogLine(line, sizeof line, level, true, format, args);
    va_end(args);
    // Sessions log from their own threads; a lock keeps one line from tearing another even where
    // stderr is a pipe whose atomic writes stop at PIPE_BUF.
    std::lock_guard<std::mutex> guard(lineLock());
    writeLogLine(line, length);
}

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Printable ASCII and every byte from 0x80 up pass unchanged, so UTF-8 text keeps its
        // characters.
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Any other control byte becomes \x and two lowercase hex digits: 0x1b gives \x1b,
                // 0x7f gives \x7f.
                out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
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
    va_list args;
    va_start(args, format);
    vformatLogText(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace server
