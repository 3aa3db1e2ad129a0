/*
 * Parses an audio track list in which commas separate tracks, plus signs join entries within a
 * track, and each entry is program, desktop, app:NAME or device:NAME. walkList reports each good
 * and bad entry through the Walker's callbacks and counts the tracks. normalList uses walkList to
 * write a normalized form into a buffer. The word "none" on its own means no tracks.
 */
#include "audio_list.h"

#include <stdio.h>
#include <string.h>

namespace audio {
namespace {

const char *const kBlanks = " \t\r\n\f\v";

// Trims both ends without reading past `length`. An all-blank entry ends with length 0.
void trim(const char **text, size_t *length) {
    while (*length > 0 && strchr(kBlanks, (*text)[0])) ++*text, --*length;
    while (*length > 0 && strchr(kBlanks, (*text)[*length - 1])) --*length;
}

// A keyword is the entry's first word, as the other keys take theirs: "desktop  please" is desktop.
bool is(const char *text, size_t length, const char *word) {
    const size_t n = strlen(word);
    // "desktop please" matches "desktop", but "desktops" does not, because the character after the
    // word must be a blank. Checking length == n first keeps the code from reading past the entry.
    return length >= n && strncmp(text, word, n) == 0 && (length == n || strchr(kBlanks, text[n]));
}

// The prefix must start the entry exactly, and the name after it is trimmed, so "app:  foo " gives
// "foo".
bool prefixed(const char *text, size_t length, const char *prefix, const char **name, size_t *nameLength) {
    const size_t n = strlen(prefix);
    if (length < n || strncmp(text, prefix, n) != 0) return false;
    *name = text + n;
    *nameLength = length - n;
    trim(name, nameLength);
    return true;
}

}  // namespace

Walked walkList(const char *text, const Walker &walker) {
    Walked walked = {0, 0, 0, false};
    const char *whole = text;
    size_t wholeLength = strlen(text);
    trim(&whole, &wholeLength);
    // "none" counts only when it is the whole list, with no comma or plus. In "none,desktop",
    // "none" is instead reported as a bad entry.
    if (is(whole, wholeLength, "none") && strcspn(whole, ",+") >= wholeLength) {
        walked.none = true;
        return walked;
    }
    for (const char *track = text; track;) {
        const char *comma = strchr(track, ',');
        const size_t trackLength = comma ? size_t(comma - track) : strlen(track);
        bool kept = false;
        for (const char *entry = track; entry < track + trackLength;) {
            const char *plus = static_cast<const char *>(memchr(entry, '+', size_t(track + trackLength - entry)));
            const char *end = plus ? plus : track + trackLength;
            const char *e = entry;
            size_t n = size_t(end - entry);
            trim(&e, &n);
            entry = plus ? plus + 1 : end;
            // Empty entries, as in "program++desktop" or after a trailing comma, are skipped
            // without being counted as bad.
            if (n == 0) continue;
            const char *name = "";
            size_t nameLength = 0;
            Kind kind;
            Fault fault = Fault::Unknown;
            bool good = true;
            if (is(e, n, "program")) {
                kind = Kind::Program;
            } else if (is(e, n, "desktop")) {
                kind = Kind::Desktop;
            } else if (prefixed(e, n, "app:", &name, &nameLength)) {
                kind = Kind::App;
                if (nameLength == 0) good = false, fault = Fault::EmptyName;
            } else if (prefixed(e, n, "device:", &name, &nameLength)) {
                kind = Kind::Device;
                if (nameLength == 0) good = false, fault = Fault::EmptyName;
            } else {
                good = false;
                if (is(e, n, "none")) fault = Fault::NoneInList;
            }
            if (!good) {
                ++walked.bad;
                if (walker.bad) walker.bad(walker.context, e, n, fault);
                continue;
            }
            // A track takes a number at its first good entry, so a track of only bad or empty
            // entries takes none. Once kMaxTracks tracks exist, a further track is counted in
            // leftOut and the rest of its entries are not walked.
            if (!kept) {
                kept = true;
                if (walked.tracks == kMaxTracks) {
                    ++walked.leftOut;
                    break;
                }
                ++walked.tracks;
            }
            // Track indexes start at 0.
            if (walker.entry) walker.entry(walker.context, walked.tracks - 1, kind, name, nameLength);
        }
        track = comma ? comma + 1 : nullptr;
    }
    return walked;
}

namespace {

struct Writing {
    char *out;
    size_t size;
    size_t used;
    uint32_t track;
    bool any;
};

void append(Writing &w, const char *text, size_t length) {
    memcpy(w.out + w.used, text, length);
    w.used += length;
    // Keeps the output terminated after every append. writeEntry checks that there is room before
    // it appends.
    w.out[w.used] = '\0';
}

// An entry goes in whole or not at all: cut short, it would name another source.
void writeEntry(void *context, uint32_t track, Kind kind, const char *name, size_t length) {
    Writing &w = *static_cast<Writing *>(context);
    static const char *const kWords[] = {"program", "desktop", "app:", "device:"};
    const char *word = kWords[uint32_t(kind)];
    // Room is checked for the separator, the word and the name plus the terminator. For example,
    // with size 16 and "program" written (used 7), "desktop" needs 1+7 bytes, giving 15, which is
    // less than 16, so it fits.
    if (w.used + (w.any ? 1 : 0) + strlen(word) + length >= w.size) return;
    // "+" joins an entry to the previous one in the same track; "," starts a new track.
    if (w.any) append(w, track == w.track ? "+" : ",", 1);
    w.any = true;
    w.track = track;
    append(w, word, strlen(word));
    append(w, name, length);
}

}  // namespace

Walked normalList(const char *text, char *out, size_t size) {
    // With no room even for a terminator, nothing is walked or written.
    if (size == 0) return Walked{0, 0, 0, false};
    out[0] = '\0';
    Writing w = {out, size, 0, 0, false};
    // No bad-entry callback is given, so bad entries are only counted and never written.
    Walker walker = {&w, writeEntry, nullptr};
    const Walked walked = walkList(text, walker);
    // A list of "none" alone is written as "none", since no entries were written.
    if (walked.none) snprintf(out, size, "none");
    return walked;
}

}  // namespace audio
