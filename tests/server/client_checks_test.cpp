// The checks a client's numbers and descriptors pass before the server uses them.
#include "session/client_checks.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace server {
namespace {

// A memfd holding `text`, `size` bytes long (sparse past the text).
int fileOf(const std::string &text, off_t size) {
    // memfd_create gives an anonymous file. ftruncate past the text makes its size, as the file
    // reports it, larger than the bytes written, which the over-the-cap case relies on.
    const int fd = memfd_create("client-file", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    if (size > off_t(text.size())) EXPECT_EQ(ftruncate(fd, size), 0);
    return fd;
}

TEST(ClientChecks, AClientsFileIsReadOnlyWithinWhatItHolds) {
    struct Case {
        const char *name;
        std::string text;
        off_t fileSize;
        uint64_t stated, cap;
        const char *why;  // how the refusal begins; "" when read
        std::string read;
    } cases[] = {
        {"all of it", "keymap", 0, 6, 64, "", "keymap"},
        {"its start", "keymap text", 0, 6, 64, "", "keymap"},
        {"more than it holds", "keymap", 0, 1 << 20, 2 << 20, "it states 1048576 bytes, but its file holds 6", ""},
        {"over the cap", "k", 4096, 4096, 1024, "it states 4096 bytes, more than the 1024 it may have", ""},
        {"nothing", "keymap", 0, 0, 64, "it states a size of 0 bytes", ""},
    };
    // "its start" reads only the stated 6 bytes of an 11-byte file. A stated size is refused when
    // it is above the file's size, above the cap, or zero, and the cap is checked even when the
    // file does hold that much.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = fileOf(c.text, c.fileSize);
        std::string out;
        const std::string why = readClientFile(fd, c.stated, c.cap, &out);
        close(fd);
        EXPECT_EQ(why, c.why);
        // out is compared only where the read was accepted.
        if (!*c.why) EXPECT_EQ(out, c.read);
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "keymap", 6), 6);
    std::string out;
    // A pipe holding the same six bytes is still refused: the descriptor must be a file, not
    // merely supply the data.
    EXPECT_EQ(readClientFile(ends[0], 6, 64, &out), "its descriptor is no file");
    close(ends[0]);
    close(ends[1]);
}

