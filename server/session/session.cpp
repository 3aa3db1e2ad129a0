/*
 * Reads the connection's first message and hands the connection to the server for that message
 * type. A Hello starts a recording, a Register starts a control link, and a Command is served on
 * the descriptor. A garbled first message, or one of any other type, is refused.
 */
#include "session/session.h"

#include "session/connection.h"
#include "session/control_link.h"
#include "session/programs.h"
#include "session/recording.h"

namespace server {

void endSessionsOn(int fd) {
    sessionsEnd.store(fd);
}

void serveConnection(int fd) {
    Connection link(fd);
    // The first message says what the connection is for.
    const Connection::Got got = link.receive();
    if (got == Connection::Got::Hangup) return;
    // A garbled first message is answered twice: once as a refused command on `fd`, then by the
    // connection's own refusal.
    if (got == Connection::Got::Garbled) {
        refuseCommand(fd, link.whyGarbled());
        return link.refuseGarbled();
    }
    switch (link.type()) {
        case wire::Type::Hello:
            return serveRecording(link);
        case wire::Type::Register:
            return serveControlLink(link);
        case wire::Type::Command:
            return serveCommand(fd, link.as<wire::Command>());
        default:
            refuseCommand(fd, formatText("a %s message came first", typeName(uint16_t(link.type()))));
            return link.refuseUnexpected("before Hello");
    }
}

}  // namespace server
