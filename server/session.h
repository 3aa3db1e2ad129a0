// One client's connection: the handshake, its recording from Start to Stop or hangup, and
// every message checked before anything in it is used.
#pragma once

namespace mivo {

// Serves the connected socket `fd` (closed when done) on the calling thread until the
// recording it carries is finished or the connection is refused. Blocks.
void serveConnection(int fd);

}  // namespace mivo
