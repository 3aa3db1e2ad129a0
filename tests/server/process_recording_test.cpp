// Recordings through the real vorna-recorder: what the client sends is what the file holds, a
// hangup still finishes the file, and a refused OUTPUT or Start is answered with the reason.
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

TEST(RecorderProcess, RecordsWhatTheClientSends) {
    TempDir dir;
    const std::string shared = dir / "shared";
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), 01777);
    Spawned server(dir);
    Client &client = *server.client;
    ASSERT_TRUE(client.hello());
    Pool pool(96 * 64 * 4, kSlots);
    const wire::Start start = startFor(shared + "/clean.mivo", 96, 64);
    const std::string path = client.start(start, pool);
    ASSERT_EQ(path, shared + "/clean.mivo");

    const std::vector<int64_t> times = sendFrames(client, pool, 96, 64, 8, start.startTimeNs);
    const int64_t stopNs = times.back() + 100000000;
    while (monotonicNowNs() < stopNs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.stop(stopNs, 3);
    EXPECT_TRUE(client.waitClosed());
    const int status = server.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = readFile(server.log);
    const double seconds = double(stopNs - start.startTimeNs) / 1e9;
    char expected[256];
    snprintf(expected, sizeof expected, "| INFO  ]: Vorna wrote 8 frames (3 dropped), %.2f s, to %s\n", seconds,
             path.c_str());
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find("| DEBUG ]: The recorder spent "), std::string::npos) << log;
    EXPECT_EQ(countLines(log, "| ERROR ]:"), 0u) << log;

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a recording in a directory everyone writes to";
    Probe p = probe(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.codec, "h264");
    ASSERT_EQ(p.packetStarts.size(), 8u);
    EXPECT_NEAR(p.duration, seconds, 0.002);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(p.packetStarts[i], double(times[i] - start.startTimeNs) / 1e9, 0.0015) << "#" << i;
    for (int i = 0; i < 8; ++i) expectQuadrants(path, 96, 64, i);
}

// A program that dies (or closes without Stop) still leaves a finished file: every frame that
// reached the server, a duration, an index. One that stalls first has its frame in the file
// while it stalls.
TEST(RecorderProcess, AHangupFinishesTheFile) {
    struct Case {
        const char *name;
        int frames;
        int stallMs;
    } cases[] = {{"hangup.mivo", 12, 0}, {"hangup.mp4", 12, 0}, {"stalled.mivo", 1, 1500}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Spawned server(dir);
        Client &client = *server.client;
        ASSERT_TRUE(client.hello());
        Pool pool(64 * 48 * 4, kSlots);
        const wire::Start start = startFor(dir / c.name, 64, 48);
        const std::string path = client.start(start, pool);
        ASSERT_FALSE(path.empty());
        sendFrames(client, pool, 64, 48, c.frames, start.startTimeNs);
        if (c.stallMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs));
            EXPECT_EQ(probe(path).packetStarts.size(), 1u) << "while the program stalls";
        }
        const int64_t hangupNs = monotonicNowNs();
        client.hangUp();
        const int status = server.wait(10000);
        const int64_t goneNs = monotonicNowNs();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const std::string log = readFile(server.log);
        EXPECT_NE(log.find("Vorna wrote "), std::string::npos) << log;
        Probe p = probe(path);
        ASSERT_TRUE(p.ok);
        EXPECT_GE(p.packetStarts.size(), size_t(c.frames)) << log;
        const double hangupSeconds = double(hangupNs - start.startTimeNs) / 1e9;
        if (c.stallMs) {
            // The frame went in ahead during the stall and comes once more at the end, lasting
            // until the server heard of the hang-up: a little after it was made, and before the
            // server was seen gone (Matroska counts in milliseconds).
            EXPECT_GE(p.duration, hangupSeconds - 0.001);
            EXPECT_LE(p.duration, double(goneNs - start.startTimeNs) / 1e9 + 0.001);
        } else {
            EXPECT_NEAR(p.duration, hangupSeconds, 0.1) << "finished with its duration";
        }
        expectQuadrants(path, 64, 48, int(p.packetStarts.size()) - 1);
    }
}

