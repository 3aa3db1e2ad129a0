/*
 * Reads the settings the core does not, from the same configuration files, into an ExtraSettings,
 * and gives them back as text or in a Start record. Each key has a read and a show function for
 * its kind, and kKeys joins them with the key's name and default text, built from the rows of
 * settings_table.h, so reset, parsing and display walk one table. readExtraSettings resets every
 * key to its default, then passes each file line to applyExtraSetting. A refused value puts the
 * default back and is said through OnBadValue. Checks that join keys run once all files are read,
 * and fillStart copies the fields each row marks for the Start record.
 */
#include "extra_settings.h"

#include "audio_list.h"
#include "config_files.h"
#include "setting_values.h"
#include "settings_table.h"
#include "stream_url.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace extra {
namespace {

// A value is its first word: leading blanks skipped, the rest of the line ignored, as the core
// reads its own. False when nothing is left.
bool firstWord(const char *value, char *out, size_t size) {
    while (*value == ' ' || *value == '\t') ++value;
    // The word ends at any blank or line end; "on # note" gives "on".
    size_t n = 0;
    while (value[n] != '\0' && value[n] != ' ' && value[n] != '\t' && value[n] != '\n' && value[n] != '\r' &&
           value[n] != '\f' && value[n] != '\v')
        ++n;
    // A word too long for `out` is refused, not cut: with an 8-byte buffer "constantly" fails here
    // rather than being read as "constan".
    if (n == 0 || n >= size) return false;
    memcpy(out, value, n);
    out[n] = '\0';
    return true;
}

// A list with no entry it can use is a bad value as a whole; one with some keeps those, and the
// others are said one by one (sayLeftOutTracks).
bool readAudio(const char *value, char (*field)[kAudioListSize]) {
    // normalList keeps the good entries and drops the others, so the stored list holds only what
    // the server can use.
    char normal[kAudioListSize];
    const audio::Walked walked = audio::normalList(value, normal, sizeof normal);
    // "none" alone sets walked.none with zero tracks and is kept. A list whose entries are all bad
    // has neither, so it is refused and the caller puts the default back.
    if (!walked.none && walked.tracks == 0) return false;
    memcpy(*field, normal, sizeof normal);
    return true;
}

void showAudio(const char (*field)[kAudioListSize], char *out, size_t size) {
    snprintf(out, size, "%s", *field);
}

struct Saying {
    OnBadValue bad;
    void *context;
};

// The Fault kind is not passed on; the entry is shown as written, cut to 127 characters.
void sayBadEntry(void *saying, const char *text, size_t length, audio::Fault) {
    const Saying &s = *static_cast<const Saying *>(saying);
    char entry[128];
    if (length >= sizeof entry) length = sizeof entry - 1;
    memcpy(entry, text, length);
    entry[length] = '\0';
    s.bad(s.context, "AUDIO", entry, "left out");
}

void sayLeftOutTracks(const char *value, OnBadValue bad, void *context) {
    if (!bad) return;
    Saying saying = {bad, context};
    // The list is walked a second time, only to hear each bad entry through sayBadEntry and to
    // count the tracks past kMaxTracks.
    const audio::Walked walked = audio::walkList(value, {&saying, nullptr, sayBadEntry});
    if (walked.leftOut == 0) return;
    char list[kAudioListSize], shown[64], instead[kAudioListSize + 32];
    audio::normalList(value, list, sizeof list);
    // With T tracks kept and L dropped, the WARN reads "a list of T+L tracks", replaced by "its
    // first T:" and the normal list.
    snprintf(shown, sizeof shown, "a list of %u tracks", unsigned(walked.tracks + walked.leftOut));
    snprintf(instead, sizeof instead, "its first %u: %s", unsigned(walked.tracks), list);
    bad(context, "AUDIO", shown, instead);
}

bool readMicrophone(const char *value, char (*field)[kSourceNameSize]) {
    char word[kSourceNameSize];
    if (!firstWord(value, word, sizeof word)) return false;
    // "none" is stored as an empty name, which showMicrophone prints as "none" again.
    if (strcmp(word, "none") == 0) word[0] = '\0';
    memcpy(*field, word, sizeof word);
    return true;
}

void showMicrophone(const char (*field)[kSourceNameSize], char *out, size_t size) {
    snprintf(out, size, "%s", (*field)[0] ? *field : "none");
}

bool readReplay(const char *value, uint32_t *field) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    uint32_t seconds = 0;
    for (const char *c = word; *c; ++c) {
        // Digits only, checked against the limit after each one: "90s" is refused at 's', and a
        // number past kMaxReplaySeconds is refused rather than clamped.
        if (*c < '0' || *c > '9') return false;
        seconds = seconds * 10 + uint32_t(*c - '0');
        if (seconds > kMaxReplaySeconds) return false;
    }
    *field = seconds;
    return true;
}

