/* The door from the capture client into the preload layer's log, for a process with no core: a
 * Wayland program, whose recording the preload layer drives itself (its settings, log level
 * included, come from the same files). libvorna-preload.so defines and exports both calls; the
 * client looks them up with dlsym when it finds no core, so its lines and the recording server's
 * DEBUG lines follow the program's log level as they do in an X11 program. */
#ifndef VORNA_WAYLAND_LOG_H
#define VORNA_WAYLAND_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORNA_WAYLAND_LOG_ENTRY "vornaWaylandLog"
#define VORNA_WAYLAND_LOG_LEVEL_ENTRY "vornaWaylandLogLevel"

/* Writes `text` (one line, with its line end) as a log line of `level` when the program's log
 * level lets it through. */
void vornaWaylandLog(uint64_t level, const char *text);

/* The program's log level, as its settings files give it. */
uint64_t vornaWaylandLogLevel(void);

typedef void (*VornaWaylandLogFunction)(uint64_t level, const char *text);
typedef uint64_t (*VornaWaylandLogLevelFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
