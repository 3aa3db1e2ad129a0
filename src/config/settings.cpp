/*
 * Holds the core's settings in vornaGlobal and a table, expanded from VORNA_CORE_SETTINGS, of each
 * key's name, reader and default text; resetSettings and applySetting both work only through that
 * table.
 */
#include <stdint.h>
#include <string.h>

#include <X11/Xlib.h>

#include "vorna.h"
#include "config/settings.h"
#include "setting_values.h"
#include "settings_table.h"

Settings vornaGlobal;

static_assert(sizeof vornaGlobal.output == settings::kTextSize, "OUTPUT is read into the record itself");

// The readers of the kinds of settings_table.h; HOTKEY becomes a KeySym here, where Xlib is.
using settings::readCount;
using settings::readInsets;
using settings::readLevel;
using settings::readReal;
using settings::readText;

static void readKey(const char *value, uint64_t *field) {
    char name[settings::kKeyNameSize] = "";
    settings::readKeyName(value, &name);
    // An empty name leaves the field untouched, so a value that reads to no key name keeps the key
    // set before it.
    if (name[0] != '\0') *field = XStringToKeysym(name);
}

struct SettingKey {
    const char *name;
    void (*set)(const char *value);
    const char *defaultText;
};

// The reset applies the defaults in the table's order.
#define CORE_KEY(NAME, field, kind, defaultText, values, readBy, start) \
    {#NAME, [](const char *value) { read##kind(value, &vornaGlobal.field); }, defaultText},
static const SettingKey settingKeys[] = {VORNA_CORE_SETTINGS(CORE_KEY)};
#undef CORE_KEY

void resetSettings() {
    // Zeroing first leaves any field no reader fills at 0.
    memset(&vornaGlobal, 0, sizeof vornaGlobal);
    for (const SettingKey &key : settingKeys) key.set(key.defaultText);
}

bool applySetting(const char *key, const char *value) {
    // A linear, case-sensitive match: an unknown key changes nothing and returns false.
    for (const SettingKey &candidate : settingKeys) {
        if (strcmp(candidate.name, key) == 0) {
            candidate.set(value);
            return true;
        }
    }
    return false;
}