void showReplay(const uint32_t *field, char *out, size_t size) {
    snprintf(out, size, "%u", unsigned(*field));
}

struct ModifierName {
    const char *name;
    Modifier bit;
};
const ModifierName kModifiers[] = {{"Ctrl", Ctrl}, {"Shift", Shift}, {"Alt", Alt}, {"Super", Super}};

const char *const kBlanks = " \t\r\n\f\v";

// [Ctrl+][Shift+][Alt+][Super+]KEY[:SECONDS], the modifiers in any order, each once; KEY a key
// symbol's name (letters, digits, '_'), checked against Xlib's list by whoever has Xlib. `text`
// is `length` characters, not terminated; blanks around the parts are cut off.
bool readKeyCombo(const char *text, size_t length, KeyCombo *field) {
    // Room for the modifiers and a ":SECONDS" part beside a key name of up to kKeyNameSize - 1
    // characters.
    char word[kKeyNameSize + 32];
    while (length > 0 && strchr(kBlanks, text[0])) ++text, --length;
    while (length > 0 && strchr(kBlanks, text[length - 1])) --length;
    if (length == 0 || length >= sizeof word) return false;
    memcpy(word, text, length);
    word[length] = '\0';
    uint32_t seconds = 0;
    // "Ctrl+F9 : 30" gives 30 seconds. The colon is then moved back over the blank before it and
    // the word cut there, leaving "Ctrl+F9". A colon with no digits, ":0" and a second colon are
    // each refused.
    if (char *colon = strchr(word, ':')) {
        const char *digits = colon + strspn(colon + 1, kBlanks) + 1;
        if (*digits == '\0') return false;
        for (const char *c = digits; *c; ++c) {
            if (*c < '0' || *c > '9') return false;
            seconds = seconds * 10 + uint32_t(*c - '0');
            if (seconds > kMaxReplaySeconds) return false;
        }
        if (seconds == 0) return false;
        while (colon > word && strchr(kBlanks, colon[-1])) --colon;
        *colon = '\0';
    }
    uint32_t modifiers = 0;
    const char *rest = word;
    // Every part before a '+' must be a modifier name, whole, case ignored. "shift+ctrl+r" gives
    // Shift|Ctrl and key "r"; "Ctrl+Ctrl+R", "Ctrl++R" and "Hyper+R" are refused.
    for (const char *plus; (plus = strchr(rest, '+')) != nullptr; rest = plus + 1) {
        const size_t nameLength = size_t(plus - rest);
        uint32_t bit = 0;
        for (const ModifierName &m : kModifiers)
            if (strlen(m.name) == nameLength && strncasecmp(rest, m.name, nameLength) == 0) bit = m.bit;
        // `bit` stays 0 when no name matched the part.
        if (!bit || (modifiers & bit)) return false;
        modifiers |= bit;
    }
    const size_t keyLength = strlen(rest);
    // The key must leave room for its terminator in field->key, which the memcpy below copies with
    // it.
    if (keyLength == 0 || keyLength >= kKeyNameSize) return false;
    for (const char *c = rest; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_'))
            return false;
    // The field is written only once every check has passed, so a refused combo leaves it as it
    // was.
    field->modifiers = modifiers;
    field->seconds = seconds;
    memcpy(field->key, rest, keyLength + 1);
    return true;
}

// A comma-separated list of keys, the rest of the line: one bad key refuses the whole list.
bool readReplayHotkey(const char *value, ReplayKeys *field) {
    // Built in a local copy, so a bad key leaves the field untouched for the caller to reset.
    ReplayKeys keys{};
    const size_t length = strcspn(value, "\r\n");
    for (size_t at = 0;;) {
        size_t comma = at;
        while (comma < length && value[comma] != ',') ++comma;
        KeyCombo combo;
        if (!readKeyCombo(value + at, comma - at, &combo)) return false;
        // Keys past kMaxReplayKeys are only counted: checkReplayKeys says them once, after every
        // file.
        if (keys.count < kMaxReplayKeys)
            keys.keys[keys.count++] = combo;
        else
            ++keys.leftOut;
        if (comma == length) break;
        at = comma + 1;
    }
    *field = keys;
    return true;
}

// One key with its modifiers, the rest of the line; no clip length.
bool readMarkHotkey(const char *value, KeyCombo *field) {
    KeyCombo combo;
    // A clip length is refused here: "F8:30" names no mark key.
    if (!readKeyCombo(value, strcspn(value, "\r\n"), &combo) || combo.seconds) return false;
    *field = combo;
    return true;
}

void showKeyCombo(const KeyCombo *field, char *out, size_t size) {
    size_t at = 0;
    out[0] = '\0';
    // Modifiers come out in kModifiers order, whatever order they were written in: "shift+ctrl+r"
    // shows as "Ctrl+Shift+r". A cut output stops before the key.
    for (const ModifierName &m : kModifiers)
        if (field->modifiers & m.bit) {
            int n = snprintf(out + at, size - at, "%s+", m.name);
            if (n < 0 || size_t(n) >= size - at) return;
            at += size_t(n);
        }
    if (field->seconds)
        snprintf(out + at, size - at, "%s:%u", field->key, unsigned(field->seconds));
    else
        snprintf(out + at, size - at, "%s", field->key);
}

void showMarkHotkey(const KeyCombo *field, char *out, size_t size) {
    showKeyCombo(field, out, size);
}

void showReplayHotkey(const ReplayKeys *field, char *out, size_t size) {
    size_t at = 0;
    out[0] = '\0';
    // `at + 1 < size` stops once the buffer is full. A cut combo still ends in a terminator, which
    // strlen steps up to.
    for (uint32_t i = 0; i < field->count && at + 1 < size; ++i) {
        if (i) {
            int n = snprintf(out + at, size - at, ", ");
            if (n < 0 || size_t(n) >= size - at) return;
            at += size_t(n);
        }
        showKeyCombo(&field->keys[i], out + at, size - at);
        at += strlen(out + at);
    }
}

// What readExtraSettings says once every file is read: keys past the last kept, and clips longer
// than the buffer, which become all it holds.
void checkReplayKeys(ExtraSettings *settings, OnBadValue bad, void *context) {
    ReplayKeys &keys = settings->replayHotkey;
    char value[96], instead[1024];
    if (keys.leftOut) {
        char list[sizeof instead - 32];
        showReplayHotkey(&keys, list, sizeof list);
        snprintf(value, sizeof value, "a list of %u keys", unsigned(keys.count + keys.leftOut));
        snprintf(instead, sizeof instead, "its first %u: %s", unsigned(keys.count), list);
        if (bad) bad(context, "REPLAY_HOTKEY", value, instead);
        // Cleared once said, so the count never reaches a later report.
        keys.leftOut = 0;
    }
    // REPLAY = 0 leaves the clip lengths unchecked.
    if (settings->replaySeconds == 0) return;
    for (uint32_t i = 0; i < keys.count; ++i) {
        KeyCombo &combo = keys.keys[i];
        // A clip longer than the buffer becomes the whole buffer. With REPLAY = 60, "F9:90" is
        // said as "F9:90" and replaced by "F9, saving all REPLAY's 60 s".
        if (combo.seconds <= settings->replaySeconds) continue;
        showKeyCombo(&combo, value, sizeof value);
        combo.seconds = 0;
        char key[sizeof value];
        showKeyCombo(&combo, key, sizeof key);
        snprintf(instead, sizeof instead, "%s, saving all REPLAY's %u s", key, unsigned(settings->replaySeconds));
        if (bad) bad(context, "REPLAY_HOTKEY", value, instead);
    }
}

// H.264 as x264 makes it here has no 10-bit HDR: the picture is tone-mapped to SDR instead.
void checkHdr(ExtraSettings *settings, OnBadValue bad, void *context) {
    // Only the pairing of HDR with h264 is changed; HDR with hevc or av1 stays on.
    if (!settings->hdr || settings->codec != wire::Codec::H264) return;
    settings->hdr = false;
    if (bad) bad(context, "HDR", "on with CODEC = h264", "off, tone-mapped to SDR (HDR needs CODEC = hevc or av1)");
}

bool readReplayStorage(const char *value, ReplayStorage *field) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "memory") == 0)
        *field = ReplayStorage::Memory;
    else if (strcmp(word, "disk") == 0)
        *field = ReplayStorage::Disk;
    else
        return false;
    return true;
}

