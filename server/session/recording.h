// A recording connection, from Hello to the end of its recording.
#pragma once

#include "session/connection.h"

namespace server {

// After the connection's first message, a Hello.
void serveRecording(Connection &link);

}  // namespace server
