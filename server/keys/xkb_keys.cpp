#include "keys/xkb_keys.h"

#include <sys/mman.h>
#include <xkbcommon/xkbcommon.h>

#include <utility>

namespace server {
namespace {

// Wayland's key codes are evdev's; XKB's are 8 higher, as X's are.
constexpr uint32_t kXkbOffset = 8;
constexpr uint32_t kFormatXkbV1 = 1;

struct ModifierName {
    const char *name;
    uint32_t bit;
};
const ModifierName kModifiers[] = {
    {XKB_MOD_NAME_CTRL, 1}, {XKB_MOD_NAME_SHIFT, 2}, {XKB_MOD_NAME_ALT, 4}, {XKB_MOD_NAME_LOGO, 8}};

}  // namespace

XkbKeys::XkbKeys(uint32_t replayModifiers, std::string replayKey)
    : replayModifiers_(replayModifiers),
      replayKey_(std::move(replayKey)),
      context_(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES))) {
}

XkbKeys::~XkbKeys() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

bool XkbKeys::setKeymap(int fd, uint32_t format, uint32_t size) {
    if (!context_ || format != kFormatXkbV1 || size == 0) return false;
    void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text == MAP_FAILED) return false;
    // The compositor's text ends with its NUL, which the size counts.
    const size_t length = static_cast<const char *>(text)[size - 1] == '\0' ? size - 1 : size;
    xkb_keymap *keymap = xkb_keymap_new_from_buffer(context_, static_cast<const char *>(text), length,
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    xkb_state *state = keymap ? xkb_state_new(keymap) : nullptr;
    if (!state) {
        xkb_keymap_unref(keymap);
        return false;
    }
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
}

void XkbKeys::modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
    if (state_) xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

bool XkbKeys::held(uint32_t key) const {
    for (uint32_t k : down_)
        if (k == key + 1) return true;
    return false;
}

XkbKeys::Press XkbKeys::key(uint32_t key, bool down, const char *hotkey) {
    const bool repeat = held(key);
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
    if (!replayKey_.empty() && sym == xkb_keysym_from_name(replayKey_.c_str(), XKB_KEYSYM_NO_FLAGS)) {
        uint32_t bits = 0;
        for (const ModifierName &m : kModifiers)
            if (xkb_state_mod_name_is_active(state_, m.name, XKB_STATE_MODS_EFFECTIVE) > 0) bits |= m.bit;
        if (bits == replayModifiers_) return Press::ReplayHotkey;
    }
    if (hotkey && *hotkey && sym == xkb_keysym_from_name(hotkey, XKB_KEYSYM_NO_FLAGS)) return Press::Hotkey;
    return Press::None;
}

void XkbKeys::leave() {
    for (uint32_t &k : down_) k = 0;
}

}  // namespace server
