// Key names for a Wayland program's keyboard. Wayland hands a program evdev key codes and the
// compositor's keymap; only the keymap tells which key F8 is, and libxkbcommon reads it, here in
// the server so that the program needs nothing of it. One per control link.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "key_watcher.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace server {

class XkbKeys {
public:
    enum class Press { None, Hotkey, ReplayHotkey, MarkHotkey };

    // REPLAY_HOTKEY's keys as the program registered them (none: no key saves), and MARK_HOTKEY's
    // (an empty key: none).
    explicit XkbKeys(std::vector<SaveKey> saveKeys, SaveKey markKey = {});
    ~XkbKeys();
    XkbKeys(const XkbKeys &) = delete;
    XkbKeys &operator=(const XkbKeys &) = delete;

    // Takes the keymap `text` as the compositor sent it (its NUL, if any, included). False, with
    // the old keymap kept and why in `*why`, when it is no XKB v1 keymap.
    bool setKeymap(const std::string &text, uint32_t format, std::string *why = nullptr);
    void modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
    // A key (evdev code) went down or up. A press is a key going down that was not down already;
    // HOTKEY is matched with any modifiers held, REPLAY_HOTKEY's keys and MARK_HOTKEY with exactly
    // their own, the first of REPLAY_HOTKEY's that matches giving its clip's length to `*seconds`
    // (may be null).
    Press key(uint32_t key, bool down, const char *hotkey, uint32_t *seconds = nullptr);
    // The focus went: every key counts as up.
    void leave();

private:
    bool held(uint32_t key) const;
    static void logLine(xkb_context *context, int level, const char *format, va_list args);

    bool matches(const SaveKey &k, uint32_t sym, uint32_t modifiers) const;

    std::vector<SaveKey> saveKeys_;
    SaveKey markKey_;
    xkb_context *context_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *state_ = nullptr;
    // While a client's keymap compiles, libxkbcommon's lines explain why it fails: they go to
    // DEBUG and the first error becomes the reason.
    bool compiling_ = false;
    std::string firstError_;
    uint32_t down_[8] = {};  // evdev codes held; 0: a free place
};

}  // namespace server
