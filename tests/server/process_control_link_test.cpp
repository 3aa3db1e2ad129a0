// A program's control link: a Wayland program's keys and surface size, and the mark's signs
// however the link and the recording meet.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_support.h"

namespace server {
namespace {

using namespace process;

// A keymap as a compositor hands it over: the text and its NUL in a descriptor.
int keymapFd(const char *layout, uint32_t *size) {
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    int fd = -1;
    if (text) {
        *size = uint32_t(strlen(text) + 1);
        fd = memfd_create("keymap", MFD_CLOEXEC);
        if (write(fd, text, *size) != ssize_t(*size)) fd = -1;
        free(text);
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return fd;
}

// A Wayland program's control link: its keymap and key events come in, and a press of HOTKEY
// goes back as a Press. Keymaps that cannot be read are one WARN each and the link stays.
TEST(RecorderProcess, AWaylandProgramsKeysComeOnItsControlLink) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto client = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    registration.window = 0xe0000000u;
    wire::copyText(registration.program, sizeof registration.program, "wayland-program");
    client->send(registration);
    auto key = [&](wire::KeyKind kind, uint32_t code, uint32_t state) {
        auto k = wire::make<wire::Key>();
        k.kind = uint32_t(kind);
        k.key = code;
        k.state = state;
        wire::copyText(k.hotkey, sizeof k.hotkey, "F8");
        client->send(k);
    };
    const uint32_t f8 = 66;  // KEY_F8, an evdev code
    wire::Press press;

    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    auto map = wire::make<wire::Keymap>();
    map.format = 1;
    map.size = 64;
    client->send(map);
    const char garbage[] = "xkb_keymap { no };";
    const int garbageFd = memfd_create("garbage", MFD_CLOEXEC);
    ASSERT_EQ(write(garbageFd, garbage, sizeof garbage), ssize_t(sizeof garbage));
    map.size = sizeof garbage;
    client->send(map, garbageFd);
    close(garbageFd);
    key(wire::KeyKind(99), f8, 1);
    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    EXPECT_FALSE(client->receiveAs(&press, 500)) << "a press without a keymap";

    uint32_t size = 0;
    const int fd = keymapFd("us", &size);
    ASSERT_GE(fd, 0) << "no XKB data (xkb-data)";
    map.size = size;
    client->send(map, fd);
    close(fd);
    key(wire::KeyKind::Key, f8, 1);
    ASSERT_TRUE(client->receiveAs(&press));
    EXPECT_EQ(press.xTime, 0u);
    EXPECT_EQ(press.window, 0u);
    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    EXPECT_FALSE(client->receiveAs(&press, 500)) << "a second down, or a release, is no press";

    const std::string log = readFile(server.log);
    EXPECT_EQ(countLines(log, "| WARN  ]:"), 2u) << log;
    EXPECT_EQ(countLines(log, "the keymap of pid " + std::to_string(getpid()) + "'s keyboard can't be read"), 2u)
        << log;
    EXPECT_EQ(countLines(log, "| ERROR ]:"), 0u) << log;
    EXPECT_TRUE(server.alive());
}

// `vorna status` lists a Wayland program (a Register with no X window) by its surface: `?x?`
// until the program says its size, then the size it said last, kept through a Register again.
TEST(RecorderProcess, AWaylandProgramIsListedWithItsSurfacesSize) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto link = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    wire::copyText(registration.program, sizeof registration.program, "wayland-program");
    auto listed = [&] {
        auto asker = server.connect();
        auto command = wire::make<wire::Command>();
        command.verb = uint32_t(wire::Verb::List);
        asker->send(command);
        std::string lines;
        wire::Answer answer;
        while (asker->receiveAs(&answer) && !answer.last) lines += std::string(answer.text) + "\n";
        return lines;
    };
    // The link's thread takes each record in its own time.
    auto listedAs = [&](const std::string &size) {
        const std::string want =
            std::to_string(getpid()) + " wayland-program Wayland surface " + size + " not recording, replay off\n";
        std::string lines;
        for (int tries = 0; tries < 100 && lines != want; ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lines = listed();
        }
        return lines == want ? "" : "listed as " + lines + "instead of " + want;
    };
    auto sized = [&](uint32_t width, uint32_t height) {
        auto surface = wire::make<wire::Surface>();
        surface.width = width;
        surface.height = height;
        link->send(surface);
    };

