// The keys beyond the core's six (VORNA_EXTRA_SETTINGS in settings_table.h): read from the same
// files, in the same order and syntax, through the walker the core uses (config_files.h). The core ignores keys it does not know. Plain C++ on libc alone: the capture
// client and the preload layer read them inside the program.
#ifndef VORNA_EXTRA_SETTINGS_H
#define VORNA_EXTRA_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

namespace extra {

using wire::ReplayStorage;
constexpr size_t kSourceNameSize = wire::kSourceNameSize;
constexpr size_t kAudioListSize = wire::kAudioListSize;

constexpr uint32_t kMaxReplaySeconds = 3600;
constexpr size_t kKeyNameSize = wire::kProgramNameSize;
// REPLAY_HOTKEY's keys: those after the first this many are left out, with a WARN.
constexpr uint32_t kMaxReplayKeys = wire::kReplayKeys;
// ON_SAVE: any command a settings line can hold.
constexpr size_t kCommandSize = 4096;
// STREAM: a URL as long as OUTPUT may be.
constexpr size_t kStreamUrlSize = wire::kOutputSize;

// REPLAY_HOTKEY's modifiers, as bits.
enum Modifier : uint32_t { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };

// INDICATOR_CORNER: where the mark sits in the program's window.
enum class Corner : uint32_t { TopRight, TopLeft, BottomLeft, BottomRight };

// OVERLAYS: whether another overlay's drawing (MangoHud's) goes into the file.
enum class Overlays : uint32_t { Exclude, Include };

struct KeyCombo {
    uint32_t modifiers;      // Modifier bits that must be held
    uint32_t seconds;        // the clip it saves: the last this many seconds; 0: all the buffer holds
    char key[kKeyNameSize];  // the key symbol's name, as XStringToKeysym takes it
};

struct ReplayKeys {
    uint32_t count;
    KeyCombo keys[kMaxReplayKeys];
    uint32_t leftOut;  // keys written past the last kept, said once by readExtraSettings
};

struct ExtraSettings {
    char audio[kAudioListSize];         // AUDIO's tracks, normal (audio::normalList)
    char microphone[kSourceNameSize];   // empty: no microphone; "default", or a source's name
    uint32_t replaySeconds;             // 0: no replay buffer
    ReplayKeys replayHotkey;            // REPLAY_HOTKEY
    ReplayStorage replayStorage;        // REPLAY_STORAGE: memory, or a file under the cache folder
    bool notify;                        // NOTIFY: the server tells the desktop what became of recordings
    bool indicator;                     // INDICATOR: a mark in the program's own picture while recording
    Corner indicatorCorner;             // INDICATOR_CORNER
    bool replayClearOnSave;             // REPLAY_CLEAR_ON_SAVE: a save empties the replay buffer
    char onSave[kCommandSize];          // ON_SAVE: run by the server on each finished file; empty: none
    uint32_t quality;                   // QUALITY: a CRF, or a wire::Quality level
    uint32_t bitrate;                   // BITRATE: kbit/s; 0: quality-driven
    uint32_t keyframeInterval;          // KEYFRAME_INTERVAL: seconds
    wire::Codec codec;                  // CODEC
    KeyCombo markHotkey;                // MARK_HOTKEY: a chapter mark in the recording and the replay buffer
    Overlays overlays;                  // OVERLAYS
    bool hdr;                           // HDR: a Vulkan program's HDR picture kept in 10 bits, PQ
    char stream[kStreamUrlSize];        // STREAM: every recording goes live there too; empty: none
    wire::FrameRateMode frameRateMode;  // FRAME_RATE_MODE
};

// Called once for each value that cannot be used, with the key, the value as written (its line
// end cut off) and the default that stands in for it.
typedef void (*OnBadValue)(void *context, const char *key, const char *value, const char *defaultText);

// The WARN for a bad value, in one wording for every part: `sayBadValue` is an OnBadValue whose
// context is a LogSink, which puts the line where that part's log lines go.
struct LogSink {
    void (*say)(const char *line);
};
void sayBadValue(void *logSink, const char *key, const char *value, const char *defaultText);

// Every key to its default.
void resetExtraSettings(ExtraSettings *settings);
// Gives `value` (what follows '=') to `key`'s setter: false when no key has that name. A value
// the setter refuses leaves the default and is reported through `bad` (may be null).
bool applyExtraSetting(ExtraSettings *settings, const char *key, const char *value, OnBadValue bad, void *context);
// The defaults, then every file config::walkFiles names, later files winning. `program` is the
// short name (null: this process's, as the core takes it). Then what only the whole can tell:
// REPLAY_HOTKEY's keys past the last kept, clip lengths over REPLAY (which save all the buffer
// holds), and HDR on with a codec that has no 10-bit HDR, each said once through `bad`.
void readExtraSettings(ExtraSettings *settings, const char *program, OnBadValue bad, void *context);

// Copies into `start` the keys whose row in settings_table.h says Every and, when `buffer` (this
// Start is the process's replay buffer's), those that say Buffer, each to its member of the same
// name; the others are left as they are.
void fillStart(const ExtraSettings *settings, bool buffer, wire::Start *start);

// Calls `show(context, key, valueText)` for every key, in table order, as a file would say it.
void showExtraSettings(const ExtraSettings *settings, void (*show)(void *context, const char *key, const char *value),
                       void *context);

}  // namespace extra

#endif
