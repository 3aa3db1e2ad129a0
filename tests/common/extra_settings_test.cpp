// AUDIO, MICROPHONE, REPLAY, REPLAY_HOTKEY, REPLAY_STORAGE, NOTIFY, INDICATOR, INDICATOR_CORNER,
// REPLAY_CLEAR_ON_SAVE, ON_SAVE, QUALITY, BITRATE, KEYFRAME_INTERVAL, CODEC, MARK_HOTKEY, OVERLAYS, HDR and STREAM: the values each takes, the WARN for one it does not, and the
// four files read in the core's order, and the Start record's members they fill.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "extra_settings.h"
#include "settings_table.h"
#include "wire.h"

// `vorna config` shows a line for every key of the table.
#define VORNA_COUNT_KEY(...) +1
// Each row of VORNA_EXTRA_SETTINGS expands to +1, so kKeys is the table's row count; the tests
// below check showExtraSettings gives one line per row and read those lines by position, AUDIO at
// 0 to FRAME_RATE_MODE at 18.
constexpr size_t kKeys = 0 VORNA_EXTRA_SETTINGS(VORNA_COUNT_KEY);
#undef VORNA_COUNT_KEY

namespace {

// Collects each WARN as key, value and the text that stands instead, joined by bars; for a dropped
// list entry that text is "left out".
struct Warned {
    std::vector<std::string> lines;
    static void note(void *context, const char *key, const char *value, const char *defaultText) {
        static_cast<Warned *>(context)->lines.push_back(std::string(key) + "|" + value + "|" + defaultText);
    }
};

// A null lines marks the case whose text, a 300-byte MICROPHONE, the test builds itself.
struct ValueCase {
    const char *name;
    const char *lines;
    const char *audio;  // as `vorna config` shows it
    const char *microphone;
    const char *warning;  // key|value|default, or empty
};

// A value that is not taken sets the default, not the earlier value, while a blank one keeps the
// earlier; values and key names match case exactly, and a key in another case, like "audio", is no
// key here and draws no WARN. An AUDIO list keeps its good entries, naming each bad one, and of
// nine tracks keeps eight.
const ValueCase valueCases[] = {
    {"Defaults", "", "program", "none", ""},
    {"AudioDesktop", "AUDIO = desktop\n", "desktop", "none", ""},
    {"AudioNone", "AUDIO=none\n", "none", "none", ""},
    {"AudioProgramAfterOther", "AUDIO = none\nAUDIO = program\n", "program", "none", ""},
    {"AudioTrailingWords", "AUDIO =\tdesktop  please\r\n", "desktop", "none", ""},
    {"AudioBadIsDefault", "AUDIO = desktop\nAUDIO = loud\n", "program", "none", "AUDIO|loud|program"},
    {"AudioCaseCounts", "AUDIO = Desktop\n", "program", "none", "AUDIO|Desktop|program"},
    {"AudioBlanksKeepEarlier", "AUDIO = desktop\nAUDIO =    \n", "desktop", "none", ""},
    {"AudioKeyCaseCounts", "audio = none\n", "program", "none", ""},
    {"AudioList", "AUDIO = program + app:Discord, desktop\n", "program+app:Discord,desktop", "none", ""},
    {"AudioBadEntryLeftOut", "AUDIO = program, loud\n", "program", "none", "AUDIO|loud|left out"},
    {"AudioNoneInAList", "AUDIO = none + desktop\n", "desktop", "none", "AUDIO|none|left out"},
    {"AudioEmptyName", "AUDIO = app: , desktop\n", "desktop", "none", "AUDIO|app:|left out"},
    {"AudioNineTracks", "AUDIO = program,desktop,app:a,app:b,app:c,app:d,app:e,app:f,device:g\n",
     "program,desktop,app:a,app:b,app:c,app:d,app:e,app:f", "none",
     "AUDIO|a list of 9 tracks|its first 8: program,desktop,app:a,app:b,app:c,app:d,app:e,app:f"},
    {"MicrophoneDefault", "MICROPHONE = default\n", "program", "default", ""},
    {"MicrophoneSourceName", "MICROPHONE = alsa_input.usb-Mic-00.analog-stereo\n", "program",
     "alsa_input.usb-Mic-00.analog-stereo", ""},
    {"MicrophoneNoneAfterName", "MICROPHONE = mic\nMICROPHONE = none\n", "program", "none", ""},
    {"MicrophoneTooLong", nullptr, "program", "none", "long"},
    {"CoreKeysLeftAlone", "FPS = 60\nOUTPUT = file:///tmp/x/\n", "program", "none", ""},
};

struct Shown {
    std::vector<std::string> lines;
    static void add(void *context, const char *key, const char *value) {
        static_cast<Shown *>(context)->lines.push_back(std::string(key) + " = " + value);
    }
};

// Each test gets a fresh folder as HOME with .vorna and its programs and profiles folders, and
// VORNA unset, so the reads see only the files the test writes.
class ExtraSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorna-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        mkdir((home_ + "/.vorna").c_str(), 0700);
        mkdir((home_ + "/.vorna/programs").c_str(), 0700);
        mkdir((home_ + "/.vorna/profiles").c_str(), 0700);
        // The old HOME is kept to be put back in TearDown; an empty one is put back as unset.
        const char *home = getenv("HOME");
        if (home) oldHome_ = home;
        setenv("HOME", home_.c_str(), 1);
        unsetenv("VORNA");
    }
    void TearDown() override {
        if (oldHome_.empty())
            unsetenv("HOME");
        else
            setenv("HOME", oldHome_.c_str(), 1);
        unsetenv("VORNA");
        // The folder and all written under it are removed through the shell; the quotes keep the
        // path one word.
        std::string command = "rm -rf '" + home_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Paths are under .vorna; the stream truncates an existing file, so each write replaces it
    // whole.
    void write(const std::string &relative, const std::string &text) {
        std::ofstream(home_ + "/.vorna/" + relative) << text;
    }
    // Writes `text` as the settings file, reads it for "game" and returns what `vorna config`
    // shows, a line for each key.
    std::vector<std::string> readConf(const char *text, extra::ExtraSettings *settings, Warned *warned) {
        write("conf", text);
        extra::readExtraSettings(settings, "game", Warned::note, warned);
        return shown(*settings);
    }

    // Gathers showExtraSettings' lines as "KEY = value", in the order the tests index them.
    std::vector<std::string> shown(const extra::ExtraSettings &settings) {
        Shown s;
        extra::showExtraSettings(&settings, Shown::add, &s);
        return s.lines;
    }

    std::string home_, oldHome_;
};