TEST(ClientChecks, NumbersFromAClientMustBePlausible) {
    // Times are in nanoseconds; s is one second, and now sits 1000 s after zero.
    constexpr int64_t s = 1000000000;
    const int64_t now = 1000 * s;
    struct Case {
        const char *name;
        std::string why;
    } cases[] = {
        {"no frame dropped", checkDropped(0, now, now, 30)},
        {"every frame of 10 s at 30 fps", checkDropped(300, now - 10 * s, now, 30)},
        {"the slots in flight besides", checkDropped(300 + 2 * wire::kMaxSlots, now - 10 * s, now, 30)},
        {"a time zero of now", checkStartTime(now, now)},
        {"a time zero of 0 (now)", checkStartTime(0, now)},
        {"a time zero a minute back", checkStartTime(now - 60 * s, now)},
        {"a surface of 8K", checkSurface(wire::Surface{{}, 7680, 4320})},
        {"F8", checkKey(wire::Key{{}, uint32_t(wire::KeyKind::Key), 66, 1, 0, 0, 0, 0, 0, {}})},
        {"an unknown kind, left for a later build", checkKey(wire::Key{{}, 99, 0xffffffffu, 0, 0, 0, 0, 0, 0, {}})},
    };
    // checkDropped allows fps times the elapsed time plus 2 * wire::kMaxSlots for frames in
    // flight. checkStartTime takes 0 as now and passes a minute back but not 61 s. checkKey lets
    // through a kind it does not know, whatever its code.
    for (const Case &c : cases) EXPECT_EQ(c.why, "") << c.name;

    struct Refused {
        const char *name;
        std::string why, begins;
    } refused[] = {
        {"more than were due", checkDropped(301 + 2 * wire::kMaxSlots, now - 10 * s, now, 30),
         "it counts 333 frames dropped, more than the 332 due at 30 frames a second in 10.00 s"},
        {"a fuzzed count", checkDropped(273778395316224, now - s, now, 60), "it counts 273778395316224 frames"},
        {"dropped before the start", checkDropped(100, now + s, now, 30), "it counts 100 frames dropped"},
        {"a time zero ahead", checkStartTime(now + s / 2, now), "its time zero 1000500000000 ns lies 0.500 s ahead"},
        {"a time zero long back", checkStartTime(now - 61 * s, now), "its time zero 939000000000 ns lies 61 s back"},
        {"a negative time zero", checkStartTime(INT64_MIN, now), "its time zero -9223372036854775808 ns is before"},
        {"an empty surface", checkSurface(wire::Surface{{}, 0, 600}), "a surface of 0x600 is not within"},
        {"a surface past any screen", checkSurface(wire::Surface{{}, 800, 0xffffffffu}),
         "a surface of 800x4294967295 is not within"},
        {"a key past evdev's", checkKey(wire::Key{{}, uint32_t(wire::KeyKind::Key), 0x300, 1, 0, 0, 0, 0, 0, {}}),
         "the key code 768 is above the highest, 767"},
    };
    // rfind at position 0 tests that the message starts with begins. By the first message, 300
    // frames in 10 s plus the slot allowance is 332, so 2 * kMaxSlots is 32 and a count of 333
    // fails.
    for (const Refused &r : refused) EXPECT_EQ(r.why.rfind(r.begins, 0), 0u) << r.name << ": " << r.why;

    auto registration = wire::make<wire::Register>();
    registration.hotkey = 0xffc5;  // F8
    registration.replayKeyCount = 2;
    registration.replayKeys[0] = {1 | 4, 0, "F10"};
    registration.replayKeys[1] = {4, 3600, "F11"};
    // Modifier bits 1 and 4 and a replay length of 3600 s both pass; the next table shows 3600 is
    // the largest accepted.
    EXPECT_EQ(checkRegister(registration), "");
    registration.hotkey = 0x20000000;
    EXPECT_EQ(checkRegister(registration), "the hotkey 0x20000000 is no key symbol");
    registration.hotkey = 0xffc5;

    // The second key spoilt, one way each.
    struct BadKey {
        wire::ReplayKey key;
        uint32_t count;
        const char *why;
    } badKeys[] = {
        {{16, 0, "F11"}, 2, "the replay hotkey's modifiers 0x10 hold unknown bits"},
        {{4, 3601, "F11"}, 2, "a replay hotkey's 3601 seconds are more than 3600"},
        {{4, 0, "F11"}, wire::kReplayKeys + 1, "9 replay hotkeys are more than 8"},
        {{4, 0, {}}, 2, "a replay hotkey's name is not terminated"},
    };
    // Each row copies the good registration and spoils only the second replay key and the count,
    // so each message traces to a single cause.
    for (BadKey &b : badKeys) {
        auto spoilt = registration;
        spoilt.replayKeys[1] = b.key;
        // An empty name in the row stands for one filled with 'F' to the end of its buffer,
        // leaving no terminating NUL.
        if (b.key.key[0] == '\0') memset(spoilt.replayKeys[1].key, 'F', sizeof spoilt.replayKeys[1].key);
        spoilt.replayKeyCount = b.count;
        EXPECT_EQ(checkRegister(spoilt), b.why);
    }
    // Past the count, nothing is looked at.
    registration.replayKeyCount = 1;
    registration.replayKeys[1].modifiers = 16;
    EXPECT_EQ(checkRegister(registration), "");

    registration.markKey = {4, 0, "F9"};
    EXPECT_EQ(checkRegister(registration), "");
    // The mark key goes through the same modifier and name checks as a replay key, with its own
    // wording in the message.
    registration.markKey.modifiers = 32;
    EXPECT_EQ(checkRegister(registration), "the mark hotkey's modifiers 0x20 hold unknown bits");
    registration.markKey.modifiers = 4;
    memset(registration.markKey.key, 'F', sizeof registration.markKey.key);
    EXPECT_EQ(checkRegister(registration), "the mark hotkey's name is not terminated");
}

}  // namespace
}  // namespace server
