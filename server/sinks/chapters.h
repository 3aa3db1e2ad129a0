// Chapter marks (MARK_HOTKEY, `vorna mark`): the list the replay ring keeps beside its packets,
// and what a file makes of its marks, as chapters in the container or, while the file is being
// written, a sidecar FILE.chapters.txt in FFmpeg's metadata format that a killed server leaves
// behind for `ffmpeg -i FILE -i FILE.chapters.txt -map_metadata 1 -c copy OUT`.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace server {

// A mark as it travels: milliseconds from its pipeline's time zero (a file's: from the file's),
// and the title asked for; empty for "Mark N".
struct ChapterMark {
    int64_t ms = 0;
    std::string label;
};

// A file's chapter: it starts at `ms` and ends where the next one starts, the last at the file's end.
struct Chapter {
    int64_t ms = 0;
    std::string title;
};

// The title of the `number`th (from 1) mark of a file: its label, or "Mark N".
std::string chapterTitle(const std::string &label, size_t number);

// `chapters` (in time order) as FFmpeg's metadata file: TIMEBASE=1/1000, each ending where the
// next starts, the last at `endMs` (or its own start, should that be later).
std::string chapterMetadata(const std::vector<Chapter> &chapters, int64_t endMs);

// The sidecar beside `file`.
std::string sidecarPath(const std::string &file);

// Writes `text` to `path` through a temporary file beside it, synced, then renamed over it: a
// reader (or a server killed meanwhile) finds the old text or the new, whole. Empty, or why not.
std::string replaceFile(const std::string &path, const std::string &text);

// The replay ring's marks in time order, dropped as the ring drops what they point into.
class MarkList {
public:
    void add(ChapterMark mark);
    // Every mark before `ms` goes.
    void dropBefore(int64_t ms);
    // Every mark up to and including `ms` goes.
    void dropUpTo(int64_t ms);
    // The marks from `fromMs` to `toMs`, both included, in time order.
    std::vector<ChapterMark> within(int64_t fromMs, int64_t toMs) const;
    size_t size() const { return marks_.size(); }

private:
    std::deque<ChapterMark> marks_;
};

}  // namespace server
