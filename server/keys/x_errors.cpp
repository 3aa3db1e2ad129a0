#include "keys/x_errors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace server {
namespace {

int ignoreError(Display *, XErrorEvent *) {
    return 0;
}

// Xlib calls the connection's exit handler after this one; each connection of ours sets one
// that returns (XSetIOErrorExitHandler), so the process goes on.
int ignoreLostConnection(Display *) {
    return 0;
}

}  // namespace

void quietXErrors() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(ignoreError);
        XSetIOErrorHandler(ignoreLostConnection);
    });
}

}  // namespace server
