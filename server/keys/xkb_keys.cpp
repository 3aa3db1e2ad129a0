/*
 * Turns a Wayland program's evdev key events into hotkey presses, using the compositor's keymap
 * compiled by libxkbcommon. setKeymap must succeed before key can report anything: until then
 * state_ is null and every press is None. modifiers feeds the compositor's modifier masks into
 * state_. key tracks held keys in down_ so that repeated downs do not fire twice, then reads the
 * key's first-level symbol and the effective Ctrl/Shift/Alt/Logo bits. libxkbcommon's messages
 * pass through logLine, which during compilation keeps the first error as setKeymap's reason.
 */
#include "keys/xkb_keys.h"

#include <stdio.h>
#include <xkbcommon/xkbcommon.h>

#include <utility>

#include "base/log.h"

namespace server {
namespace {

// Wayland's key codes are evdev's; XKB's are 8 higher, as X's are.
constexpr uint32_t kXkbOffset = 8;
// The only keymap format setKeymap accepts; any other is refused with its number in the reason.
constexpr uint32_t kFormatXkbV1 = 1;

struct ModifierName {
    const char *name;
    uint32_t bit;
};
// These bits make up the value compared with SaveKey::modifiers: holding Ctrl and Shift gives 1|2
// = 3, which matches only a SaveKey whose modifiers is exactly 3.
const ModifierName kModifiers[] = {
    {XKB_MOD_NAME_CTRL, 1}, {XKB_MOD_NAME_SHIFT, 2}, {XKB_MOD_NAME_ALT, 4}, {XKB_MOD_NAME_LOGO, 8}};

}  // namespace

XkbKeys::XkbKeys(std::vector<SaveKey> saveKeys, SaveKey markKey)
    : saveKeys_(std::move(saveKeys)),
      markKey_(std::move(markKey)),
      context_(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES))) {
    // With no context, setKeymap refuses every keymap, so key always returns None.
    if (!context_) return;
    // Without this, libxkbcommon writes its own lines to standard error.
    xkb_context_set_user_data(context_, this);
    // A lambda with no captures converts to the plain function pointer libxkbcommon takes; the
    // object comes back through the user data set above.
    xkb_context_set_log_fn(context_, [](xkb_context *context, xkb_log_level level, const char *format, va_list args) {
        logLine(context, int(level), format, args);
    });
    xkb_context_set_log_level(context_, XKB_LOG_LEVEL_WARNING);
}

void XkbKeys::logLine(xkb_context *context, int level, const char *format, va_list args) {
    auto *self = static_cast<XkbKeys *>(xkb_context_get_user_data(context));
    char text[1024];
    // Messages longer than 1023 bytes are cut. Trailing newlines and spaces are stripped because
    // serverLog's format adds its own newline.
    vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    // libxkbcommon's levels grow less severe as they grow in number, so this also covers critical
    // messages.
    const bool error = level <= XKB_LOG_LEVEL_ERROR;
    if (self && self->compiling_) {
        if (error && self->firstError_.empty()) self->firstError_ = "xkbcommon: " + printable(line);
        return serverLog(kDefaultVerbosity, LogDebug, "vornaRecorder(): xkbcommon: %s\n", printable(line).c_str());
    }
    serverLog(kDefaultVerbosity, error ? LogWarn : LogDebug, "vornaRecorder(): xkbcommon: %s\n",
              printable(line).c_str());
}

XkbKeys::~XkbKeys() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

bool XkbKeys::setKeymap(const std::string &text, uint32_t format, std::string *why) {
    std::string reason;
    xkb_keymap *keymap = nullptr;
    if (!context_) {
        reason = "libxkbcommon could not be set up";
    } else if (format != kFormatXkbV1) {
        reason = "its format " + std::to_string(format) + " is not XKB's text";
    } else if (text.empty()) {
        reason = "it is empty";
    } else {
        // The compositor's text ends with its NUL, which the size counts.
        const size_t length = text.back() == '\0' ? text.size() - 1 : text.size();
        // The flag is set only around this call, so messages at other times are logged at their
        // normal levels.
        compiling_ = true;
        firstError_.clear();
        keymap = xkb_keymap_new_from_buffer(context_, text.data(), length, XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
        compiling_ = false;
        if (!keymap) reason = firstError_.empty() ? "it is no XKB keymap" : firstError_;
    }
    xkb_state *state = keymap ? xkb_state_new(keymap) : nullptr;
    if (keymap && !state) reason = "libxkbcommon made no state of it";
    if (!state) {
        xkb_keymap_unref(keymap);
        if (why) *why = reason;
        return false;
    }
    // The old state and keymap are replaced only after both new objects exist, so a failed call
    // leaves them in use.
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
}

void XkbKeys::modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
    // Masks that arrive before any keymap is set are dropped, not stored for later.
    if (state_) xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

bool XkbKeys::held(uint32_t key) const {
    // down_ stores code + 1 so that 0 can mark a free slot and evdev code 0 can still be held:
    // code 30 is stored as 31.
    for (uint32_t k : down_)
        if (k == key + 1) return true;
    return false;
}

XkbKeys::Press XkbKeys::key(uint32_t key, bool down, const char *hotkey, uint32_t *seconds) {
    const bool repeat = held(key);
    // A new down takes the first free slot. When all 8 are taken the key is not recorded, so its
    // next down counts as a fresh press again. An up clears its slot.
    for (uint32_t &k : down_) {
        if (down && !repeat && k == 0) {
            k = key + 1;
            break;
        }
        if (!down && k == key + 1) k = 0;
    }
    if (!down || repeat || !state_) return Press::None;
    // The key's symbol at its first level in the active layout: what the key is called whatever
    // modifiers are held (F8 with Shift is still F8, as for X11's hotkey).
    const xkb_keycode_t code = key + kXkbOffset;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, code);
    const xkb_keysym_t *syms = nullptr;
    if (layout == XKB_LAYOUT_INVALID || xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms) < 1)
        return Press::None;
    const xkb_keysym_t sym = syms[0];
    uint32_t bits = 0;
    // Effective modifiers include latched and locked ones. Caps Lock and any modifier missing from
    // kModifiers never set a bit.
    for (const ModifierName &m : kModifiers)
        if (xkb_state_mod_name_is_active(state_, m.name, XKB_STATE_MODS_EFFECTIVE) > 0) bits |= m.bit;
    // Save keys are checked before the mark key and the hotkey, so a combination bound to several
    // of them counts as a save.
    for (const SaveKey &k : saveKeys_)
        if (matches(k, sym, bits)) {
            if (seconds) *seconds = k.seconds;
            return Press::ReplayHotkey;
        }
    if (matches(markKey_, sym, bits)) return Press::MarkHotkey;
    // The hotkey ignores modifier bits, and its name is resolved again on every press.
    if (hotkey && *hotkey && sym == xkb_keysym_from_name(hotkey, XKB_KEYSYM_NO_FLAGS)) return Press::Hotkey;
    return Press::None;
}

bool XkbKeys::matches(const SaveKey &k, uint32_t sym, uint32_t modifiers) const {
    // Modifier bits must be equal, not a subset. An empty key name never matches, so the default
    // markKey_ disables marking.
    return k.modifiers == modifiers && !k.key.empty() &&
           sym == xkb_keysym_from_name(k.key.c_str(), XKB_KEYSYM_NO_FLAGS);
}

void XkbKeys::leave() {
    // Without this, a key released while unfocused would stay in down_, and its first press after
    // focus returns would count as a repeat.
    for (uint32_t &k : down_) k = 0;
}

}  // namespace server
