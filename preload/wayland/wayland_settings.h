// The core's six keys (settings_table.h) for a program that draws on Wayland, where the core (which takes Xlib from
// the program) cannot be loaded: the same files through the same walker (config_files.h), and
// the same values, read by the preload layer itself. HOTKEY stays a name: Wayland key names come
// from the compositor's keymap, in the recording server.
#ifndef VORNA_PRELOAD_WAYLAND_SETTINGS_H
#define VORNA_PRELOAD_WAYLAND_SETTINGS_H

#include <stdarg.h>
#include <stdint.h>

#include "setting_values.h"

struct WaylandSettings {
    uint64_t verbosity;
    char hotkey[settings::kKeyNameSize];
    uint32_t insets[4];  // top, right, bottom, left
    uint32_t scale;
    double fps;
    char output[settings::kTextSize];
};

// The defaults, then the configuration files as config::walkFiles lists them; a folder OUTPUT
// gets PROGRAM-DATE.mivo as the core gives it. Under the core lock.
void readWaylandSettings(WaylandSettings *settings);

// One log line in the core's format, printed when `level` is at most VERBOSE.
void waylandLogV(const WaylandSettings &settings, uint64_t level, const char *format, va_list arguments);

#endif
