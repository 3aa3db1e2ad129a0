/*
 * Builds what a file makes of its marks: titles, FFmpeg metadata text, the sidecar's path and a
 * whole-file replace. chapterMetadata turns a file's chapters into text that replaceFile writes
 * beside the file. MarkList keeps its marks sorted in a deque, so drops from the front and range
 * queries see them in time order.
 */
#include "sinks/chapters.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

namespace server {
namespace {

// FFmpeg's metadata format takes a backslash before each of its special characters; a line end
// in a title would end the entry, so it becomes a blank.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        // For example, a=b;c becomes a\=b\;c, and a line end becomes a blank.
        if (c == '\n' || c == '\r') {
            out += ' ';
            continue;
        }
        if (c == '=' || c == ';' || c == '#' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string chapterTitle(const std::string &label, size_t number) {
    return label.empty() ? "Mark " + std::to_string(number) : label;
}

std::string chapterMetadata(const std::vector<Chapter> &chapters, int64_t endMs) {
    std::string out = ";FFMETADATA1\n";
    char line[96];
    for (size_t i = 0; i < chapters.size(); ++i) {
        const int64_t start = chapters[i].ms;
        // Chapters at 0 and 5000 ms with endMs 3000 give START 0 END 5000, then START 5000 END
        // 5000: max keeps END from falling before START.
        const int64_t end = std::max(start, i + 1 < chapters.size() ? chapters[i + 1].ms : endMs);
        snprintf(line, sizeof line, "[CHAPTER]\nTIMEBASE=1/1000\nSTART=%" PRId64 "\nEND=%" PRId64 "\n", start, end);
        out += line;
        out += "title=" + escaped(chapters[i].title) + "\n";
    }
    return out;
}

std::string sidecarPath(const std::string &file) {
    return file + ".chapters.txt";
}

std::string replaceFile(const std::string &path, const std::string &text) {
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create " + temporary + ": " + strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // A short write reports its errno, or EIO when there is none. Only a complete write is synced,
    // and a failed fsync's errno is kept.
    const int error = done < text.size() ? (errno ? errno : EIO) : fsync(fd) != 0 ? errno : 0;
    close(fd);
    // On any failure the temporary file is unlinked and the file at `path` is left as it was.
    if (error == 0 && rename(temporary.c_str(), path.c_str()) == 0) return {};
    const std::string why = "cannot write " + path + ": " + strerror(error ? error : errno);
    unlink(temporary.c_str());
    return why;
}

void MarkList::add(ChapterMark mark) {
    // Marks come in time order; one that does not is put in its place.
    auto at = std::upper_bound(marks_.begin(), marks_.end(), mark.ms,
                               [](int64_t ms, const ChapterMark &m) { return ms < m.ms; });
    marks_.insert(at, std::move(mark));
}

void MarkList::dropBefore(int64_t ms) {
    while (!marks_.empty() && marks_.front().ms < ms) marks_.pop_front();
}

void MarkList::dropUpTo(int64_t ms) {
    while (!marks_.empty() && marks_.front().ms <= ms) marks_.pop_front();
}

std::vector<ChapterMark> MarkList::within(int64_t fromMs, int64_t toMs) const {
    std::vector<ChapterMark> out;
    for (const ChapterMark &m : marks_)
        if (m.ms >= fromMs && m.ms <= toMs) out.push_back(m);
    return out;
}

}  // namespace server
