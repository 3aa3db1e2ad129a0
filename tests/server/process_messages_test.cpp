// Every kind of broken message met with one ERROR line, no crash, the file so far valid and the
// server still serving.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "process_support.h"

namespace server {
namespace {

using namespace process;

// One case of the broken-message test. The loop asserts that play returns 0 or more, so a play
// that gives -1 marks a case whose own setup failed, not a refusal by the server.
struct Hostile {
    const char *name;
    // Plays the client's side from a fresh connection; the frames it leaves in the file.
    std::function<int(Client &, const std::string &path)> play;
    // Text that the single ERROR line added to the log must contain; when play left frames, the
    // client's Ended text must contain it as well.
    std::string mentions;
};

// Builds a header field by field, so a case can state a size that differs from the struct it
// sends; the last field is left at 0.
wire::Header headerLike(uint32_t magic, uint16_t version, uint16_t type, uint32_t size) {
    return wire::Header{magic, version, type, size, 0};
}

// Starts a 64x48 recording and sends one painted frame in slot 0, so the file holds exactly one
// frame before the broken message; gives the frames left (1), or -1 when Hello or Start fails. 64
// * 4 is the row stride of 64 BGRA pixels.
int startAndSendOne(Client &client, const std::string &path, Pool &pool) {
    if (!client.hello() || client.start(startFor(path, 64, 48), pool).empty()) return -1;
    paintPixels(pool.slot(0), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8, Orientation::BottomUp);
    client.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4);
    // Waiting for slot 0 to come back means the server has taken the frame before the case's
    // broken message follows it.
    client.waitFreed(0);
    return 1;
}

// All cases share one server but each gets a fresh connection; after each, the log grows by
// exactly one ERROR line, the server stays alive, and a file exists only when frames were sent.
TEST(RecorderProcess, BrokenMessagesEndOnlyTheirConnection) {
    Pool pool(64 * 48 * 4, kSlots);
    // The pool made with false is the one the "unsealed pool" case hands over, and the server must
    // refuse it as not sealed against shrinking.
    Pool unsealed(64 * 48 * 4, kSlots, false);
    // Holds 64 * 48 * 4 * 2 = 24576 bytes, two slots' worth, which the expected message sets
    // against 3 slots of 12288 bytes.
    Pool small(64 * 48 * 4, kSlots, true, 64 * 48 * 4 * 2);
    // Slots of 640 * 480 * 4 = 1228800 bytes, so one frame takes long enough to encode that a
    // second message arrives while it is still held.
    Pool big(640 * 480 * 4, kSlots);
    // Built from wire::kVersion, so the expected text follows the constant.
    const std::string otherVersion = "a message of version 9, not " + std::to_string(wire::kVersion);
    const Hostile cases[] = {
        {"short packet",
         [](Client &c, const std::string &) {
             // Four bytes, shorter than any message header.
             c.sendBytes("VRNA", 4);
             return 0;
         },
         "a packet of 4 bytes, shorter than a message header"},
        {"wrong magic",
         [](Client &c, const std::string &) {
             // A valid Hello in every field but the magic.
             auto hello = wire::make<wire::Hello>();
             hello.header.magic = 0x12345678;
             c.send(hello);
             return 0;
         },
         "without Vorna's mark (0x12345678)"},
        {"wrong version",
         [](Client &c, const std::string &) {
             auto hello = wire::make<wire::Hello>();
             hello.header.version = 9;
             c.send(hello);
             return 0;
         },
         otherVersion.c_str()},
        {"wrong size",
         [](Client &c, const std::string &) {
             // The header states the true packet length, sizeof(wire::Hello) + 8 = 96, so only the
             // mismatch between type and size is wrong.
             char bytes[sizeof(wire::Hello) + 8] = {};
             auto header = headerLike(wire::kMagic, wire::kVersion, uint16_t(wire::Type::Hello), sizeof bytes);
             memcpy(bytes, &header, sizeof header);
             c.sendBytes(bytes, sizeof bytes);
             return 0;
         },
         "a Hello message of 96 bytes"},
        {"unknown type",
         [](Client &c, const std::string &) {
             auto hello = wire::make<wire::Hello>();
             hello.header.type = 99;
             c.send(hello);
             return 0;
         },
         "unknown type 99"},
        {"oversized packet",
         [](Client &c, const std::string &) {
             // wire::kMaxRecord + 100 bytes of filler, longer than the largest record the server
             // accepts.
             std::vector<char> bytes(wire::kMaxRecord + 100, 'x');
             c.sendBytes(bytes.data(), bytes.size());
             return 0;
         },
         "a packet longer than any message"},
        {"Keymap first",
         [](Client &c, const std::string &) {
             // A well-formed Keymap sent with no Hello before it, so it must be refused for its
             // order alone.
             auto map = wire::make<wire::Keymap>();
             map.format = 1;
             map.size = 64;
             c.send(map);
             return 0;
         },
         "a Keymap message came before Hello"},
        {"Frame before Start",
         [](Client &c, const std::string &) {
             // A Frame after Hello with no Start; no file must appear.
             c.hello();
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 256);
             return 0;
         },
         "a Frame message came before Start"},
        {"Start without a descriptor",
         [](Client &c, const std::string &path) {
             c.hello();
             // Sent with plain send, unlike client.start, so no pool descriptor travels with the
             // Start.
             c.send(startFor(path, 64, 48));
             return 0;
         },
         "Start came without the frame pool's descriptor"},
        {"unsealed pool",
         [&](Client &c, const std::string &path) {
             c.hello();
             c.start(startFor(path, 64, 48), unsealed);
             return 0;
         },
         "the frame pool is not sealed against shrinking"},
        {"pool smaller than its slots",
         [&](Client &c, const std::string &path) {
             c.hello();
             c.start(startFor(path, 64, 48), small);
             return 0;
         },
         "the frame pool holds 24576 bytes, less than 3 slots of 12288 bytes"},
        {"unterminated output",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             // Fills the whole output field with 'a', leaving no terminating NUL.
             memset(s.output, 'a', sizeof s.output);
             c.start(s, pool);
             return 0;
         },
         "the output URL is not terminated"},
        {"quality neither a CRF nor a level",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             // 52 is one past the CRF range 0 to 51.
             s.quality = 52;
             c.start(s, pool);
             return 0;
         },
         "the quality 52 is neither a CRF 0 to 51 nor a known level"},
        {"unknown codec",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             s.codec = 3;
             c.start(s, pool);
             return 0;
         },
         "the codec 3 is unknown"},
        {"unknown HDR choice",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             s.hdr = 2;
             c.start(s, pool);
             return 0;
         },
         "the HDR choice 2 is unknown"},
        {"unknown colour space at the start",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             s.colorSpace = 9;
             c.start(s, pool);
             return 0;
         },
         "the colour space 9 is unknown"},
        {"unknown frame rate mode",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             s.frameRateMode = 2;
             c.start(s, pool);
             return 0;
         },
         "the frame rate mode 2 is unknown"},
        {"bitrate too high",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             // wire::kMaxBitrate + 1, which the expected message shows as 1000001 kbit/s.
             s.bitrate = wire::kMaxBitrate + 1;
             c.start(s, pool);
             return 0;
         },
         "the bitrate 1000001 kbit/s is above 1000000"},
        {"no keyframe interval",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             // 0 lies below the accepted 1 to 60 seconds.
             s.keyframeInterval = 0;
             c.start(s, pool);
             return 0;
         },
         "a keyframe interval of 0 s is not 1 to 60 s"},
        {"slots too small for the area",
         [&](Client &c, const std::string &path) {
             c.hello();
             // A 640x480 Start against this pool's 64x48 slots: each frame would need 640 * 480 *
             // 4 = 1228800 bytes, against 12288.
             c.start(startFor(path, 640, 480), pool);
             return 0;
         },
         "slots of 1228800 bytes"},
        {"slot out of range",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // Slot 9 among 3 slots, after one good frame; the case gives 1, since that frame must
             // stay in the file.
             c.frame(9, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 256);
             return frames;
         },
         "slot 9 of 3; its recording has ended and the file keeps what was written before"},
        {"stride beyond the slot",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // A stride of 257 needs 257 * 47 + 256 = 12335 bytes for 48 rows, more than the 12288
             // in a slot.
             c.frame(1, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 257);
             return frames;
         },
         "rows 257 bytes apart do not fit 64x48 pixels in a slot of 12288 bytes"},
        {"unknown pixel format",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // A value cast into the enum that names no known pixel format.
             c.frame(1, monotonicNowNs(), wire::PixelFormat(7), wire::Orientation::BottomUp, 256);
             return frames;
         },
         "pixel format 7 is unknown"},
        {"unknown colour space",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // The 0 is the count of dropped frames; the last argument carries colour space 99.
             c.frame(1, monotonicNowNs(), wire::PixelFormat::Rgb10A2, wire::Orientation::TopDown, 256, 0,
                     wire::ColorSpace(99));
             return frames;
         },
         "colour space 99 is unknown"},
        // Half floats take 8 bytes a pixel: rows of 4 bytes a pixel are too short for them.
        {"half-float rows too short",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // Rgba16f needs 64 * 8 = 512 bytes a row, so a stride of 256 is too short even though
             // it fits the slot.
             c.frame(1, monotonicNowNs(), wire::PixelFormat::Rgba16f, wire::Orientation::TopDown, 256);
             return frames;
         },
         "rows 256 bytes apart do not fit 64x48 pixels in a slot of 12288 bytes"},
        {"slot announced twice",
         [&](Client &c, const std::string &path) {
             c.hello();
             // Uses the big pool, so the first frame of slot 0 is still being encoded when the
             // second announcement of slot 0 comes in.
             if (c.start(startFor(path, 640, 480), big).empty()) return -1;
             // The second announcement is read long before 640x480 pixels are encoded.
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 640 * 4);
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 640 * 4);
             // 1, because the first frame is still written to the file.
             return 1;
         },
         "slot 0 was announced again before it was given back"},
        {"Start while recording",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // A second Start, with the pool's descriptor, on a connection that is already
             // recording.
             c.send(startFor(path, 64, 48), pool.fd);
             return frames;
         },
         "a Start message came while recording"},
    };

    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    // The socket must be a socket file, readable and writable by its owner only (0600).
    struct stat st {};
    ASSERT_EQ(lstat(server.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Numbers each case's file, so no case finds a file left by another.
    int n = 0;
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.name);
        // The log so far; the text after it is what this case added.
        const std::string before = readFile(server.log);
        const std::string path = dir / ("case-" + std::to_string(++n) + ".mivo");
        auto client = server.connect();
        const int frames = c.play(*client, path);
        // A failed setup stops the test here, before it can be mistaken for a refusal.
        ASSERT_GE(frames, 0);
        EXPECT_TRUE(client->waitClosed()) << "the server ends the connection";
        // The closing lines of a recording come after the connection ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(frames ? 300 : 50));
        const std::string added = readFile(server.log).substr(before.size());
        EXPECT_EQ(countLines(added, "| ERROR ]:"), 1u) << added;
        EXPECT_NE(added.find(c.mentions), std::string::npos) << added;
        // The ERROR names the sender's pid, which is this test process.
        EXPECT_NE(added.find("vornaRecorder(): a message from pid " + std::to_string(getpid())), std::string::npos)
            << added;
        EXPECT_TRUE(server.alive());
        // With frames, the Ended message carries the reason and the file must be readable with
        // exactly that many packets; without them, no file at the path.
        if (frames > 0) {
            EXPECT_NE(client->ended.find(c.mentions), std::string::npos) << "Ended says why: " << client->ended;
            Probe p = probe(path);
            EXPECT_TRUE(p.ok) << "the file so far is valid";
            EXPECT_EQ(p.packetStarts.size(), size_t(frames));
        } else {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "no recording was started";
        }
    }

    // Still serving: a whole recording on a new connection.
    auto client = server.connect();
    // After every hostile case, a whole recording of 3 frames on a new connection shows the server
    // still serves.
    ASSERT_TRUE(client->hello());
    const std::string path = client->start(startFor(dir / "after.mivo", 64, 48), pool);
    ASSERT_FALSE(path.empty());
    sendFrames(*client, pool, 64, 48, 3, monotonicNowNs());
    client->stop(monotonicNowNs());
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(probe(path).packetStarts.size(), 3u);
}