TEST_F(ExtraSettingsTest, Values) {
    for (const ValueCase &c : valueCases) {
        SCOPED_TRACE(c.name);
        const bool tooLong = c.lines == nullptr;
        // 300 bytes is too long for MICROPHONE: the value is warned, starting with its m's, and
        // MICROPHONE stays none.
        write("conf", tooLong ? "MICROPHONE = " + std::string(300, 'm') + "\n" : c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        extra::readExtraSettings(&settings, "game", Warned::note, &warned);
        // Every case checks the whole shown list, so a case that moves any other key fails here.
        EXPECT_EQ(shown(settings),
                  (std::vector<std::string>{
                      std::string("AUDIO = ") + c.audio, std::string("MICROPHONE = ") + c.microphone, "REPLAY = 0",
                      "REPLAY_HOTKEY = Alt+F10", "REPLAY_STORAGE = memory", "NOTIFY = on", "INDICATOR = on",
                      "INDICATOR_CORNER = top-right", "REPLAY_CLEAR_ON_SAVE = off", "ON_SAVE = ", "QUALITY = medium",
                      "BITRATE = 0", "KEYFRAME_INTERVAL = 1", "CODEC = h264", "MARK_HOTKEY = Alt+F9",
                      "OVERLAYS = exclude", "HDR = off", "STREAM = none", "FRAME_RATE_MODE = variable"}));
        if (tooLong) {
            ASSERT_EQ(warned.lines.size(), 1u);
            // rfind from position 0 matches only at the start, a starts-with test.
            EXPECT_EQ(warned.lines[0].rfind("MICROPHONE|mmm", 0), 0u);
        } else if (*c.warning) {
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warned.lines.empty());
        }
    }
}

// storage has its default, so most rows leave it out.
struct ReplayCase {
    const char *lines;
    const char *replay;  // as `vorna config` shows them
    const char *hotkey;
    const char *warning;  // key|value|default, or empty
    const char *storage = "memory";
};

// REPLAY takes whole seconds from 0 to 3600, words after the number dropped; anything else, even a
// number too large for 64 bits, gives 0 with a WARN. A hotkey's modifiers are written capitalised,
// Ctrl before Shift and Alt before Super, the key keeping its case; a repeated or unknown
// modifier, a missing key or a key like "F1-0" brings back Alt+F10. REPLAY_STORAGE takes memory or
// disk, lower case only.
const ReplayCase replayCases[] = {
    {"REPLAY = 30\n", "30", "Alt+F10", ""},
    {"REPLAY = 3600\nREPLAY_HOTKEY = F9\n", "3600", "F9", ""},
    {"REPLAY = 1  seconds\n", "1", "Alt+F10", ""},
    {"REPLAY = 30\nREPLAY = 0\n", "0", "Alt+F10", ""},
    {"REPLAY = 3601\n", "0", "Alt+F10", "REPLAY|3601|0"},
    {"REPLAY = -5\n", "0", "Alt+F10", "REPLAY|-5|0"},
    {"REPLAY = 2.5\n", "0", "Alt+F10", "REPLAY|2.5|0"},
    {"REPLAY = 99999999999999999999\n", "0", "Alt+F10", "REPLAY|99999999999999999999|0"},
    {"REPLAY_HOTKEY = ctrl+shift+s\n", "0", "Ctrl+Shift+s", ""},
    {"REPLAY_HOTKEY = Super+Alt+Print\n", "0", "Alt+Super+Print", ""},
    {"REPLAY_HOTKEY = Alt+Alt+F10\n", "0", "Alt+F10", "REPLAY_HOTKEY|Alt+Alt+F10|Alt+F10"},
    {"REPLAY_HOTKEY = Meta+F10\n", "0", "Alt+F10", "REPLAY_HOTKEY|Meta+F10|Alt+F10"},
    {"REPLAY_HOTKEY = Ctrl+\n", "0", "Alt+F10", "REPLAY_HOTKEY|Ctrl+|Alt+F10"},
    {"REPLAY_HOTKEY = F1-0\n", "0", "Alt+F10", "REPLAY_HOTKEY|F1-0|Alt+F10"},
    {"REPLAY_STORAGE = disk\n", "0", "Alt+F10", "", "disk"},
    {"REPLAY = 600\nREPLAY_STORAGE = disk  for long ones\n", "600", "Alt+F10", "", "disk"},
    {"REPLAY_STORAGE = disk\nREPLAY_STORAGE = memory\n", "0", "Alt+F10", "", "memory"},
    {"REPLAY_STORAGE = disk\nREPLAY_STORAGE =   \n", "0", "Alt+F10", "", "disk"},
    {"REPLAY_STORAGE = Disk\n", "0", "Alt+F10", "REPLAY_STORAGE|Disk|memory"},
    {"REPLAY_STORAGE = disk\nREPLAY_STORAGE = ssd\n", "0", "Alt+F10", "REPLAY_STORAGE|ssd|memory"},
};

