// The log door for the capture client in a Wayland program (wayland_log.h): the client finds no
// core there, and without this its lines would ignore the program's log level and the recording
// server would never send it DEBUG lines.
#include "hook_export.h"
#include "log_line.h"
#include "wayland_log.h"
#include "wayland_adapter.h"

extern "C" VORNA_HOOK void vornaWaylandLog(uint64_t level, const char *text) {
    if (!text || level > waylandLogLevel()) return;
    char line[8192];
    writeLogLine(line, formatLogLine(line, sizeof line, level, true, "%s", text));
}

extern "C" VORNA_HOOK uint64_t vornaWaylandLogLevel(void) {
    return waylandLogLevel();
}
