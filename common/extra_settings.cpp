#include "extra_settings.h"

#include "config_files.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace extra {
namespace {

// A value is its first word: leading blanks skipped, the rest of the line ignored, as the core
// reads its own. False when nothing is left.
bool firstWord(const char *value, char *out, size_t size) {
    while (*value == ' ' || *value == '\t') ++value;
    size_t n = 0;
    while (value[n] != '\0' && value[n] != ' ' && value[n] != '\t' && value[n] != '\n' && value[n] != '\r' &&
           value[n] != '\f' && value[n] != '\v')
        ++n;
    if (n == 0 || n >= size) return false;
    memcpy(out, value, n);
    out[n] = '\0';
    return true;
}

bool setAudio(ExtraSettings *s, const char *value) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "program") == 0)
        s->audio = Audio::Program;
    else if (strcmp(word, "desktop") == 0)
        s->audio = Audio::Desktop;
    else if (strcmp(word, "none") == 0)
        s->audio = Audio::Nothing;
    else
        return false;
    return true;
}

void showAudio(const ExtraSettings *s, char *out, size_t size) {
    const char *name = s->audio == Audio::Desktop ? "desktop" : s->audio == Audio::Nothing ? "none" : "program";
    snprintf(out, size, "%s", name);
}

bool setMicrophone(ExtraSettings *s, const char *value) {
    char word[kSourceNameSize];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "none") == 0) word[0] = '\0';
    memcpy(s->microphone, word, sizeof word);
    return true;
}

void showMicrophone(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%s", s->microphone[0] ? s->microphone : "none");
}

bool setReplay(ExtraSettings *s, const char *value) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    uint32_t seconds = 0;
    for (const char *c = word; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        seconds = seconds * 10 + uint32_t(*c - '0');
        if (seconds > kMaxReplaySeconds) return false;
    }
    s->replaySeconds = seconds;
    return true;
}

void showReplay(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%u", unsigned(s->replaySeconds));
}

struct ModifierName {
    const char *name;
    Modifier bit;
};
const ModifierName kModifiers[] = {{"Ctrl", Ctrl}, {"Shift", Shift}, {"Alt", Alt}, {"Super", Super}};

// [Ctrl+][Shift+][Alt+][Super+]KEY, in any order, each modifier once; KEY a key symbol's name
// (letters, digits, '_'), checked against Xlib's list by whoever has Xlib.
bool setReplayHotkey(ExtraSettings *s, const char *value) {
    char word[kKeyNameSize + 32];
    if (!firstWord(value, word, sizeof word)) return false;
    uint32_t modifiers = 0;
    const char *rest = word;
    for (const char *plus; (plus = strchr(rest, '+')) != nullptr; rest = plus + 1) {
        const size_t length = size_t(plus - rest);
        uint32_t bit = 0;
        for (const ModifierName &m : kModifiers)
            if (strlen(m.name) == length && strncasecmp(rest, m.name, length) == 0) bit = m.bit;
        if (!bit || (modifiers & bit)) return false;
        modifiers |= bit;
    }
    const size_t length = strlen(rest);
    if (length == 0 || length >= kKeyNameSize) return false;
    for (const char *c = rest; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_'))
            return false;
    s->replayModifiers = modifiers;
    memcpy(s->replayKey, rest, length + 1);
    return true;
}

void showReplayHotkey(const ExtraSettings *s, char *out, size_t size) {
    size_t at = 0;
    out[0] = '\0';
    for (const ModifierName &m : kModifiers)
        if (s->replayModifiers & m.bit) {
            int n = snprintf(out + at, size - at, "%s+", m.name);
            if (n < 0 || size_t(n) >= size - at) return;
            at += size_t(n);
        }
    snprintf(out + at, size - at, "%s", s->replayKey);
}

bool setReplayStorage(ExtraSettings *s, const char *value) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "memory") == 0)
        s->replayStorage = ReplayStorage::Memory;
    else if (strcmp(word, "disk") == 0)
        s->replayStorage = ReplayStorage::Disk;
    else
        return false;
    return true;
}

void showReplayStorage(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%s", s->replayStorage == ReplayStorage::Disk ? "disk" : "memory");
}

bool setNotify(ExtraSettings *s, const char *value) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "on") == 0)
        s->notify = true;
    else if (strcmp(word, "off") == 0)
        s->notify = false;
    else
        return false;
    return true;
}