    link->send(registration);
    EXPECT_EQ(listedAs("?x?"), "");
    sized(640, 360);
    EXPECT_EQ(listedAs("640x360"), "");
    link->send(registration);
    sized(800, 600);
    EXPECT_EQ(listedAs("800x600"), "");
    link->send(registration);
    EXPECT_EQ(listedAs("800x600"), "");
    EXPECT_TRUE(server.alive());
}

// The mark's Signs reach a program's control link however its Register and its recording's
// Start meet: `vorna run --record` starts recording at the first frame, and a loaded machine can
// have the link listed only after that.
TEST(RecorderProcess, AControlLinkListedAfterTheRecordingStartedHearsOfIt) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto frames = server.connect();
    ASSERT_TRUE(frames->hello());
    Pool pool(64 * 48 * 4, kSlots);
    ASSERT_NE(frames->start(startFor(dir / "late.mivo", 64, 48), pool), "");

    auto link = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    wire::copyText(registration.program, sizeof registration.program, "testgl");
    link->send(registration);
    wire::Sign sign;
    ASSERT_TRUE(link->receiveAs(&sign)) << "no Sign on a link listed while recording";
    EXPECT_EQ(sign.kind, uint32_t(wire::SignKind::Recording));

    frames->stop(monotonicNowNs());
    EXPECT_TRUE(frames->waitClosed());
    ASSERT_TRUE(link->receiveAs(&sign));
    EXPECT_EQ(sign.kind, uint32_t(wire::SignKind::Stopped));
    EXPECT_TRUE(server.alive());
}

// A Saved or Failed sign that went out before a control link of the program was listed reaches
// the link once it is, with the time the mark has left to show it; one whose time is over does
// not. (`vorna save` reaches a program through a link listed before: the new link is a second.)
TEST(RecorderProcess, AControlLinkListedLateHearsTheSignStillShowing) {
    struct Case {
        const char *name;
        bool save;  // a clip saved; else a Start refused
        int waitMs;
        uint32_t kind;  // 0: no sign
        uint32_t fullMs;
    } cases[] = {
        {"a refused start", false, 0, uint32_t(wire::SignKind::Failed), wire::kFailedSignMs},
        {"a saved clip", true, 0, uint32_t(wire::SignKind::Saved), wire::kSavedSignMs},
        {"a failure shown already", false, int(wire::kFailedSignMs) + 200, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Listening server(dir);
        ASSERT_TRUE(server.readyByte);
        auto frames = server.connect();
        ASSERT_TRUE(frames->hello());
        Pool pool(64 * 48 * 4, kSlots);
        wire::Start start = startFor(dir / "buffer.mivo", 64, 48);
        wire::copyText(start.audio, sizeof start.audio, "none");
        auto registration = wire::make<wire::Register>();
        registration.pid = uint32_t(getpid());
        wire::copyText(registration.program, sizeof registration.program, "testgl");
        std::unique_ptr<Client> earlier;
        const int64_t beforeNs = monotonicNowNs();
        if (c.save) {
            start.replaySeconds = 5;
            ASSERT_NE(frames->start(start, pool), "");
            sendFrames(*frames, pool, 64, 48, 4, start.startTimeNs);
            earlier = server.connect();
            earlier->send(registration);
            // Asked until the earlier link is listed.
            wire::Answer answer{};
            for (int tries = 0; tries < 100; ++tries) {
                auto asker = server.connect();
                auto command = wire::make<wire::Command>();
                command.verb = uint32_t(wire::Verb::Save);
                command.pid = uint32_t(getpid());
                asker->send(command);
                ASSERT_TRUE(asker->receiveAs(&answer));
                if (!answer.last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(answer.ok, 1u) << answer.text;
            EXPECT_NE(probe(answer.text).packetStarts.size(), 0u) << "the clip " << answer.text;
        } else {
            start.fps = 5000;
            EXPECT_EQ(frames->start(start, pool), "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));

        auto link = server.connect();
        link->send(registration);
        wire::Sign sign;
        if (!c.kind) {
            EXPECT_FALSE(link->receiveAs(&sign, 500)) << "a sign of kind " << sign.kind;
            continue;
        }
        ASSERT_TRUE(link->receiveAs(&sign)) << "no Sign on a link listed after it";
        const int64_t heardNs = monotonicNowNs();
        EXPECT_EQ(sign.kind, c.kind);
        EXPECT_GT(sign.remainingMs, 0u);
        EXPECT_LE(sign.remainingMs, c.fullMs);
        EXPECT_GE(int64_t(sign.remainingMs), int64_t(c.fullMs) - (heardNs - beforeNs) / 1000000 - 1)
            << "its time counts from the sign";
        EXPECT_TRUE(server.alive());
    }
}

}  // namespace
}  // namespace server