void showReplayStorage(const ReplayStorage *field, char *out, size_t size) {
    snprintf(out, size, "%s", *field == ReplayStorage::Disk ? "disk" : "memory");
}

bool readSwitch(const char *value, bool *field) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "on") == 0)
        *field = true;
    else if (strcmp(word, "off") == 0)
        *field = false;
    else
        return false;
    return true;
}

void showSwitch(const bool *field, char *out, size_t size) {
    snprintf(out, size, "%s", *field ? "on" : "off");
}

// Kept in the order of Corner's values: readCorner stores the index as the Corner and showCorner
// indexes this table with it.
const char *const kCornerNames[] = {"top-right", "top-left", "bottom-left", "bottom-right"};

bool readCorner(const char *value, Corner *field) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    for (uint32_t i = 0; i < sizeof kCornerNames / sizeof kCornerNames[0]; ++i)
        if (strcmp(word, kCornerNames[i]) == 0) {
            *field = Corner(i);
            return true;
        }
    return false;
}

void showCorner(const Corner *field, char *out, size_t size) {
    snprintf(out, size, "%s", kCornerNames[uint32_t(*field)]);
}

bool readOverlays(const char *value, Overlays *field) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "exclude") == 0)
        *field = Overlays::Exclude;
    else if (strcmp(word, "include") == 0)
        *field = Overlays::Include;
    else
        return false;
    return true;
}

