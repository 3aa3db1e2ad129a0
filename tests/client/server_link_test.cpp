// The client's end of the socket against a stand-in server that says what a test tells it to:
// whatever comes back, well-formed or not, the client keeps to its pool, never blocks, and ends
// up in a state that says what happened.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "environment.h"
#include "frame_pool.h"
#include "media_check.h"
#include "server_link.h"
#include "wire.h"

using namespace test_support;

namespace mivo::test {
namespace {

template <typename Record>
void sendTo(int fd, const Record &record) {
    ASSERT_EQ(send(fd, &record, sizeof record, MSG_NOSIGNAL), ssize_t(sizeof record));
}

// Listens at a path of its own (given to the client as VORNA_SERVER), takes one connection,
// answers the handshake and the start (after `slowMs`, as a stopped or loaded server would), then
// runs `after` on the connection.
class StandInServer {
public:
    StandInServer(bool accept, std::function<void(int)> after, int slowMs = 0) {
        path_ = dir_ / "server.sock";
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        setenv(VORNA_ENV_SERVER, path_.c_str(), 1);
        thread_ = std::thread([this, accept, after, slowMs] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            char in[wire::kMaxRecord];
            recv(fd, in, sizeof in, 0);  // Hello
            sendTo(fd, wire::make<wire::Welcome>());
            recv(fd, in, sizeof in, 0);  // Start, with the pool
            wire::Started started = wire::make<wire::Started>();
            started.ok = accept;
            wire::copyText(started.text, sizeof started.text,
                           accept ? "/tmp/stand-in.mivo" : "mivoClientCreate(): refused by the stand-in\n");
            sendTo(fd, started);
            if (after) after(fd);
            // Stays connected until the client goes.
            while (recv(fd, in, sizeof in, 0) > 0) {}
            close(fd);
        });
    }
    ~StandInServer() {
        unsetenv(VORNA_ENV_SERVER);
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }

private:
    TempDir dir_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

struct Opened {
    FramePool pool;
    ServerLink link;
    bool ok = false;
    char text[wire::kTextSize] = "";
};

void open(Opened *o) {
    char error[256];
    ASSERT_TRUE(o->pool.create(64 * 64 * 4, error, sizeof error)) << error;
    wire::Start start = wire::make<wire::Start>();
    start.width = start.height = start.outWidth = start.outHeight = 64;
    start.fps = 30;
    start.slotCount = o->pool.count();
    start.slotBytes = o->pool.slotBytes();
    wire::copyText(start.output, sizeof start.output, "file:///tmp/stand-in.mivo");
    o->ok = o->link.open(start, o->pool.fd(), "test", 10000);
    wire::copyText(o->text, sizeof o->text, o->link.answer());
}

// Polls until the state leaves Live, or a second has passed.
ServerLink::State settle(Opened &o) {
    for (int i = 0; i < 100 && o.link.state() == ServerLink::State::Live; ++i) {
        o.link.waitAndPoll(o.pool, 10);
    }
    return o.link.state();
}

TEST(ServerLink, TakesTheServersRefusalAsTheLineToLog) {
    StandInServer server(false, nullptr);
    Opened o;
    open(&o);
    EXPECT_FALSE(o.ok);
    EXPECT_STREQ(o.text, "mivoClientCreate(): refused by the stand-in\n");
}

TEST(ServerLink, GetsItsSlotBackFromTheServer) {
    StandInServer server(true, [](int fd) {
        char in[wire::kMaxRecord];
        ASSERT_EQ(recv(fd, in, sizeof in, 0), ssize_t(sizeof(wire::Frame)));
        ASSERT_EQ(wire::classify(in, sizeof(wire::Frame)), wire::Type::Frame);
        wire::Frame frame;
        memcpy(&frame, in, sizeof frame);
        wire::SlotFree freed = wire::make<wire::SlotFree>();
        freed.slot = frame.slot;
        sendTo(fd, freed);
    });
    Opened o;
    open(&o);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_STREQ(o.text, "/tmp/stand-in.mivo");
    const int slot = o.pool.acquire();
    ASSERT_GE(slot, 0);
    wire::Frame frame = wire::make<wire::Frame>();
    frame.slot = uint32_t(slot);
    ASSERT_TRUE(o.link.sendFrame(frame));
    for (int i = 0; i < 100 && o.pool.busy(uint32_t(slot)); ++i) o.link.waitAndPoll(o.pool, 10);
    EXPECT_FALSE(o.pool.busy(uint32_t(slot)));
    EXPECT_EQ(o.link.state(), ServerLink::State::Live);
}

TEST(ServerLink, NeverWaitsLongerThanAskedForASlowServer) {
    // The server answers 1.5 s late. The frame path asks for 30 ms; a frame sent meanwhile
    // waits in the socket and reaches the server after the start.
    StandInServer server(
        true,
        [](int fd) {
            char in[wire::kMaxRecord];
            EXPECT_EQ(recv(fd, in, sizeof in, 0), ssize_t(sizeof(wire::Frame)));
        },
        1500);
    Opened o;
    char error[256];
    ASSERT_TRUE(o.pool.create(64 * 64 * 4, error, sizeof error)) << error;
    wire::Start start = wire::make<wire::Start>();
    start.width = start.height = start.outWidth = start.outHeight = 64;
    start.fps = 30;
    start.slotCount = o.pool.count();
    start.slotBytes = o.pool.slotBytes();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(o.link.open(start, o.pool.fd(), "test", 30)) << o.link.answer();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_EQ(o.link.state(), ServerLink::State::Starting);
    wire::Frame frame = wire::make<wire::Frame>();
    frame.slot = uint32_t(o.pool.acquire());
    EXPECT_TRUE(o.link.sendFrame(frame));
    for (int i = 0; i < 300 && o.link.state() == ServerLink::State::Starting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        o.link.poll(o.pool);
    }
    EXPECT_EQ(o.link.state(), ServerLink::State::Live);
    EXPECT_STREQ(o.link.answer(), "/tmp/stand-in.mivo");
}

struct AnswerCase {
    const char *name;
    std::function<void(int)> answer;
    ServerLink::State state;  // where the link ends up
    const char *reason;       // part of goneReason(), for Gone
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, LeaveTheLinkInAStateThatSaysWhatHappened) {
    const AnswerCase &c = GetParam();
    StandInServer server(true, c.answer);
    Opened o;
    open(&o);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(settle(o), c.state);
    if (c.state == ServerLink::State::Gone)
        EXPECT_NE(strstr(o.link.goneReason(), c.reason), nullptr) << o.link.goneReason();
    // Nothing the server sent freed a slot the client never gave it.
    for (uint32_t i = 0; i < o.pool.count(); ++i) EXPECT_FALSE(o.pool.busy(i));
    EXPECT_EQ(o.link.sendFrame(wire::make<wire::Frame>()), c.state == ServerLink::State::Live);
}

INSTANTIATE_TEST_SUITE_P(
    ServerLink, Answers,
    ::testing::Values(AnswerCase{"garbled_bytes", [](int fd) { ASSERT_EQ(send(fd, "\x01\x02\x03", 3, 0), 3); },
                                 ServerLink::State::Gone, "not understood"},
                      AnswerCase{"other_version",
                                 [](int fd) {
                                     wire::SlotFree freed = wire::make<wire::SlotFree>();
                                     freed.header.version = 99;
                                     sendTo(fd, freed);
                                 },
                                 ServerLink::State::Gone, "not understood"},
                      AnswerCase{"a_message_for_the_server", [](int fd) { sendTo(fd, wire::make<wire::Frame>()); },
                                 ServerLink::State::Gone, "not understood"},
                      AnswerCase{"hangup", [](int fd) { shutdown(fd, SHUT_RDWR); }, ServerLink::State::Gone,
                                 "closed the connection"},
                      AnswerCase{"ended",
                                 [](int fd) {
                                     wire::Ended ended = wire::make<wire::Ended>();
                                     wire::copyText(ended.text, sizeof ended.text, "disk full\n");
                                     sendTo(fd, ended);
                                 },
                                 ServerLink::State::Ended, ""},
                      AnswerCase{"slot_out_of_range",
                                 [](int fd) {
                                     wire::SlotFree freed = wire::make<wire::SlotFree>();
                                     freed.slot = 9999;
                                     sendTo(fd, freed);
                                 },
                                 ServerLink::State::Live, ""}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivo::test
