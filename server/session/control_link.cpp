#include "session/control_link.h"

#include "base/log.h"
#include "keys/xkb_keys.h"
#include "session/programs.h"

namespace server {
namespace {

void keymap(Connection &link, XkbKeys &keys) {
    const auto map = link.as<wire::Keymap>();
    if (link.descriptor() < 0 || !keys.setKeymap(link.descriptor(), map.format, map.size))
        serverLog(link.verbosity, LogWarn,
                  "vornaRecorder(): the keymap of pid %d's keyboard can't be read, so HOTKEY and REPLAY_HOTKEY "
                  "don't reach it until its next keymap; `vorna toggle` and `vorna save` still work\n",
                  int(link.peerPid()));
}

void key(Connection &link, XkbKeys &keys, const wire::Key &event) {
    switch (wire::KeyKind(event.kind)) {
        case wire::KeyKind::Modifiers:
            return keys.modifiers(event.depressed, event.latched, event.locked, event.group);
        case wire::KeyKind::Leave:
            return keys.leave();
        case wire::KeyKind::Key:
            break;
        default:
            return;
    }
    const char *hotkey = wire::terminated(event.hotkey, sizeof event.hotkey) ? event.hotkey : "";
    switch (keys.key(event.key, event.state != 0, hotkey)) {
        case XkbKeys::Press::Hotkey:
            pressFor(link.fd(), link.peerPid(), 0, 0);
            break;
        case XkbKeys::Press::ReplayHotkey:
            saveInBackground(link.peerPid());
            break;
        case XkbKeys::Press::None:
            break;
    }
}

}  // namespace

void serveControlLink(Connection &link) {
    const auto first = link.as<wire::Register>();
    registerProgram(link.fd(), link.peerPid(), first);
    XkbKeys keys(first.replayModifiers,
                 wire::terminated(first.replayKey, sizeof first.replayKey) ? first.replayKey : "");
    for (;;) {
        const Connection::Got got = link.receive();
        if (got == Connection::Got::Hangup) break;
        if (got == Connection::Got::Garbled) {
            link.refuseGarbled();
            break;
        }
        switch (link.type()) {
            case wire::Type::Register:
                registerProgram(link.fd(), link.peerPid(), link.as<wire::Register>());
                continue;
            case wire::Type::Keymap:
                keymap(link, keys);
                continue;
            case wire::Type::Key:
                key(link, keys, link.as<wire::Key>());
                continue;
            case wire::Type::Surface:
                surfaceSized(link.fd(), link.as<wire::Surface>().width, link.as<wire::Surface>().height);
                continue;
            default:
                link.refuseUnexpected("on a control link");
                break;
        }
        break;
    }
    forgetProgram(link.fd());
}

}  // namespace server
