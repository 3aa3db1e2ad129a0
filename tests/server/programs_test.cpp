// The list of programs the key watcher and `vorna status` read, as control links register them.
// A program with both an X11 window and a Wayland surface registers both on one link, in the
// order it draws them; the key watcher finds it by the X11 side's display and hotkey whatever
// the order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/programs.h"
#include "wire.h"

namespace {

// No X server answers here: the key watcher gives up on it at once, the list stays as it is.
const char kDisplay[] = ":97";
constexpr uint32_t kX11Window = 0x400007;

wire::Register x11Side() {
    auto r = wire::make<wire::Register>();
    r.pid = uint32_t(getpid());
    r.window = kX11Window;
    r.hotkey = XK_F8;
    wire::copyText(r.program, sizeof r.program, "mixed");
    wire::copyText(r.display, sizeof r.display, kDisplay);
    return r;
}

wire::Register waylandSide() {
    auto r = wire::make<wire::Register>();
    r.pid = uint32_t(getpid());
    wire::copyText(r.program, sizeof r.program, "mixed");
    return r;
}

struct OrderCase {
    const char *name;
    std::vector<wire::Register> registers;
};

TEST(Programs, BothSidesOfAMixedProgramKeepWhatTheyRegistered) {
    const OrderCase cases[] = {
        {"X11ThenWayland", {x11Side(), waylandSide()}},
        {"WaylandThenX11", {waylandSide(), x11Side()}},
        {"WaylandBetweenX11", {x11Side(), waylandSide(), x11Side(), waylandSide()}},
    };
    const int fd = 1000;
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const wire::Register &r : c.registers) server::registerProgram(fd, getpid(), r);
        const std::vector<server::WatchedProgram> watched = server::programsOn(kDisplay);
        ASSERT_EQ(watched.size(), 1u) << "the key watcher of " << kDisplay << " lost the program";
        EXPECT_EQ(watched[0].hotkey, uint64_t(XK_F8));
        EXPECT_EQ(watched[0].windows.size(), 2u);
        EXPECT_NE(std::find(watched[0].windows.begin(), watched[0].windows.end(), kX11Window),
                  watched[0].windows.end());
        EXPECT_TRUE(server::programsOn("").empty());
        server::forgetProgram(fd);
    }
}

// Each of REPLAY_HOTKEY's keys reaches the key watcher with its length; entries past the count
// are not keys.
TEST(Programs, TheReplayKeysReachTheWatcherWithTheirLengths) {
    auto r = x11Side();
    r.replayKeyCount = 2;
    r.replayKeys[0] = {4, 0, "F10"};
    r.replayKeys[1] = {1 | 2, 15, "F11"};
    r.replayKeys[2] = {4, 60, "F12"};
    const int fd = 1001;
    server::registerProgram(fd, getpid(), r);
    const std::vector<server::WatchedProgram> watched = server::programsOn(kDisplay);
    ASSERT_EQ(watched.size(), 1u);
    const std::vector<server::SaveKey> &keys = watched[0].saveKeys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].modifiers, 4u);
    EXPECT_EQ(keys[0].seconds, 0u);
    EXPECT_EQ(keys[0].key, "F10");
    EXPECT_EQ(keys[1].modifiers, 3u);
    EXPECT_EQ(keys[1].seconds, 15u);
    EXPECT_EQ(keys[1].key, "F11");
    server::forgetProgram(fd);
}

}  // namespace