void showOverlays(const Overlays *field, char *out, size_t size) {
    snprintf(out, size, "%s", *field == Overlays::Include ? "include" : "exclude");
}

// The rest of the line, blanks cut off both ends: a command has blanks of its own.
bool readCommand(const char *value, char (*field)[kCommandSize]) {
    const char *const blanks = " \t\r\n\f\v";
    value += strspn(value, blanks);
    size_t n = strlen(value);
    while (n > 0 && strchr(blanks, value[n - 1])) --n;
    // A command too long for the field is refused, not cut.
    if (n >= kCommandSize) return false;
    memcpy(*field, value, n);
    (*field)[n] = '\0';
    return true;
}

void showCommand(const char (*field)[kCommandSize], char *out, size_t size) {
    snprintf(out, size, "%s", *field);
}

// A live stream's URL, its first word; "none" or nothing for no stream.
bool readStreamUrl(const char *value, char (*field)[kStreamUrlSize]) {
    char word[kStreamUrlSize];
    // firstWord fails both on an empty value and on a word too long. The field is cleared either
    // way, but only the empty value is accepted.
    if (!firstWord(value, word, sizeof word)) {
        (*field)[0] = '\0';
        return value[strspn(value, " \t\r\n\f\v")] == '\0';
    }
    if (strcmp(word, "none") == 0) {
        (*field)[0] = '\0';
        return true;
    }
    // Anything streamurl does not take as a stream is refused.
    if (streamurl::kindOf(word) == streamurl::Kind::NotAStream) return false;
    memcpy(*field, word, strlen(word) + 1);
    return true;
}

// Its key hidden: `vorna config` prints it.
void showStreamUrl(const char (*field)[kStreamUrlSize], char *out, size_t size) {
    // An empty URL means no stream and shows as "none".
    if (!(*field)[0]) return (void)snprintf(out, size, "none");
    streamurl::hideStreamKey(*field, out, size);
}

// A whole number of at most `max`, digits only.
bool readNumber(const char *value, uint32_t max, uint32_t *out) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    uint32_t n = 0;
    for (const char *c = word; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + uint32_t(*c - '0');
        // Refused as soon as the running value passes `max`, so "0099" for a max of 100 is taken
        // as 99, and "101" is refused at its last digit.
        if (n > max) return false;
    }
    *out = n;
    return true;
}

const char *const kQualityNames[] = {"low", "medium", "high", "very-high"};

bool readQuality(const char *value, uint32_t *field) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    for (uint32_t i = 0; i < sizeof kQualityNames / sizeof kQualityNames[0]; ++i)
        if (strcmp(word, kQualityNames[i]) == 0) {
            *field = uint32_t(wire::Quality::Low) + i;
            return true;
        }
    return readNumber(word, wire::kMaxCrf, field);
}

