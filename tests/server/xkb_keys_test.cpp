// The server's key names for Wayland keyboards: keymaps compiled by the real libxkbcommon from
// the system's XKB data, sent as a compositor sends them (a descriptor holding the text and its
// NUL), and the compositor's modifier masks as its own xkb_state makes them.
#include "keys/xkb_keys.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <string>

namespace {

using server::XkbKeys;
using Press = XkbKeys::Press;

// A compositor's side of one keyboard: its keymap and the state it reports.
class Compositor {
public:
    explicit Compositor(const char *layouts) {
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
        keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        state_ = xkb_state_new(keymap_);
    }
    ~Compositor() {
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }
    bool ready() const { return state_ != nullptr; }

    // The keymap as wl_keyboard.keymap hands it over: the text and its NUL.
    bool sendKeymap(XkbKeys &keys) {
        char *text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
        const std::string sent(text, strlen(text) + 1);
        free(text);
        return keys.setKeymap(sent, 1);
    }

    // A key goes down or up: the modifiers event first when the masks changed, as compositors
    // send them, then the key.
    Press key(XkbKeys &keys, uint32_t code, bool down, const char *hotkey = "F8", uint32_t *seconds = nullptr) {
        xkb_state_update_key(state_, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        sendModifiers(keys);
        return keys.key(code, down, hotkey, seconds);
    }
    Press tap(XkbKeys &keys, uint32_t code, const char *hotkey = "F8", uint32_t *seconds = nullptr) {
        const Press press = key(keys, code, true, hotkey, seconds);
        key(keys, code, false, hotkey);
        return press;
    }
    void lockLayout(XkbKeys &keys, uint32_t group) {
        xkb_state_update_mask(state_, 0, 0, 0, 0, 0, group);
        sendModifiers(keys);
    }

private:
    void sendModifiers(XkbKeys &keys) {
        keys.modifiers(xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                       xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                       xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                       xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    }
    xkb_context *context_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *state_ = nullptr;
};

struct Chord {
    const char *what;
    uint32_t modifier;  // held around the key; 0: none
    uint32_t key;
    Press expected;
};

// HOTKEY = F8 and REPLAY_HOTKEY = Alt+F10.
const Chord kChords[] = {
    {"F8", 0, KEY_F8, Press::Hotkey},
    {"Shift+F8 (HOTKEY ignores modifiers)", KEY_LEFTSHIFT, KEY_F8, Press::Hotkey},
    {"Ctrl+F8", KEY_LEFTCTRL, KEY_F8, Press::Hotkey},
    {"Alt+F10", KEY_LEFTALT, KEY_F10, Press::ReplayHotkey},
    {"Right Alt+F10", KEY_RIGHTALT, KEY_F10, Press::ReplayHotkey},
    {"F10 alone (REPLAY_HOTKEY counts modifiers)", 0, KEY_F10, Press::None},
    {"Ctrl+F10", KEY_LEFTCTRL, KEY_F10, Press::None},
    {"F9", 0, KEY_F9, Press::None},
    {"a", 0, KEY_A, Press::None},
};

TEST(XkbKeys, NamesPressesThroughTheKeymap) {
    Compositor compositor("us");
    ASSERT_TRUE(compositor.ready()) << "no XKB data (xkb-data)";
    for (const Chord &c : kChords) {
        XkbKeys keys({{4, 0, "F10"}});
        ASSERT_TRUE(compositor.sendKeymap(keys));
        if (c.modifier) compositor.key(keys, c.modifier, true);
        EXPECT_EQ(compositor.tap(keys, c.key), c.expected) << c.what;
        if (c.modifier) compositor.key(keys, c.modifier, false);
    }
}

TEST(XkbKeys, ReplayHotkeyWantsExactlyItsModifiers) {
    Compositor compositor("us");
    ASSERT_TRUE(compositor.ready());
    XkbKeys keys({{4, 0, "F10"}});
    ASSERT_TRUE(compositor.sendKeymap(keys));
    compositor.key(keys, KEY_LEFTALT, true);
    compositor.key(keys, KEY_LEFTSHIFT, true);
    EXPECT_EQ(compositor.tap(keys, KEY_F10), Press::None) << "Alt+Shift+F10";
    compositor.key(keys, KEY_LEFTSHIFT, false);
    EXPECT_EQ(compositor.tap(keys, KEY_F10), Press::ReplayHotkey) << "Alt+F10 once Shift is up";
}

// REPLAY_HOTKEY = Alt+F10, Alt+F11:15, F11:5, Ctrl+Shift+F12:60: each key saves its own length,
// the same key with other modifiers another.
TEST(XkbKeys, EachReplayKeySavesItsOwnLength) {
    struct Case {
        const char *what;
        uint32_t modifiers[2];  // held around the key; 0: none
        uint32_t key;
        Press expected;
        uint32_t seconds;
    } cases[] = {
        {"Alt+F10: all the buffer", {KEY_LEFTALT, 0}, KEY_F10, Press::ReplayHotkey, 0},
        {"Alt+F11", {KEY_LEFTALT, 0}, KEY_F11, Press::ReplayHotkey, 15},
        {"F11", {0, 0}, KEY_F11, Press::ReplayHotkey, 5},
        {"Ctrl+Shift+F12", {KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_F12, Press::ReplayHotkey, 60},
        {"Ctrl+F12 (Shift missing)", {KEY_LEFTCTRL, 0}, KEY_F12, Press::None, 99},
        {"Shift+F11 (no such key)", {KEY_LEFTSHIFT, 0}, KEY_F11, Press::None, 99},
        {"F8 still the hotkey", {0, 0}, KEY_F8, Press::Hotkey, 99},
    };
    Compositor compositor("us");
    ASSERT_TRUE(compositor.ready());
    XkbKeys keys({{4, 0, "F10"}, {4, 15, "F11"}, {0, 5, "F11"}, {1 | 2, 60, "F12"}});
    ASSERT_TRUE(compositor.sendKeymap(keys));
    for (const Case &c : cases) {
        for (uint32_t m : c.modifiers)
            if (m) compositor.key(keys, m, true);
        uint32_t seconds = 99;
        EXPECT_EQ(compositor.tap(keys, c.key, "F8", &seconds), c.expected) << c.what;
        EXPECT_EQ(seconds, c.seconds) << c.what;
        for (uint32_t m : c.modifiers)
            if (m) compositor.key(keys, m, false);
    }
}

// MARK_HOTKEY = Alt+F9 beside REPLAY_HOTKEY = Alt+F10 and F9: its modifiers count, and a replay
// key that is the same chord comes first.
TEST(XkbKeys, MarkHotkeyWantsExactlyItsModifiers) {
    struct Case {
        const char *what;
        uint32_t modifiers[2];
        uint32_t key;
        Press expected;
    } cases[] = {
        {"Alt+F9", {KEY_LEFTALT, 0}, KEY_F9, Press::MarkHotkey},
        {"Right Alt+F9", {KEY_RIGHTALT, 0}, KEY_F9, Press::MarkHotkey},
        {"F9 alone saves", {0, 0}, KEY_F9, Press::ReplayHotkey},
        {"Alt+Shift+F9", {KEY_LEFTALT, KEY_LEFTSHIFT}, KEY_F9, Press::None},
        {"Alt+F10 still saves", {KEY_LEFTALT, 0}, KEY_F10, Press::ReplayHotkey},
    };
    Compositor compositor("us");
    ASSERT_TRUE(compositor.ready());
    XkbKeys keys({{4, 0, "F10"}, {0, 0, "F9"}}, {4, 0, "F9"});
    ASSERT_TRUE(compositor.sendKeymap(keys));
    for (const Case &c : cases) {
        for (uint32_t m : c.modifiers)
            if (m) compositor.key(keys, m, true);
        EXPECT_EQ(compositor.tap(keys, c.key), c.expected) << c.what;
        for (uint32_t m : c.modifiers)
            if (m) compositor.key(keys, m, false);
    }
    XkbKeys none({});
    ASSERT_TRUE(compositor.sendKeymap(none));
    compositor.key(none, KEY_LEFTALT, true);
    EXPECT_EQ(compositor.tap(none, KEY_F9), Press::None) << "no MARK_HOTKEY registered";
}

TEST(XkbKeys, OnlyAKeyGoingDownIsAPress) {
    Compositor compositor("us");
    ASSERT_TRUE(compositor.ready());
    XkbKeys keys({});
    ASSERT_TRUE(compositor.sendKeymap(keys));
    EXPECT_EQ(compositor.key(keys, KEY_F8, true), Press::Hotkey);
    EXPECT_EQ(keys.key(KEY_F8, true, "F8"), Press::None) << "a second down without an up";
    EXPECT_EQ(compositor.key(keys, KEY_F8, false), Press::None) << "a release";
    EXPECT_EQ(compositor.key(keys, KEY_F8, true), Press::Hotkey) << "down again after the release";
    // The focus goes while F8 is down; its release never comes, and the next press counts.
    keys.leave();
    EXPECT_EQ(compositor.key(keys, KEY_F8, true), Press::Hotkey);
}

TEST(XkbKeys, FollowsTheLayoutAndKeymapChanges) {
    // HOTKEY = z: the key labelled Y on a US keyboard is z in the German layout.
    Compositor compositor("us,de");
    ASSERT_TRUE(compositor.ready());
    XkbKeys keys({});
    ASSERT_TRUE(compositor.sendKeymap(keys));
    EXPECT_EQ(compositor.tap(keys, KEY_Y, "z"), Press::None);
    EXPECT_EQ(compositor.tap(keys, KEY_Z, "z"), Press::Hotkey);
    compositor.lockLayout(keys, 1);
    EXPECT_EQ(compositor.tap(keys, KEY_Y, "z"), Press::Hotkey);
    EXPECT_EQ(compositor.tap(keys, KEY_Z, "z"), Press::None);

    // A new keymap replaces the old one: German alone.
    Compositor german("de");
    ASSERT_TRUE(german.sendKeymap(keys));
    EXPECT_EQ(german.tap(keys, KEY_Y, "z"), Press::Hotkey);
}

TEST(XkbKeys, NoKeymapNamesNothing) {
    XkbKeys keys({});
    EXPECT_EQ(keys.key(KEY_F8, true, "F8"), Press::None);
    const char garbage[] = "xkb_keymap { this is no keymap };";
    EXPECT_FALSE(keys.setKeymap(std::string(garbage, sizeof garbage), 1));
    EXPECT_FALSE(keys.setKeymap(std::string(garbage, sizeof garbage), 0)) << "wl_keyboard's no_keymap format";
    EXPECT_EQ(keys.key(KEY_F8, false, "F8"), Press::None);
    EXPECT_EQ(keys.key(KEY_F8, true, "F8"), Press::None);
}

// libxkbcommon's own lines about a keymap it can't read go through the server's log line, at
// DEBUG; the first error is the reason the caller's one WARN gives.
TEST(XkbKeys, LibxkbcommonSpeaksThroughTheLogLine) {
    struct Case {
        const char *what;
        std::string text;
        uint32_t format;
        const char *reason;
    } cases[] = {
        {"a syntax error", std::string("xkb_keymap { this is no keymap };", 34), 1, "xkbcommon: (input string):1:"},
        {"another format", "xkb_keymap {};", 0, "its format 0 is not XKB's text"},
        {"empty", "", 1, "it is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        XkbKeys keys({});
        std::string why;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(keys.setKeymap(c.text, c.format, &why));
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
        EXPECT_EQ(printed.find("xkbcommon: ERROR"), std::string::npos) << printed;
        for (size_t at = 0; at < printed.size(); at = printed.find('\n', at) + 1)
            EXPECT_EQ(printed.compare(at, 2, "[ "), 0) << "a line not in Vorna's format: " << printed;
    }
}

}  // namespace
