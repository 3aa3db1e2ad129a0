// Every key a settings file may set, one row each:
//   X(NAME, field, kind, default text, values taken, read by, start)
// `field` names the member the key fills, `kind` how its value is read (read<kind> in
// setting_values.h and extra_settings.cpp), and the default text is handed to the same reader at
// every reset. `read by` says where the key takes effect:
//   core       libvorna.so for X11 programs, and the preload layer's Wayland side alike
//   client     the capture client, at every recording's start (the Start record)
//   preload    the preload layer (the replay buffer's start, the mark)
//   server     the recording server, told over the control link (the key watcher)
//   launcher   `vorna run`, as it sets up the program's environment
// `start` says whether the capture client copies the value into the Start record's member of the
// same name as `field` (extra::fillStart): at every recording's start (Every), only at the start of
// the process's replay buffer (Buffer), or not (No: the core hands OUTPUT, FPS and SCALE to the
// client in its parameters; the other keys stay in the program or reach the server another way).
// `vorna config`, the README's table (tests/common/settings_table_test.cpp), the core's reader,
// the Wayland side's, the extra keys' and the Start record's all walk these rows: a new setting is
// a row here and the code that uses it.
#ifndef VORNA_SETTINGS_TABLE_H
#define VORNA_SETTINGS_TABLE_H

// The core's six, in the order `vorna config` shows them.
#define VORNA_CORE_SETTINGS(X)                                                                    \
    X(OUTPUT, output, Text, "file:///tmp/vorna.mivo", "a URL, up to the first blank", "core", No) \
    X(HOTKEY, hotkey, Key, "F8", "an X key-symbol name", "core", No)                              \
    X(FPS, fps, Real, "30.0", "frames per second, '.' as the decimal point", "core", No)          \
    X(INSETS, insets, Insets, "0 0 0 0", "pixels: top, right, bottom, left", "core", No)          \
    X(SCALE, scale, Count, "0", "0 or 1: full size; N divides both sides", "core", No)            \
    X(VERBOSE, verbosity, Level, "5", "0 PANIC to 4 DEBUG", "core", No)

// The keys beyond the core's, which the core ignores.
#define VORNA_EXTRA_SETTINGS(X)                                                                                   \
    X(AUDIO, audio, Audio, "program", "tracks by commas (program, desktop, app:N...)", "client", Every)           \
    X(MICROPHONE, microphone, Microphone, "none", "none, default or a source's name", "client", Every)            \
    X(REPLAY, replaySeconds, Replay, "0", "0 (off) or 1 to 3600 seconds", "preload, client", Buffer)              \
    X(REPLAY_HOTKEY, replayHotkey, ReplayHotkey, "Alt+F10", "KEY[:SECONDS], ... (up to 8)", "server", No)         \
    X(REPLAY_STORAGE, replayStorage, ReplayStorage, "memory", "memory or disk", "client", Buffer)                 \
    X(NOTIFY, notify, Switch, "on", "on or off", "client", Every)                                                 \
    X(INDICATOR, indicator, Switch, "on", "on or off", "preload", No)                                             \
    X(INDICATOR_CORNER, indicatorCorner, Corner, "top-right", "top-right, top-left, bottom-left or bottom-right", \
      "preload", No)                                                                                              \
    X(REPLAY_CLEAR_ON_SAVE, replayClearOnSave, Switch, "off", "on or off", "client", Buffer)                      \
    X(ON_SAVE, onSave, Command, "", "a shell command, the rest of the line", "server", No)                        \
    X(QUALITY, quality, Quality, "medium", "low, medium, high, very-high or a CRF 0 to 51", "client", Every)      \
    X(BITRATE, bitrate, Bitrate, "0", "0 (quality-driven) or kbit/s up to 1000000", "client", Every)              \
    X(KEYFRAME_INTERVAL, keyframeInterval, KeyframeInterval, "1", "seconds, 1 to 60", "client", Every)            \
    X(CODEC, codec, Codec, "h264", "h264, hevc or av1", "client", Every)                                          \
    X(MARK_HOTKEY, markHotkey, MarkHotkey, "Alt+F9", "[Ctrl+][Shift+][Alt+][Super+]KEY", "server", No)            \
    X(OVERLAYS, overlays, Overlays, "exclude", "exclude or include", "launcher, preload", No)                     \
    X(HDR, hdr, Switch, "off", "on or off (on needs CODEC hevc or av1)", "client", Every)                         \
    X(STREAM, stream, StreamUrl, "", "none, or an rtmp://, rtmps:// or srt:// URL", "server", No)                 \
    X(FRAME_RATE_MODE, frameRateMode, FrameRateMode, "variable", "variable or constant", "client", Every)

#define VORNA_SETTINGS(X) VORNA_CORE_SETTINGS(X) VORNA_EXTRA_SETTINGS(X)

#endif