void showQuality(const uint32_t *field, char *out, size_t size) {
    if (*field >= uint32_t(wire::Quality::Low))
        snprintf(out, size, "%s", kQualityNames[*field - uint32_t(wire::Quality::Low)]);
    else
        snprintf(out, size, "%u", unsigned(*field));
}

bool readBitrate(const char *value, uint32_t *field) {
    return readNumber(value, wire::kMaxBitrate, field);
}

void showBitrate(const uint32_t *field, char *out, size_t size) {
    snprintf(out, size, "%u", unsigned(*field));
}

bool readKeyframeInterval(const char *value, uint32_t *field) {
    uint32_t seconds = 0;
    // A keyframe interval of 0 is refused.
    if (!readNumber(value, wire::kMaxKeyframeInterval, &seconds) || seconds == 0) return false;
    *field = seconds;
    return true;
}

void showKeyframeInterval(const uint32_t *field, char *out, size_t size) {
    snprintf(out, size, "%u", unsigned(*field));
}

bool readCodec(const char *value, wire::Codec *field) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "h264") == 0)
        *field = wire::Codec::H264;
    else if (strcmp(word, "hevc") == 0)
        *field = wire::Codec::Hevc;
    else if (strcmp(word, "av1") == 0)
        *field = wire::Codec::Av1;
    else
        return false;
    return true;
}

void showCodec(const wire::Codec *field, char *out, size_t size) {
    // Any value that is neither hevc nor av1 shows as "h264".
    snprintf(out, size, "%s", *field == wire::Codec::Hevc ? "hevc" : *field == wire::Codec::Av1 ? "av1" : "h264");
}

bool readFrameRateMode(const char *value, wire::FrameRateMode *field) {
    char word[12];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "variable") == 0)
        *field = wire::FrameRateMode::Variable;
    else if (strcmp(word, "constant") == 0)
        *field = wire::FrameRateMode::Constant;
    else
        return false;
    return true;
}

void showFrameRateMode(const wire::FrameRateMode *field, char *out, size_t size) {
    snprintf(out, size, "%s", *field == wire::FrameRateMode::Constant ? "constant" : "variable");
}

// `set` parses into the field and returns false on a refused value. `show` writes the field as
// text. `defaultText` is the value used at reset and after a refusal.
struct ExtraKey {
    const char *name;
    bool (*set)(ExtraSettings *settings, const char *value);
    void (*show)(const ExtraSettings *settings, char *out, size_t size);
    const char *defaultText;
};

