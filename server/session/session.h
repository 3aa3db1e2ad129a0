// One client's connection: the handshake, its recording from Start to Stop or hangup, and
// every message checked before anything in it is used.
#pragma once

namespace server {

// Serves the connected socket `fd` (closed when done) on the calling thread until the
// recording it carries is finished or the connection is refused. Blocks.
void serveConnection(int fd);

// Once `fd` turns readable, every session ends as it does when its program has gone: what the
// program sent is read, and its recording is finished up to now.
void endSessionsOn(int fd);

}  // namespace server
