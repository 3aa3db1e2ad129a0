// Xlib's default handlers end the process: on a protocol error (a window gone by the time it is
// asked about) and on a lost connection (the X server ended). The server talks to the programs'
// X servers on the side and must outlive all of them.
#pragma once

namespace server {

// Sets handlers that only return, once for the process (Xlib's handlers are the process's).
void quietXErrors();

}  // namespace server