// The rows of settings_table.h: the reset, the parser and the display all walk this table.
#define EXTRA_KEY(NAME, field, kind, defaultText, values, readBy, start)                      \
    {#NAME, [](ExtraSettings *s, const char *value) { return read##kind(value, &s->field); }, \
     [](const ExtraSettings *s, char *out, size_t size) { show##kind(&s->field, out, size); }, defaultText},
// One row for each key of VORNA_EXTRA_SETTINGS, in the table's order, which is also the order
// showExtraSettings prints.
const ExtraKey kKeys[] = {VORNA_EXTRA_SETTINGS(EXTRA_KEY)};
#undef EXTRA_KEY

// Numbers and enums go into the Start record as uint32_t.
template <typename Value>
void toStart(uint32_t *member, Value value) {
    *member = uint32_t(value);
}

// Text fields are copied by wire::copyText. The template only matches when the record's field and
// the setting have the same size.
template <size_t Size>
void toStart(char (*member)[Size], const char (&value)[Size]) {
    wire::copyText(*member, Size, value);
}

// What a bad value looked like, for its WARN line: the line end cut off.
void reportBad(OnBadValue bad, void *context, const char *key, const char *value, const char *defaultText) {
    if (!bad) return;
    char shown[128];
    while (*value == ' ' || *value == '\t') ++value;
    size_t n = strcspn(value, "\r\n");
    // The value as shown is cut to 127 characters and at its line end.
    if (n >= sizeof shown) n = sizeof shown - 1;
    memcpy(shown, value, n);
    shown[n] = '\0';
    // A stream URL refused may still hold its key.
    if (strcmp(key, "STREAM") == 0) {
        char hidden[sizeof shown];
        // The refused text is shown with its key hidden, as showStreamUrl does for an accepted
        // one.
        streamurl::hideStreamKey(shown, hidden, sizeof hidden);
        memcpy(shown, hidden, sizeof shown);
    }
    bad(context, key, shown, defaultText);
}

struct Reading {
    config::Walk *walk;
    ExtraSettings *settings;
    OnBadValue bad;
    void *context;
};

void takeSetting(void *reading, const char *key, const char *value) {
    const Reading *r = static_cast<const Reading *>(reading);
    // The result is dropped: a key not in kKeys belongs to the core's reader, which reads the same
    // lines.
    applyExtraSetting(r->settings, key, value, r->bad, r->context);
}

void mergeFile(void *reading, config::FileKind, const char *path) {
    // Quiet, because the readers of the core's keys already say what is wrong with a file. Bad
    // values of these keys are still said, through `bad`.
    config::readFile(static_cast<Reading *>(reading)->walk, path, takeSetting, reading, config::Faults::Quiet);
}

}  // namespace

// `logSink` must point to a LogSink; the line is cut to 511 characters.
void sayBadValue(void *logSink, const char *key, const char *value, const char *defaultText) {
    char line[512];
    settings::badValueLine(line, sizeof line, key, value, defaultText);
    static_cast<const LogSink *>(logSink)->say(line);
}

void resetExtraSettings(ExtraSettings *settings) {
    // Each default is parsed by the key's own read function, so every defaultText must be a value
    // that function accepts.
    memset(settings, 0, sizeof *settings);
    for (const ExtraKey &key : kKeys) key.set(settings, key.defaultText);
}

bool applyExtraSetting(ExtraSettings *settings, const char *key, const char *value, OnBadValue bad, void *context) {
    for (const ExtraKey &candidate : kKeys) {
        if (strcmp(candidate.name, key) != 0) continue;
        // Blanks alone keep what was there, as they do for the core's keys.
        if (value[strspn(value, " \t\r\n\f\v")] == '\0') return true;
        // A refused value does not keep an earlier file's value: the key goes back to its default
        // before the WARN.
        if (!candidate.set(settings, value)) {
            candidate.set(settings, candidate.defaultText);
            reportBad(bad, context, candidate.name, value, candidate.defaultText);
        } else if (strcmp(candidate.name, "AUDIO") == 0) {
            // AUDIO's list keeps the entries it can use; the others are said one by one.
            sayLeftOutTracks(value, bad, context);
        }
        return true;
    }
    // Not one of these keys: the caller may hand it to another reader.
    return false;
}

void readExtraSettings(ExtraSettings *settings, const char *program, OnBadValue bad, void *context) {
    resetExtraSettings(settings);
    char name[config::kProgramNameSize];
    // Without a program name, this process's own argv[0] picks the program's file.
    if (!program) {
        config::readProgramName(name, sizeof name);
        program = name;
    }
    config::Walk walk;
    Reading reading{&walk, settings, bad, context};
    config::walkFiles(&walk, program, mergeFile, &reading, config::Faults::Quiet);
    // These checks wait for every file, since a later file may still change REPLAY, REPLAY_HOTKEY,
    // HDR or CODEC.
    checkReplayKeys(settings, bad, context);
    checkHdr(settings, bad, context);
}

// Each row of VORNA_SETTINGS names in its last column when its field goes into Start: never, on
// every start, or only when `buffer` is set.
#define START_No(field)
#define START_Every(field) toStart(&start->field, settings->field);
#define START_Buffer(field) \
    if (buffer) toStart(&start->field, settings->field);
#define START_FIELD(NAME, field, kind, defaultText, values, readBy, when) START_##when(field)
void fillStart(const ExtraSettings *settings, bool buffer, wire::Start *start) {
    VORNA_SETTINGS(START_FIELD)
}
#undef START_FIELD
#undef START_Buffer
#undef START_Every
#undef START_No

void showExtraSettings(const ExtraSettings *settings, void (*show)(void *context, const char *key, const char *value),
                       void *context) {
    // A value longer than this buffer is shown cut by snprintf.
    char text[kCommandSize + kSourceNameSize];
    for (const ExtraKey &key : kKeys) {
        key.show(settings, text, sizeof text);
        show(context, key.name, text);
    }
}

}  // namespace extra