void showNotify(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%s", s->notify ? "on" : "off");
}

bool setIndicator(ExtraSettings *s, const char *value) {
    char word[8];
    if (!firstWord(value, word, sizeof word)) return false;
    if (strcmp(word, "on") == 0)
        s->indicator = true;
    else if (strcmp(word, "off") == 0)
        s->indicator = false;
    else
        return false;
    return true;
}

void showIndicator(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%s", s->indicator ? "on" : "off");
}

const char *const kCornerNames[] = {"top-right", "top-left", "bottom-left", "bottom-right"};

bool setIndicatorCorner(ExtraSettings *s, const char *value) {
    char word[16];
    if (!firstWord(value, word, sizeof word)) return false;
    for (uint32_t i = 0; i < sizeof kCornerNames / sizeof kCornerNames[0]; ++i)
        if (strcmp(word, kCornerNames[i]) == 0) {
            s->indicatorCorner = Corner(i);
            return true;
        }
    return false;
}

void showIndicatorCorner(const ExtraSettings *s, char *out, size_t size) {
    snprintf(out, size, "%s", kCornerNames[uint32_t(s->indicatorCorner)]);
}

struct ExtraKey {
    const char *name;
    bool (*set)(ExtraSettings *settings, const char *value);
    void (*show)(const ExtraSettings *settings, char *out, size_t size);
    const char *defaultText;
};

// One line a key: the reset, the parser and the display all walk this table.
const ExtraKey kKeys[] = {
    {"AUDIO", setAudio, showAudio, "program"},
    {"MICROPHONE", setMicrophone, showMicrophone, "none"},
    {"REPLAY", setReplay, showReplay, "0"},
    {"REPLAY_HOTKEY", setReplayHotkey, showReplayHotkey, "Alt+F10"},
    {"REPLAY_STORAGE", setReplayStorage, showReplayStorage, "memory"},
    {"NOTIFY", setNotify, showNotify, "on"},
    {"INDICATOR", setIndicator, showIndicator, "on"},
    {"INDICATOR_CORNER", setIndicatorCorner, showIndicatorCorner, "top-right"},
};

// What a bad value looked like, for its WARN line: the line end cut off.
void reportBad(OnBadValue bad, void *context, const char *key, const char *value, const char *defaultText) {
    if (!bad) return;
    char shown[128];
    while (*value == ' ' || *value == '\t') ++value;
    size_t n = strcspn(value, "\r\n");
    if (n >= sizeof shown) n = sizeof shown - 1;
    memcpy(shown, value, n);
    shown[n] = '\0';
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
    applyExtraSetting(r->settings, key, value, r->bad, r->context);
}

void mergeFile(void *reading, config::FileKind, const char *path) {
    config::readFile(static_cast<Reading *>(reading)->walk, path, takeSetting, reading, config::Faults::Quiet);
}

}  // namespace

void resetExtraSettings(ExtraSettings *settings) {
    memset(settings, 0, sizeof *settings);
    for (const ExtraKey &key : kKeys) key.set(settings, key.defaultText);
}

bool applyExtraSetting(ExtraSettings *settings, const char *key, const char *value, OnBadValue bad, void *context) {
    for (const ExtraKey &candidate : kKeys) {
        if (strcmp(candidate.name, key) != 0) continue;
        // Blanks alone keep what was there, as they do for the core's keys.
        if (value[strspn(value, " \t\r\n\f\v")] == '\0') return true;
        if (!candidate.set(settings, value)) {
            candidate.set(settings, candidate.defaultText);
            reportBad(bad, context, candidate.name, value, candidate.defaultText);
        }
        return true;
    }
    return false;
}

void readExtraSettings(ExtraSettings *settings, const char *program, OnBadValue bad, void *context) {
    resetExtraSettings(settings);
    char name[config::kProgramNameSize];
    if (!program) {
        config::readProgramName(name, sizeof name);
        program = name;
    }
    config::Walk walk;
    Reading reading{&walk, settings, bad, context};
    config::walkFiles(&walk, program, mergeFile, &reading, config::Faults::Quiet);
}

void showExtraSettings(const ExtraSettings *settings, void (*show)(void *context, const char *key, const char *value),
                       void *context) {
    char text[kSourceNameSize + 16];
    for (const ExtraKey &key : kKeys) {
        key.show(settings, text, sizeof text);
        show(context, key.name, text);
    }
}

}  // namespace extra