// A refused OUTPUT is the client's to report: the server says why in Started and logs nothing.
TEST(RecorderProcess, ARefusedOutputIsToldToTheClient) {
    TempDir dir;
    Spawned server(dir);
    ASSERT_TRUE(server.client->hello());
    Pool pool(64 * 48 * 4, kSlots);
    wire::Start start = startFor(dir / "x.mivo", 64, 48);
    wire::copyText(start.output, sizeof start.output, "http://example/live");
    std::string refusal;
    EXPECT_EQ(server.client->start(start, pool, &refusal), "");
    EXPECT_EQ(refusal.rfind("mivoClientCreate(): cannot record to 'http://example/live': the scheme 'http'", 0), 0u)
        << refusal;
    EXPECT_TRUE(server.client->waitClosed());
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_EQ(readFile(server.log), "");
}

// A Start the server refuses is answered with the reason, for the program's log.
TEST(RecorderProcess, ARefusedStartIsAnsweredWithTheReason) {
    struct Case {
        const char *name;
        std::function<void(wire::Start &)> spoil;
        const char *mentions;
    } cases[] = {
        {"too wide", [](wire::Start &s) { s.width = s.outWidth = 9000; },
         "the area 9000x48 is not within 1x1 to 8192x8192"},
        {"too fast", [](wire::Start &s) { s.fps = 5000; }, "the frame rate 5000 is not above 0 and up to 1000"},
        {"a long buffer", [](wire::Start &s) { s.replaySeconds = 4000; },
         "a replay buffer of 4000 s is longer than 3600 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Spawned server(dir);
        ASSERT_TRUE(server.client->hello());
        Pool pool(64 * 48 * 4, kSlots);
        wire::Start start = startFor(dir / "refused.mivo", 64, 48);
        c.spoil(start);
        std::string refusal;
        EXPECT_EQ(server.client->start(start, pool, &refusal), "");
        EXPECT_EQ(refusal.rfind("mivoClientCreate(): the recording server refused to start the recording: ", 0), 0u)
            << refusal;
        EXPECT_NE(refusal.find(c.mentions), std::string::npos) << refusal;
        EXPECT_TRUE(server.client->waitClosed());
        EXPECT_NE(access((dir / "refused.mivo").c_str(), F_OK), 0);
    }
}

// A line break decoded from OUTPUT's %0A is printed escaped: the answer, the log lines.
TEST(RecorderProcess, AFileNameWithALineBreakStaysOnOneLine) {
    TempDir dir;
    Spawned server(dir);
    ASSERT_TRUE(server.client->hello());
    Pool pool(64 * 48 * 4, kSlots);
    wire::Start start = startFor(dir / "x", 64, 48);
    wire::copyText(start.output, sizeof start.output, ("file://" + dir.path() + "/two%0Alines.mivo").c_str());
    // The sound source's own line about the file is left out here.
    wire::copyText(start.audio, sizeof start.audio, "none");
    const std::string said = server.client->start(start, pool);
    EXPECT_EQ(said, dir / "two\\nlines.mivo");
    sendFrames(*server.client, pool, 64, 48, 2, start.startTimeNs);
    server.client->stop(monotonicNowNs());
    EXPECT_TRUE(server.client->waitClosed());
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_EQ(probe(dir / "two\nlines.mivo").packetStarts.size(), 2u);
    const std::string log = readFile(server.log);
    EXPECT_NE(log.find("Vorna wrote 2 frames"), std::string::npos) << log;
    EXPECT_NE(log.find(", to " + dir.path() + "/two\\nlines.mivo\n"), std::string::npos) << log;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) EXPECT_EQ(log.compare(at, 2, "[ "), 0) << log;
}

// A recording whose file was removed says so, not that the file keeps what was written.
TEST(RecorderProcess, ARemovedFileIsNotSaidToKeepAnything) {
    TempDir dir;
    Spawned server(dir);
    ASSERT_TRUE(server.client->hello());
    Pool pool(64 * 48 * 4, kSlots);
    const wire::Start start = startFor(dir / "removed.mivo", 64, 48);
    const std::string path = server.client->start(start, pool);
    ASSERT_FALSE(path.empty());
    sendFrames(*server.client, pool, 64, 48, 2, start.startTimeNs);
    ASSERT_EQ(unlink(path.c_str()), 0);
    wire::Ended ended;
    ASSERT_TRUE(server.client->receiveAs(&ended, 5000)) << readFile(server.log);
    const std::string line = ended.text;
    EXPECT_NE(line.find("the file was removed while recording; the recording has ended; the file was removed, so "
                        "nothing of it is kept"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("keeps what was written"), std::string::npos) << line;
}

}  // namespace
}  // namespace server
