// A program's control link: its windows as they change, a Wayland program's surface size and
// keys, until the program goes. The link itself is how the server reaches the program (a press,
// its mark's sign).
#pragma once

#include "session/connection.h"

namespace server {

// After the link's first message, a Register.
void serveControlLink(Connection &link);

}  // namespace server