// A memfd holding `bytes` (its size `size`, sparse beyond them).
int memfdHolding(const std::string &bytes, off_t size) {
    // Writes bytes, then grows the memfd to size with ftruncate, so the tail beyond them reads as
    // zeros; a size of 0, or one no larger than bytes, leaves the file as written. -1 comes back
    // when the write or the ftruncate fails.
    const int fd = memfd_create("hostile", MFD_CLOEXEC);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    if (size > off_t(bytes.size()) && ftruncate(fd, size) != 0) return -1;
    return fd;
}

// Records no program sends, each on a connection of its own while another program records: the
// numbers and descriptors in them are checked before anything uses them. One WARN names what is
// wrong, every line is in Vorna's format, the server goes on, and the other recording's file
// comes out whole.
TEST(RecorderProcess, RecordsWithImpossibleNumbersAreRefusedWhileAnotherRecords) {
    // Registers this pid as program "hostile" before the record under test, as the keymap, surface
    // and key cases need.
    auto linked = [](Client &c) {
        auto registration = wire::make<wire::Register>();
        registration.pid = uint32_t(getpid());
        wire::copyText(registration.program, sizeof registration.program, "hostile");
        c.send(registration);
    };
    // Sends a Keymap stating size, with fd attached, then closes this side's copy of fd.
    auto keymap = [&](Client &c, uint32_t size, int fd) {
        linked(c);
        auto map = wire::make<wire::Keymap>();
        map.format = 1;
        map.size = size;
        c.send(map, fd);
        close(fd);
    };
    // A recording of its own, with `spoil` applied to its Start, one Frame and the Stop.
    auto recording = [](Client &c, const std::string &path, Pool &pool, std::function<void(wire::Start &)> spoil,
                        uint64_t dropped) {
        // Turns audio off and then applies spoil, so a spoiled field is the only thing wrong;
        // dropped goes into both the Frame and the Stop.
        if (!c.hello()) return;
        wire::Start start = startFor(path, 64, 48);
        wire::copyText(start.audio, sizeof start.audio, "none");
        spoil(start);
        if (c.start(start, pool).empty()) return;
        paintPixels(pool.slot(0), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8, Orientation::BottomUp);
        c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4, dropped);
        c.waitFreed(0);
        c.stop(monotonicNowNs(), dropped);
        c.waitClosed();
    };
    // Leaves the Start as startFor made it.
    const auto keep = [](wire::Start &) {};
    struct Case {
        const char *name;
        std::function<void(Client &, const std::string &path, Pool &)> play;
        const char *mentions;
        // A second text that must appear in the added log, checked along with mentions.
        const char *alsoSays;  // a line after it; nullptr: none
    } cases[] = {
        {"a keymap larger than its file",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 1 << 20, memfdHolding("xkb_keymap {};\n", 0)); },
         "(it states 1048576 bytes, but its file holds 15)", nullptr},
        {"a keymap over any keymap's size",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 64 << 20, memfdHolding("xkb", 64 << 20)); },
         "(it states 67108864 bytes, more than the 8388608 it may have)", nullptr},
        {"a keymap in a pipe",
         [&](Client &c, const std::string &, Pool &) {
             // A pipe holding 10 bytes matches the stated size, but the descriptor is not a
             // regular file.
             int ends[2];
             ASSERT_EQ(pipe(ends), 0);
             ASSERT_EQ(write(ends[1], "xkb_keymap", 10), 10);
             keymap(c, 10, ends[0]);
             // The write end stays open until after the Keymap is sent.
             close(ends[1]);
         },
         "(its descriptor is no file)", nullptr},
        {"a keymap libxkbcommon can't read",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 19, memfdHolding("xkb_keymap { no };\n", 0)); },
         "(xkbcommon: (input string):1:", nullptr},
        {"a surface beyond any screen",
         [&](Client &c, const std::string &, Pool &) {
             linked(c);
             auto surface = wire::make<wire::Surface>();
             // 0xffffffff, far beyond any screen's width.
             surface.width = 0xffffffffu;
             surface.height = 1;
             c.send(surface);
         },
         "a surface of 4294967295x1 is not within", nullptr},
        {"a key code beyond evdev's",
         [&](Client &c, const std::string &, Pool &) {
             linked(c);
             auto key = wire::make<wire::Key>();
             key.kind = uint32_t(wire::KeyKind::Key);
             // 0xffffffff, above evdev's highest key code, 767.
             key.key = 0xffffffffu;
             key.state = 1;
             c.send(key);
             // Sent twice, yet the test still allows only one WARN or ERROR line.
             c.send(key);
         },
         "the key code 4294967295 is above the highest, 767", nullptr},
        {"a hotkey that is no key symbol",
         [&](Client &c, const std::string &, Pool &) {
             // No linked() first: the hotkey comes in the registration itself.
             auto registration = wire::make<wire::Register>();
             // 1 << 40 = 0x10000000000, shown in hex by the expected message.
             registration.hotkey = uint64_t(1) << 40;
             c.send(registration);
         },
         "the hotkey 0x10000000000 is no key symbol", nullptr},
        {"frames dropped beyond any count",
         [&](Client &c, const std::string &path, Pool &pool) { recording(c, path, pool, keep, 273778395316224); },
         "it counts 273778395316224 frames dropped", "Vorna wrote 1 frames (0 dropped)"},
        {"a start long before the Start",
         [&](Client &c, const std::string &path, Pool &pool) {
             // Time zero at 1 ns, long before the Start; the file must still be timed from the
             // Start, which the duration check below it (under 30 s) bears out.
             recording(
                 c, path, pool, [](wire::Start &s) { s.startTimeNs = 1; }, 0);
         },
         "its time zero 1 ns lies", "Vorna wrote 1 frames (0 dropped)"},
        {"a start ahead of the clock",
         [&](Client &c, const std::string &path, Pool &pool) {
             // Time zero moved 3600 s past the clock.
             recording(
                 c, path, pool, [](wire::Start &s) { s.startTimeNs += int64_t(3600) * 1000000000; }, 0);
         },
         "ahead of this machine's clock", "Vorna wrote 1 frames (0 dropped)"},
    };

    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);

    // The other program: a frame every 33 ms until the cases are done.
    std::atomic<bool> done{false};
    // Written by the witness thread and read only after it is joined.
    int witnessFrames = 0;
    wire::Start witnessStart = startFor(dir / "witness.mkv", 64, 48);
    wire::copyText(witnessStart.audio, sizeof witnessStart.audio, "none");
    std::string witnessPath;
    int64_t witnessStopNs = 0;
    auto witnessClient = server.connect();
    ASSERT_TRUE(witnessClient->hello());
    Pool witnessPool(64 * 48 * 4, kSlots);
    witnessPath = witnessClient->start(witnessStart, witnessPool);
    ASSERT_FALSE(witnessPath.empty());
    // Cycles through the slots, so frame 4 goes to slot 4 % 3 = 1; before reusing a slot it waits
    // for the server to free it, and stops sending if that wait fails.
    std::thread witness([&] {
        Client &c = *witnessClient;
        std::vector<bool> held(kSlots, false);
        while (!done) {
            const uint32_t slot = uint32_t(witnessFrames) % kSlots;
            if (held[slot] && !c.waitFreed(slot)) break;
            paintPixels(witnessPool.slot(slot), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8,
                        Orientation::BottomUp);
            c.frame(slot, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4);
            held[slot] = true;
            ++witnessFrames;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        // The Stop time is kept to check the witness file's duration against it.
        witnessStopNs = monotonicNowNs();
        c.stop(witnessStopNs);
    });
    // Joined before any failed assertion leaves the test.
    struct Joined {
        void now() {
            done = true;
            if (thread.joinable()) thread.join();
        }
        ~Joined() { now(); }
        // References to test locals declared before joined, so they outlive it.
        std::atomic<bool> &done;
        std::thread &thread;
    } joined{done, witness};

    // One pool serves the recording cases in turn, each on its own connection.
    Pool pool(64 * 48 * 4, kSlots);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = readFile(server.log);
        auto client = server.connect();
        c.play(*client, dir / ("hostile-" + std::to_string(++n) + ".mkv"), pool);
        // The link's thread logs in its own time.
        std::string added;
        // Polls for up to 100 * 50 ms = 5 s, until both expected texts are in.
        for (int tries = 0; tries < 100; ++tries) {
            added = readFile(server.log).substr(before.size());
            if (added.find(c.mentions) != std::string::npos &&
                (!c.alsoSays || added.find(c.alsoSays) != std::string::npos))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A further 100 ms, so any extra line would show up before the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client->hangUp();
        added = readFile(server.log).substr(before.size());
        // WARN and ERROR lines together must come to exactly one.
        EXPECT_EQ(countLines(added, "| WARN  ]:") + countLines(added, "| ERROR ]:"), 1u) << added;
        EXPECT_NE(added.find(c.mentions), std::string::npos) << added;
        if (c.alsoSays) {
            EXPECT_NE(added.find(c.alsoSays), std::string::npos) << added;
            // Timed from its Start, not from the time zero it named.
            const Probe p = probe(dir / ("hostile-" + std::to_string(n) + ".mkv"));
            EXPECT_TRUE(p.ok);
            EXPECT_EQ(p.packetStarts.size(), 1u);
            EXPECT_LT(p.duration, 30.0);
        }
        // at moves to the character after each newline, so every line start is checked for Vorna's
        // "[ " prefix.
        for (size_t at = 0; at < added.size(); at = added.find('\n', at) + 1)
            EXPECT_EQ(added.compare(at, 2, "[ "), 0) << "a line not in Vorna's format: " << added;
        ASSERT_TRUE(server.alive());
    }

    // Stops the witness, which sends its Stop, before its file is checked.
    joined.now();
    EXPECT_TRUE(witnessClient->waitClosed());
    const Probe p = probe(witnessPath);
    ASSERT_TRUE(p.ok) << readFile(server.log);
    // Every frame the witness sent is a packet, and the duration runs from its Start time to its
    // Stop, within 0.1 s.
    EXPECT_EQ(p.packetStarts.size(), size_t(witnessFrames));
    EXPECT_NEAR(p.duration, double(witnessStopNs - witnessStart.startTimeNs) / 1e9, 0.1) << "finished whole";
}

}  // namespace
}  // namespace server
