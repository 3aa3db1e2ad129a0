// For programs whose key presses never pass through Xlib (XCB toolkits) or whose hotkey the
// desktop takes, a recording can start without a press: at the first frame the core is handed
// one press of its hotkey, as if the user had pressed it. The variable stays in the environment:
// in a launch chain (a script that starts the game) the drawing program is a child, and it must
// see it too.
#include "start_press.h"

#include "environment.h"
#include "log_line.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool decided = false;
std::atomic<bool> missingSaid{false};

}  // namespace

bool recordAtStart() {
    const char *value = getenv(VORNA_ENV_RECORD_AT_START);
    return value && strcmp(value, "1") == 0;
}

bool startPressDue() {
    if (decided) return false;
    decided = true;
    return recordAtStart();
}

void sayNoStartPress(const char *caller, const char *why) {
    reportOnce(missingSaid,
               "%s(): couldn't press the hotkey for `vorna run --record` (%s); nothing is recorded until it is "
               "pressed\n",
               caller, why);
}