TEST_F(ExtraSettingsTest, ReplayValues) {
    for (const ReplayCase &c : replayCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        // A line per key must be there before any is read by position.
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[2], std::string("REPLAY = ") + c.replay);
        EXPECT_EQ(lines[3], std::string("REPLAY_HOTKEY = ") + c.hotkey);
        EXPECT_EQ(lines[4], std::string("REPLAY_STORAGE = ") + c.storage);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

// REPLAY_HOTKEY as a list of keys, each with its clip's length or none (all the buffer).
struct HotkeyListCase {
    const char *name;
    const char *lines;
    const char *hotkey;  // as `vorna config` shows it
    // A list, since one file can give several WARNs.
    std::vector<std::string> warnings;
};

// Keys are separated by commas, blanks anywhere between, each with an optional colon and whole
// seconds above 0 and up to 3600. Any malformed key throws the whole list out for Alt+F10, the
// whole value quoted. A length over REPLAY, in whichever order the two lines come, is dropped with
// a WARN, the key kept to save the whole buffer; with REPLAY 0 lengths stay as written. At most
// eight keys are kept.
const HotkeyListCase hotkeyListCases[] = {
    {"one key", "REPLAY_HOTKEY = Ctrl+F9\n", "Ctrl+F9", {}},
    {"one key with a length", "REPLAY = 60\nREPLAY_HOTKEY = Ctrl+F9:20\n", "Ctrl+F9:20", {}},
    {"a list", "REPLAY = 60\nREPLAY_HOTKEY = Alt+F10, Alt+F11:15, Alt+F12:60\n", "Alt+F10, Alt+F11:15, Alt+F12:60", {}},
    {"blanks anywhere between",
     "REPLAY = 60\nREPLAY_HOTKEY =Alt+F10,Alt+F11 : 15 ,\tshift+F12:7  \n",
     "Alt+F10, Alt+F11:15, Shift+F12:7",
     {}},
    {"a length as long as REPLAY", "REPLAY = 15\nREPLAY_HOTKEY = F9:15\n", "F9:15", {}},
    {"lengths over REPLAY",
     "REPLAY = 30\nREPLAY_HOTKEY = Alt+F10, Alt+F11:15, Alt+F12:60, F7:31\n",
     "Alt+F10, Alt+F11:15, Alt+F12, F7",
     {"REPLAY_HOTKEY|Alt+F12:60|Alt+F12, saving all REPLAY's 30 s",
      "REPLAY_HOTKEY|F7:31|F7, saving all REPLAY's 30 s"}},
    {"REPLAY set after the keys",
     "REPLAY_HOTKEY = F9:60\nREPLAY = 10\n",
     "F9",
     {"REPLAY_HOTKEY|F9:60|F9, saving all REPLAY's 10 s"}},
    {"no buffer: lengths kept, nothing said", "REPLAY_HOTKEY = F9:60\n", "F9:60", {}},
    {"a trailing comma", "REPLAY_HOTKEY = F9, F10,\n", "Alt+F10", {"REPLAY_HOTKEY|F9, F10,|Alt+F10"}},
    {"an empty key", "REPLAY_HOTKEY = F9, , F10\n", "Alt+F10", {"REPLAY_HOTKEY|F9, , F10|Alt+F10"}},
    {"a missing comma", "REPLAY_HOTKEY = F9 F10\n", "Alt+F10", {"REPLAY_HOTKEY|F9 F10|Alt+F10"}},
    {"no length after the colon", "REPLAY_HOTKEY = F9:\n", "Alt+F10", {"REPLAY_HOTKEY|F9:|Alt+F10"}},
    {"a length of 0", "REPLAY_HOTKEY = F9:0\n", "Alt+F10", {"REPLAY_HOTKEY|F9:0|Alt+F10"}},
    {"a fractional length", "REPLAY_HOTKEY = F9:2.5\n", "Alt+F10", {"REPLAY_HOTKEY|F9:2.5|Alt+F10"}},
    {"a length past any buffer", "REPLAY_HOTKEY = F9:3601\n", "Alt+F10", {"REPLAY_HOTKEY|F9:3601|Alt+F10"}},
    {"a colon without a key", "REPLAY_HOTKEY = :15\n", "Alt+F10", {"REPLAY_HOTKEY|:15|Alt+F10"}},
    {"one bad key among good", "REPLAY_HOTKEY = F9, Meta+F10:5\n", "Alt+F10", {"REPLAY_HOTKEY|F9, Meta+F10:5|Alt+F10"}},
    {"eight keys", "REPLAY_HOTKEY = F1,F2,F3,F4,F5,F6,F7,F9\n", "F1, F2, F3, F4, F5, F6, F7, F9", {}},
    {"too many keys",
     "REPLAY_HOTKEY = F1,F2,F3,F4,F5,F6,F7,F9,F10,F11\n",
     "F1, F2, F3, F4, F5, F6, F7, F9",
     {"REPLAY_HOTKEY|a list of 10 keys|its first 8: F1, F2, F3, F4, F5, F6, F7, F9"}},
};

TEST_F(ExtraSettingsTest, ReplayHotkeyLists) {
    for (const HotkeyListCase &c : hotkeyListCases) {
        SCOPED_TRACE(c.name);
        write("conf", c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        extra::readExtraSettings(&settings, "game", Warned::note, &warned);
        EXPECT_EQ(shown(settings)[3], std::string("REPLAY_HOTKEY = ") + c.hotkey);
        EXPECT_EQ(warned.lines, c.warnings);
    }
}

// readExtraSettings runs here without a warning callback or context. Keys are held parsed:
// modifiers as a mask of extra's flags, seconds 0 for a key without a length, and the key's name
// alone.
TEST_F(ExtraSettingsTest, ReplayHotkeyListInMembers) {
    write("conf", "REPLAY = 60\nREPLAY_HOTKEY = Alt+F10, Ctrl+Shift+F11:15\n");
    extra::ExtraSettings settings;
    extra::readExtraSettings(&settings, "game", nullptr, nullptr);
    const extra::ReplayKeys &keys = settings.replayHotkey;
    ASSERT_EQ(keys.count, 2u);
    EXPECT_EQ(keys.keys[0].modifiers, uint32_t(extra::Alt));
    EXPECT_EQ(keys.keys[0].seconds, 0u);
    EXPECT_STREQ(keys.keys[0].key, "F10");
    EXPECT_EQ(keys.keys[1].modifiers, uint32_t(extra::Ctrl | extra::Shift));
    EXPECT_EQ(keys.keys[1].seconds, 15u);
    EXPECT_STREQ(keys.keys[1].key, "F11");
}

struct NotifyCase {
    const char *lines;
    const char *notify;   // as `vorna config` shows it
    const char *warning;  // key|value|default, or empty
};

// Only "on" and "off" in lower case are taken; anything else gives on with a WARN, and a blank
// value keeps the earlier one.
const NotifyCase notifyCases[] = {
    {"NOTIFY = off\n", "off", ""},
    {"NOTIFY=off  for now\n", "off", ""},
    {"NOTIFY = off\nNOTIFY = on\n", "on", ""},
    {"NOTIFY = off\nNOTIFY =  \n", "off", ""},
    {"NOTIFY = Off\n", "on", "NOTIFY|Off|on"},
    {"NOTIFY = off\nNOTIFY = no\n", "on", "NOTIFY|no|on"},
    {"NOTIFY = 0\n", "on", "NOTIFY|0|on"},
};

TEST_F(ExtraSettingsTest, NotifyValues) {
    for (const NotifyCase &c : notifyCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[5], std::string("NOTIFY = ") + c.notify);
        // The shown text and the bool member must agree.
        EXPECT_EQ(settings.notify, std::string(c.notify) == "on");
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

struct IndicatorCase {
    const char *lines;
    const char *indicator;  // as `vorna config` shows them
    const char *corner;
    extra::Corner cornerValue;
    const char *warning;  // key|value|default, or empty
};

// INDICATOR takes on or off, INDICATOR_CORNER one of four lower-case corner names, anything else
// bringing back top-right; the two are set apart, a corner kept while the indicator is off.
const IndicatorCase indicatorCases[] = {
    {"", "on", "top-right", extra::Corner::TopRight, ""},
    {"INDICATOR = off\n", "off", "top-right", extra::Corner::TopRight, ""},
    {"INDICATOR=off\nINDICATOR = on\n", "on", "top-right", extra::Corner::TopRight, ""},
    {"INDICATOR = off\nINDICATOR = hidden\n", "on", "top-right", extra::Corner::TopRight, "INDICATOR|hidden|on"},
    {"INDICATOR_CORNER = top-left\n", "on", "top-left", extra::Corner::TopLeft, ""},
    {"INDICATOR_CORNER = bottom-left\n", "on", "bottom-left", extra::Corner::BottomLeft, ""},
    {"INDICATOR_CORNER =\tbottom-right  please\n", "on", "bottom-right", extra::Corner::BottomRight, ""},
    {"INDICATOR_CORNER = bottom-left\nINDICATOR_CORNER =  \n", "on", "bottom-left", extra::Corner::BottomLeft, ""},
    {"INDICATOR_CORNER = top-left\nINDICATOR_CORNER = middle\n", "on", "top-right", extra::Corner::TopRight,
     "INDICATOR_CORNER|middle|top-right"},
    {"INDICATOR_CORNER = Top-Left\n", "on", "top-right", extra::Corner::TopRight,
     "INDICATOR_CORNER|Top-Left|top-right"},
    {"INDICATOR = off\nINDICATOR_CORNER = bottom-right\n", "off", "bottom-right", extra::Corner::BottomRight, ""},
};

TEST_F(ExtraSettingsTest, IndicatorValues) {
    for (const IndicatorCase &c : indicatorCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[6], std::string("INDICATOR = ") + c.indicator);
        EXPECT_EQ(lines[7], std::string("INDICATOR_CORNER = ") + c.corner);
        EXPECT_EQ(settings.indicator, std::string(c.indicator) == "on");
        EXPECT_EQ(settings.indicatorCorner, c.cornerValue);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

struct OnSaveCase {
    const char *lines;
    const char *clear;    // REPLAY_CLEAR_ON_SAVE as `vorna config` shows it
    const char *onSave;   // the command
    const char *warning;  // key|value|default, or empty
};

// REPLAY_CLEAR_ON_SAVE takes on or off only; ON_SAVE is a free command, so nothing is warned, a
// later line replaces it and a blank one keeps it.
const OnSaveCase onSaveCases[] = {
    {"", "off", "", ""},
    {"REPLAY_CLEAR_ON_SAVE = on\n", "on", "", ""},
    {"REPLAY_CLEAR_ON_SAVE = on\nREPLAY_CLEAR_ON_SAVE = off\n", "off", "", ""},
    {"REPLAY_CLEAR_ON_SAVE = yes\n", "off", "", "REPLAY_CLEAR_ON_SAVE|yes|off"},
    {"REPLAY_CLEAR_ON_SAVE = On\n", "off", "", "REPLAY_CLEAR_ON_SAVE|On|off"},
    // A command is the whole rest of the line, its blanks and quotes kept, the ends trimmed.
    {"ON_SAVE =   upload --to 'my videos' \t\r\n", "off", "upload --to 'my videos'", ""},
    {"ON_SAVE=notify-send saved\n", "off", "notify-send saved", ""},
    {"ON_SAVE = a=b c\n", "off", "a=b c", ""},
    {"ON_SAVE = first\nON_SAVE = second one\n", "off", "second one", ""},
    {"ON_SAVE = kept\nON_SAVE =   \n", "off", "kept", ""},
};

TEST_F(ExtraSettingsTest, ClearOnSaveAndOnSaveValues) {
    for (const OnSaveCase &c : onSaveCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[8], std::string("REPLAY_CLEAR_ON_SAVE = ") + c.clear);
        EXPECT_EQ(lines[9], std::string("ON_SAVE = ") + c.onSave);
        EXPECT_EQ(settings.replayClearOnSave, std::string(c.clear) == "on");
        // onSave holds the command text itself, trimmed.
        EXPECT_STREQ(settings.onSave, c.onSave);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

// STREAM: a stream URL or none; what `vorna config` and a WARN show of it has its key hidden.
struct StreamCase {
    const char *lines;
    const char *stream;   // as read
    const char *shown;    // as `vorna config` shows it
    const char *warning;  // key|value|default, or empty
};

const StreamCase streamCases[] = {
    {"", "", "none", ""},
    {"STREAM = rtmp://host/app/KEY1\n", "rtmp://host/app/KEY1", "rtmp://host/app/***", ""},
    {"STREAM=srt://h:9000?streamid=KEY1 trailing\r\n", "srt://h:9000?streamid=KEY1", "srt://h:9000?***", ""},
    {"STREAM = RTMPS://h/a/KEY1\nSTREAM = none\n", "", "none", ""},
    {"STREAM = rtmp://h/a/KEY1\nSTREAM =  \n", "rtmp://h/a/KEY1", "rtmp://h/a/***", ""},
    {"STREAM = http://h/a/KEY1\n", "", "none", "STREAM|http://h/a/***|"},
    {"STREAM = file:///tmp/KEY1.flv\n", "", "none", "STREAM|file:///tmp/***|"},
};

TEST_F(ExtraSettingsTest, StreamValues) {
    for (const StreamCase &c : streamCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[17], std::string("STREAM = ") + c.shown);
        EXPECT_STREQ(settings.stream, c.stream);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
        // No WARN may hold the key text itself.
        for (const std::string &w : warned.lines) EXPECT_EQ(w.find("KEY1"), std::string::npos);
    }
}

struct EncodingCase {
    const char *lines;
    const char *quality;  // as `vorna config` shows them
    const char *bitrate;
    const char *keyframeInterval;
    const char *warning;  // key|value|default, or empty
    const char *codec = "h264";
    const char *hdr = "off";
    const char *frameRateMode = "variable";
};

// CODEC takes h264, hevc or av1 and FRAME_RATE_MODE variable or constant, lower case only. QUALITY
// takes low, medium, high, very-high or a whole number from 0 to 51; BITRATE a whole number up to
// 1000000, no unit letters; KEYFRAME_INTERVAL a whole number from 1 to 60. Anything else goes back
// to its default with a WARN.
const EncodingCase encodingCases[] = {
    {"CODEC = hevc\n", "medium", "0", "1", "", "hevc"},
    {"CODEC = hevc\nCODEC = h264\n", "medium", "0", "1", ""},
    {"CODEC = HEVC\n", "medium", "0", "1", "CODEC|HEVC|h264"},
    {"CODEC = h265\n", "medium", "0", "1", "CODEC|h265|h264"},
    {"CODEC = vp9\n", "medium", "0", "1", "CODEC|vp9|h264"},
    {"CODEC = av1\n", "medium", "0", "1", "", "av1"},
    {"CODEC = AV1\n", "medium", "0", "1", "CODEC|AV1|h264"},
    {"FRAME_RATE_MODE = constant\n", "medium", "0", "1", "", "h264", "off", "constant"},
    {"FRAME_RATE_MODE = constant\nFRAME_RATE_MODE = variable\n", "medium", "0", "1", ""},
    {"FRAME_RATE_MODE = cfr\n", "medium", "0", "1", "FRAME_RATE_MODE|cfr|variable"},
    {"FRAME_RATE_MODE = Constant\n", "medium", "0", "1", "FRAME_RATE_MODE|Constant|variable"},
    {"QUALITY = low\n", "low", "0", "1", ""},
    {"QUALITY = high\n", "high", "0", "1", ""},
    {"QUALITY = very-high  for editing\n", "very-high", "0", "1", ""},
    {"QUALITY = 0\n", "0", "0", "1", ""},
    {"QUALITY = 51\n", "51", "0", "1", ""},
    {"QUALITY = 52\n", "medium", "0", "1", "QUALITY|52|medium"},
    {"QUALITY = High\n", "medium", "0", "1", "QUALITY|High|medium"},
    {"QUALITY = 18.5\n", "medium", "0", "1", "QUALITY|18.5|medium"},
    {"QUALITY = -1\n", "medium", "0", "1", "QUALITY|-1|medium"},
    {"QUALITY = ultra\n", "medium", "0", "1", "QUALITY|ultra|medium"},
    {"BITRATE = 6000\n", "medium", "6000", "1", ""},
    {"BITRATE = 1000000\nQUALITY = high\n", "high", "1000000", "1", ""},
    {"BITRATE = 1000001\n", "medium", "0", "1", "BITRATE|1000001|0"},
    {"BITRATE = 6M\n", "medium", "0", "1", "BITRATE|6M|0"},
    {"BITRATE = 99999999999999999999\n", "medium", "0", "1", "BITRATE|99999999999999999999|0"},
    {"KEYFRAME_INTERVAL = 2\n", "medium", "0", "2", ""},
    {"KEYFRAME_INTERVAL = 60\n", "medium", "0", "60", ""},
    {"KEYFRAME_INTERVAL = 0\n", "medium", "0", "1", "KEYFRAME_INTERVAL|0|1"},
    {"KEYFRAME_INTERVAL = 61\n", "medium", "0", "1", "KEYFRAME_INTERVAL|61|1"},
    {"KEYFRAME_INTERVAL = 0.5\n", "medium", "0", "1", "KEYFRAME_INTERVAL|0.5|1"},
    {"HDR = on\nCODEC = hevc\n", "medium", "0", "1", "", "hevc", "on"},
    {"CODEC = hevc\nHDR = off\n", "medium", "0", "1", "", "hevc", "off"},
    {"HDR = on\nCODEC = av1\n", "medium", "0", "1", "", "av1", "on"},
    // H.264 has no 10-bit HDR here, in whichever order the keys come.
    {"HDR = on\n", "medium", "0", "1",
     "HDR|on with CODEC = h264|off, tone-mapped to SDR (HDR needs CODEC = hevc or av1)"},
    {"CODEC = h264\nHDR = on\n", "medium", "0", "1",
     "HDR|on with CODEC = h264|off, tone-mapped to SDR (HDR needs CODEC = hevc or av1)"},
    {"HDR = yes\nCODEC = hevc\n", "medium", "0", "1", "HDR|yes|off", "hevc"},
    {"HDR = pq\n", "medium", "0", "1", "HDR|pq|off"},
};

TEST_F(ExtraSettingsTest, EncodingValues) {
    for (const EncodingCase &c : encodingCases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        // Positions 14, 15 and 17 between these belong to MARK_HOTKEY, OVERLAYS and STREAM,
        // checked in tests of their own.
        EXPECT_EQ(lines[10], std::string("QUALITY = ") + c.quality);
        EXPECT_EQ(lines[11], std::string("BITRATE = ") + c.bitrate);
        EXPECT_EQ(lines[12], std::string("KEYFRAME_INTERVAL = ") + c.keyframeInterval);
        EXPECT_EQ(lines[13], std::string("CODEC = ") + c.codec);
        EXPECT_EQ(lines[16], std::string("HDR = ") + c.hdr);
        EXPECT_EQ(lines[18], std::string("FRAME_RATE_MODE = ") + c.frameRateMode);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

// MARK_HOTKEY: one key with its modifiers, as REPLAY_HOTKEY's keys are written, without a length.
TEST_F(ExtraSettingsTest, MarkHotkeyValues) {
    // Modifiers are ordered as for REPLAY_HOTKEY; a length, a second key, an unknown modifier or a
    // missing key brings back Alt+F9 with a WARN.
    const struct {
        const char *lines;
        const char *shown;    // as `vorna config` shows it
        const char *warning;  // key|value|default, or empty
    } cases[] = {
        {"MARK_HOTKEY = F9\n", "F9", ""},
        {"MARK_HOTKEY = shift+ctrl+m  \n", "Ctrl+Shift+m", ""},
        {"MARK_HOTKEY = Super+Alt+Print\n", "Alt+Super+Print", ""},
        {"MARK_HOTKEY = Alt+F9:10\n", "Alt+F9", "MARK_HOTKEY|Alt+F9:10|Alt+F9"},
        {"MARK_HOTKEY = F9, F10\n", "Alt+F9", "MARK_HOTKEY|F9, F10|Alt+F9"},
        {"MARK_HOTKEY = Meta+F9\n", "Alt+F9", "MARK_HOTKEY|Meta+F9|Alt+F9"},
        {"MARK_HOTKEY = Alt+\n", "Alt+F9", "MARK_HOTKEY|Alt+|Alt+F9"},
        {"MARK_HOTKEY = F9\nMARK_HOTKEY = \n", "F9", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[14], std::string("MARK_HOTKEY = ") + c.shown);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

TEST_F(ExtraSettingsTest, OverlaysValues) {
    // OVERLAYS takes include or exclude in lower case, words after dropped; anything else gives
    // exclude with a WARN.
    const struct {
        const char *lines;
        const char *shown;
        extra::Overlays overlays;
        const char *warning;  // key|value|default, or empty
    } cases[] = {
        {"", "exclude", extra::Overlays::Exclude, ""},
        {"OVERLAYS = include\n", "include", extra::Overlays::Include, ""},
        {"OVERLAYS = include  with MangoHud's\n", "include", extra::Overlays::Include, ""},
        {"OVERLAYS = include\nOVERLAYS = exclude\n", "exclude", extra::Overlays::Exclude, ""},
        {"OVERLAYS = Include\n", "exclude", extra::Overlays::Exclude, "OVERLAYS|Include|exclude"},
        {"OVERLAYS = on\n", "exclude", extra::Overlays::Exclude, "OVERLAYS|on|exclude"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        Warned warned;
        extra::ExtraSettings settings;
        const std::vector<std::string> lines = readConf(c.lines, &settings, &warned);
        ASSERT_EQ(lines.size(), kKeys);
        EXPECT_EQ(lines[15], std::string("OVERLAYS = ") + c.shown);
        EXPECT_EQ(settings.overlays, c.overlays);
        if (*c.warning)
            EXPECT_EQ(warned.lines, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(warned.lines.empty());
    }
}

// The three files are written one at a time and kept, so each read sees the earlier ones too and
// must take the latest file's AUDIO.
TEST_F(ExtraSettingsTest, FilesInTheCoresOrderLaterWins) {
    struct Step {
        const char *file;
        const char *text;
        const char *audio;
    };
    // Each file in turn takes over from the ones before it.
    const Step steps[] = {
        {"conf", "AUDIO = none\n", "none"},
        {"programs/game", "AUDIO = desktop\n", "desktop"},
        {"profiles/quiet", "AUDIO = none\n", "none"},
    };
    // VORNA names the profile file; until profiles/quiet is written its absence just leaves the
    // earlier files to decide.
    setenv("VORNA", "quiet", 1);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.file);
        write(step.file, step.text);
        extra::ExtraSettings settings;
        extra::readExtraSettings(&settings, "game", nullptr, nullptr);
        EXPECT_EQ(shown(settings)[0], std::string("AUDIO = ") + step.audio);
    }
    // Another program's file and an unset profile are not read.
    extra::ExtraSettings settings;
    unsetenv("VORNA");
    // With VORNA unset and program "other", of the files written only conf, last set to none, is
    // read.
    extra::readExtraSettings(&settings, "other", nullptr, nullptr);
    EXPECT_EQ(shown(settings)[0], "AUDIO = none");
}

TEST_F(ExtraSettingsTest, ProgramNameFromTheCommandLine) {
    // This test's own name: the last path element of argv[0], cut at its last dot.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string argv0;
    // /proc/self/cmdline holds the arguments separated by NULs, so the first field is argv[0].
    std::getline(cmdline, argv0, '\0');
    // With no slash rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
    std::string name = argv0.substr(argv0.rfind('/') + 1);
    if (name.rfind('.') != std::string::npos) name.erase(name.rfind('.'));
    write("programs/" + name, "AUDIO = desktop\n");
    extra::ExtraSettings settings;
    // With a null program, readExtraSettings must name the programs file after the running process
    // itself.
    extra::readExtraSettings(&settings, nullptr, nullptr, nullptr);
    EXPECT_EQ(shown(settings)[0], "AUDIO = desktop");
}

}  // namespace

namespace {

// What a settings file says, and the Start record's members it must fill.
struct StartCase {
    const char *lines;
    bool buffer;  // this Start is the replay buffer's
    const char *audio;
    uint32_t notify;
    const char *microphone;
    uint32_t replaySeconds;
    wire::ReplayStorage replayStorage;
    // These defaults are what a Start gets from no settings, so most rows give only the first
    // seven members.
    uint32_t replayClearOnSave = 0;
    uint32_t quality = uint32_t(wire::Quality::Medium);
    uint32_t bitrate = 0;
    uint32_t keyframeInterval = 1;
    wire::Codec codec = wire::Codec::H264;
    uint32_t hdr = 0;
    wire::FrameRateMode frameRateMode = wire::FrameRateMode::Variable;
};

// Only a buffer's Start carries REPLAY, REPLAY_STORAGE and REPLAY_CLEAR_ON_SAVE; a file's Start
// keeps 0, memory and 0 whatever the settings say. MICROPHONE none comes through as an empty
// string, a named QUALITY as its wire::Quality value and a numbered one as the number itself.
const StartCase startCases[] = {
    {"", true, "program", 1, "", 0, wire::ReplayStorage::Memory},
    {"AUDIO = desktop\n", false, "desktop", 1, "", 0, wire::ReplayStorage::Memory},
    {"AUDIO = none\nNOTIFY = off\n", false, "none", 0, "", 0, wire::ReplayStorage::Memory},
    {"AUDIO = program + app:Discord ,device:mic\n", false, "program+app:Discord,device:mic", 1, "", 0,
     wire::ReplayStorage::Memory},
    {"MICROPHONE = alsa_input.usb-mic\n", false, "program", 1, "alsa_input.usb-mic", 0, wire::ReplayStorage::Memory},
    {"REPLAY = 45\nREPLAY_STORAGE = disk\n", true, "program", 1, "", 45, wire::ReplayStorage::Disk},
    {"REPLAY = 45\nREPLAY_CLEAR_ON_SAVE = on\n", true, "program", 1, "", 45, wire::ReplayStorage::Memory, 1},
    // A recording beside the buffer, or a second buffer's worth asked for: a file, not a buffer.
    {"REPLAY = 45\nREPLAY_STORAGE = disk\nREPLAY_CLEAR_ON_SAVE = on\nNOTIFY = off\n", false, "program", 0, "", 0,
     wire::ReplayStorage::Memory},
    {"QUALITY = very-high\nBITRATE = 2500\nKEYFRAME_INTERVAL = 4\nCODEC = hevc\n", false, "program", 1, "", 0,
     wire::ReplayStorage::Memory, 0, uint32_t(wire::Quality::VeryHigh), 2500, 4, wire::Codec::Hevc},
    {"CODEC = hevc\nHDR = on\n", false, "program", 1, "", 0, wire::ReplayStorage::Memory, 0,
     uint32_t(wire::Quality::Medium), 0, 1, wire::Codec::Hevc, 1},
    {"CODEC = av1\nFRAME_RATE_MODE = constant\n", false, "program", 1, "", 0, wire::ReplayStorage::Memory, 0,
     uint32_t(wire::Quality::Medium), 0, 1, wire::Codec::Av1, 0, wire::FrameRateMode::Constant},
    {"QUALITY = 30\n", true, "program", 1, "", 0, wire::ReplayStorage::Memory, 0, 30},
    // Keys the Start does not carry leave it alone.
    {"INDICATOR = off\nREPLAY_HOTKEY = Ctrl+F12\nINDICATOR_CORNER = top-left\n", true, "program", 1, "", 0,
     wire::ReplayStorage::Memory},
};

// Applies each line straight through applyExtraSetting, no file read: the key is the text before
// the first equals sign with trailing spaces cut, the value all after it. Every line must end in a
// newline, since its end is found with strchr.
wire::Start filledStart(const char *lines, bool buffer) {
    extra::ExtraSettings settings;
    // Starts from the defaults, so only the keys given move anything.
    extra::resetExtraSettings(&settings);
    for (const char *line = lines; *line;) {
        const char *end = strchr(line, '\n');
        const std::string text(line, end - line);
        const size_t equals = text.find('=');
        std::string key = text.substr(0, equals);
        key.erase(key.find_last_not_of(' ') + 1);
        // Each key given must be one applyExtraSetting takes, returning true.
        EXPECT_TRUE(extra::applyExtraSetting(&settings, key.c_str(), text.c_str() + equals + 1, nullptr, nullptr))
            << key;
        line = end + 1;
    }
    wire::Start start = wire::make<wire::Start>();
    // width and output are set first to show that fillStart leaves alone the members no setting
    // owns.
    start.width = 640;
    wire::copyText(start.output, sizeof start.output, "file:///tmp/kept.mkv");
    extra::fillStart(&settings, buffer, &start);
    return start;
}

TEST(StartFromSettings, EachKeyLandsInItsMember) {
    for (const StartCase &c : startCases) {
        SCOPED_TRACE(std::string(c.lines) + (c.buffer ? "(the buffer's)" : "(a file's)"));
        const wire::Start start = filledStart(c.lines, c.buffer);
        EXPECT_STREQ(start.audio, c.audio);
        EXPECT_EQ(start.notify, c.notify);
        EXPECT_STREQ(start.microphone, c.microphone);
        EXPECT_EQ(start.replaySeconds, c.replaySeconds);
        EXPECT_EQ(start.replayStorage, uint32_t(c.replayStorage));
        EXPECT_EQ(start.replayClearOnSave, c.replayClearOnSave);
        EXPECT_EQ(start.quality, c.quality);
        EXPECT_EQ(start.bitrate, c.bitrate);
        EXPECT_EQ(start.keyframeInterval, c.keyframeInterval);
        EXPECT_EQ(start.codec, uint32_t(c.codec));
        EXPECT_EQ(start.hdr, c.hdr);
        EXPECT_EQ(start.frameRateMode, uint32_t(c.frameRateMode));
        EXPECT_EQ(start.width, 640u);
        EXPECT_STREQ(start.output, "file:///tmp/kept.mkv");
        EXPECT_EQ(start.header.type, uint16_t(wire::Type::Start));
    }
}

// Every row the table marks for the Start has a case above that moves its member away from what
// the defaults put there: a new row marked for it needs a case, and a row whose value is not
// copied fails.
struct StartRow {
    const char *name;
    // Tells whether two Starts hold the same bytes in the member of the row named by name.
    bool (*same)(const wire::Start &a, const wire::Start &b);
};
// Each VORNA_SETTINGS row names a Start column: No rows give nothing, Every and Buffer rows give a
// StartRow comparing their member with memcmp.
#define MEMBER_No(NAME, field)
#define MEMBER_Every(NAME, field) \
    {#NAME, [](const wire::Start &a, const wire::Start &b) { return memcmp(&a.field, &b.field, sizeof a.field) == 0; }},
#define MEMBER_Buffer(NAME, field) MEMBER_Every(NAME, field)
// START_ROW takes a row's seven columns and pastes MEMBER_ onto the last to pick one of the three.
#define START_ROW(NAME, field, kind, defaultText, values, readBy, start) MEMBER_##start(NAME, field)
const StartRow startRows[] = {VORNA_SETTINGS(START_ROW)};
#undef START_ROW
#undef MEMBER_Buffer
#undef MEMBER_Every
#undef MEMBER_No

TEST(StartFromSettings, EveryRowMarkedForTheStartHasACase) {
    // An empty table would let the loop below pass with nothing checked.
    ASSERT_GT(sizeof startRows / sizeof startRows[0], 0u);
    // The defaults are a buffer's Start from no lines, so the replay members a buffer carries sit
    // at their defaults too.
    const wire::Start defaults = filledStart("", true);
    for (const StartRow &row : startRows) {
        bool moved = false;
        // A case counts for a row when its text holds the row's name anywhere and its Start
        // differs from the defaults in that member.
        for (const StartCase &c : startCases)
            if (strstr(c.lines, row.name) && !row.same(filledStart(c.lines, c.buffer), defaults)) moved = true;
        EXPECT_TRUE(moved) << row.name << " is marked for the Start record; no case shows it landing there";
    }
}

}  // namespace
