/*
 * Serves a program's control link. The first Register sets the hotkeys an XkbKeys tracker watches.
 * A loop then handles Register, Keymap, Key and Surface messages until a hangup, a garbled packet
 * or any other type. A record that fails its check is left out with one warning per kind, tracked
 * in LeftOut, and the link goes on. Every exit ends with the program forgotten.
 */
#include "session/control_link.h"

#include "base/clock.h"
#include "base/log.h"
#include "keys/xkb_keys.h"
#include "session/client_checks.h"
#include "session/programs.h"

namespace server {
namespace {

// What a control link has said once of the records it left out.
struct LeftOut {
    // One flag for each kind of record, handed to Connection::leftOut.
    bool key = false, surface = false, request = false;
};

void keymap(Connection &link, XkbKeys &keys) {
    const auto map = link.as<wire::Keymap>();
    std::string text, why;
    // The descriptor is only read, never taken, so the Connection closes it at the next message or
    // at its end.
    if (link.descriptor() < 0)
        why = "it came without a descriptor";
    else
        why = readClientFile(link.descriptor(), map.size, kMaxKeymapBytes, &text);
    // A fault from either the read or setKeymap logs one WARN; this bypasses leftOut, so every
    // failure is logged.
    if (why.empty()) keys.setKeymap(text, map.format, &why);
    if (!why.empty())
        serverLog(link.verbosity, LogWarn,
                  "vornaRecorder(): the keymap of pid %d's keyboard can't be read (%s), so HOTKEY and "
                  "REPLAY_HOTKEY don't reach it until its next keymap; `vorna toggle` and `vorna save` still work\n",
                  int(link.peerPid()), why.c_str());
}

// The program's Register, its numbers checked: a hotkey that is no key symbol, or a replay
// hotkey with unknown modifiers, is listed as no key.
wire::Register registered(Connection &link, LeftOut &said) {
    auto request = link.as<wire::Register>();
    if (std::string why = checkRegister(request); !why.empty()) {
        // The program is still registered, but with its hotkeys cleared.
        link.leftOut(&said.request, why,
                     "it is listed without its hotkeys; `vorna toggle` and `vorna save` still work");
        request.hotkey = 0;
        request.replayKeyCount = 0;
        request.markKey = {};
    }
    registerProgram(link.fd(), link.peerPid(), request);
    return request;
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
    // An unterminated name is passed on as an empty string.
    const char *hotkey = wire::terminated(event.hotkey, sizeof event.hotkey) ? event.hotkey : "";
    uint32_t seconds = 0;
    // keys.key() decides which hotkey, if any, this press completes, and fills in seconds for a
    // replay hotkey.
    switch (keys.key(event.key, event.state != 0, hotkey, &seconds)) {
        case XkbKeys::Press::Hotkey:
            pressFor(link.fd(), link.peerPid(), 0, 0);
            break;
        case XkbKeys::Press::ReplayHotkey:
            saveInBackground(link.peerPid(), seconds);
            break;
        case XkbKeys::Press::MarkHotkey:
            // A mark is set at the current monotonic time, with an empty label.
            markFor(link.peerPid(), monotonicNs(), std::string());
            break;
        case XkbKeys::Press::None:
            break;
    }
}

}  // namespace

void serveControlLink(Connection &link) {
    LeftOut said;
    // as<Register>() reads the packet already received, which is why the caller must have read the
    // Register first.
    const auto first = registered(link, said);
    XkbKeys keys(saveKeysOf(first), markKeyOf(first));
    for (;;) {
        const Connection::Got got = link.receive();
        // A hangup ends the link without a refusal.
        if (got == Connection::Got::Hangup) break;
        if (got == Connection::Got::Garbled) {
            link.refuseGarbled();
            break;
        }
        switch (link.type()) {
            case wire::Type::Register:
                registered(link, said);
                continue;
            case wire::Type::Keymap:
                keymap(link, keys);
                continue;
            case wire::Type::Key: {
                const auto event = link.as<wire::Key>();
                if (std::string why = checkKey(event); !why.empty())
                    link.leftOut(&said.key, why, "this key is not taken, nor any other like it");
                else
                    key(link, keys, event);
                continue;
            }
            case wire::Type::Surface: {
                const auto surface = link.as<wire::Surface>();
                if (std::string why = checkSurface(surface); !why.empty())
                    link.leftOut(&said.surface, why, "`vorna status` keeps the size it had");
                else
                    surfaceSized(link.fd(), surface.width, surface.height);
                continue;
            }
            // Any other type is refused and ends the link. The handled cases continue, so the
            // break after the switch is reached only from here.
            default:
                link.refuseUnexpected("on a control link");
                break;
        }
        break;
    }
    // Reached on every way out of the loop.
    forgetProgram(link.fd());
}

}  // namespace server
