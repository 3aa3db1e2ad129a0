// The desktop notices over a real session bus: a dbus-daemon of the test's own and
// vorna-notice-service, which records every Notify call it is sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "notices/notices.h"

extern char **environ;

namespace server {
namespace {

// A child process whose standard output the test reads; killed when it goes out of scope.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The first line it prints; empty when it ends first.
    std::string firstLine() {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The server's log lines written while it lives: stderr goes to a file.
class CapturedLog {
public:
    explicit CapturedLog(const std::string &path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedLog() { restore(); }
    std::vector<std::string> lines() {
        restore();
        return linesOf(readFile(path_));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

class NoticesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorna-notices-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char *value = getenv(name);
            saved_.push_back({name, value ? value : "", value != nullptr});
        }
        // An empty runtime folder: no $XDG_RUNTIME_DIR/bus to fall back on.
        mkdir((dir_ + "/runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    }

    void TearDown() override {
        service_.reset();
        daemon_.reset();
        for (const Saved &s : saved_) {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    // A session bus with no service on it (nothing can be activated), named by the environment.
    void startBus() {
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << dir_
                              << "/bus</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{VORNA_DBUS_DAEMON, "--config-file=" + config, "--nofork", "--print-address=1"});
        const std::string address = daemon_->firstLine();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    void startService(const std::vector<std::string> &options) {
        std::vector<std::string> argv = {VORNA_NOTICE_SERVICE, "--record", record()};
        argv.insert(argv.end(), options.begin(), options.end());
        service_ = std::make_unique<Child>(argv);
        ASSERT_EQ(service_->firstLine(), "ready");
    }

    std::string record() const { return dir_ + "/record"; }

    // The Notify calls the service has recorded, once there are `count` (at most 10 s).
    std::vector<std::string> recorded(size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) {
            lines = linesOf(readFile(record()));
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }

    struct Saved {
        const char *name;
        std::string value;
        bool set;
    };
    std::string dir_;
    std::vector<Saved> saved_;
    std::unique_ptr<Child> daemon_, service_;
};

const Notice kSent[] = {
    notice::recording("game", "/tmp/a&b <1>.mivo"),
    notice::recordingSaved("/tmp/a&b <1>.mivo", 4.26),
    notice::clipSaved("/tmp/game-replay.mivo", 5.94),
    notice::recordingFailed("mivoClientCapture(): recording to /tmp/x.mivo failed: No space left on device; the "
                            "recording has ended and the file keeps what was written before\n"),
    notice::saveFailed("vornaRecorder(): couldn't save the replay buffer of game: cannot write /tmp/c.mivo: File "
                       "too large; the buffer is kept for the next try"),
};

const std::vector<std::string> kLinked = {
    "Vorna\t0\t\tRecording started\tRecording game to <a href=\"file:///tmp/a%26b%20%3C1%3E.mivo\">/tmp/a&amp;b "
    "&lt;1&gt;.mivo</a>\t-1",
    "Vorna\t0\t\tRecording saved\t4.3 s in <a href=\"file:///tmp/a%26b%20%3C1%3E.mivo\">/tmp/a&amp;b "
    "&lt;1&gt;.mivo</a>\t-1",
    "Vorna\t0\t\tClip saved\tThe last 5.9 s in <a href=\"file:///tmp/game-replay.mivo\">/tmp/game-replay.mivo</a>\t-1",
    "Vorna\t0\t\tRecording failed\trecording to /tmp/x.mivo failed: No space left on device; the recording has "
    "ended and the file keeps what was written before\t-1",
    "Vorna\t0\t\tSave failed\tcouldn't save the replay buffer of game: cannot write /tmp/c.mivo: File too large; "
    "the buffer is kept for the next try\t-1"};

struct DeliveryCase {
    const char *name;
    const char *capabilities;       // what the service says it reads
    std::vector<std::string> want;  // app, replaces, icon, summary, body, expiry
};

const DeliveryCase kDeliveryCases[] = {
    {"PlainText",
     "body,actions",
     {"Vorna\t0\t\tRecording started\tRecording game to /tmp/a&b <1>.mivo\t-1",
      "Vorna\t0\t\tRecording saved\t4.3 s in /tmp/a&b <1>.mivo\t-1",
      "Vorna\t0\t\tClip saved\tThe last 5.9 s in /tmp/game-replay.mivo\t-1",
      "Vorna\t0\t\tRecording failed\trecording to /tmp/x.mivo failed: No space left on device; the recording has "
      "ended and the file keeps what was written before\t-1",
      "Vorna\t0\t\tSave failed\tcouldn't save the replay buffer of game: cannot write /tmp/c.mivo: File too large; "
      "the buffer is kept for the next try\t-1"}},
    // Where the body is read as markup, a path's & and < stay text.
    {"Markup",
     "body,body-markup",
     {"Vorna\t0\t\tRecording started\tRecording game to /tmp/a&amp;b &lt;1&gt;.mivo\t-1",
      "Vorna\t0\t\tRecording saved\t4.3 s in /tmp/a&amp;b &lt;1&gt;.mivo\t-1",
      "Vorna\t0\t\tClip saved\tThe last 5.9 s in /tmp/game-replay.mivo\t-1",
      "Vorna\t0\t\tRecording failed\trecording to /tmp/x.mivo failed: No space left on device; the recording has "
      "ended and the file keeps what was written before\t-1",
      "Vorna\t0\t\tSave failed\tcouldn't save the replay buffer of game: cannot write /tmp/c.mivo: File too large; "
      "the buffer is kept for the next try\t-1"}},
    // Where the service takes links, the file is one, to its file:// URL.
    {"Hyperlinks", "body,body-markup,body-hyperlinks", kLinked},
    // A service that takes links reads the body as markup: its & and < are escaped all the same.
    {"HyperlinksWithoutMarkup", "body,body-hyperlinks", kLinked},
};

TEST_F(NoticesTest, EveryNoticeReachesTheServiceInOrder) {
    startBus();
    for (const DeliveryCase &c : kDeliveryCases) {
        SCOPED_TRACE(c.name);
        unlink(record().c_str());
        startService({"--capabilities", c.capabilities});
        CapturedLog log(dir_ + "/log");
        {
            std::unique_ptr<Notices> notices = sessionBusNotices();
            for (const Notice &n : kSent) notices->tell(n, LogDebug);
        }
        EXPECT_EQ(recorded(c.want.size()), c.want);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        service_.reset();
    }
}

struct Utf8Case {
    const char *path;
    const char *shown;
};

// Each byte that is no part of a character, and each noncharacter, becomes U+FFFD ("?" here).
const Utf8Case kUtf8Cases[] = {
    {"/tmp/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae.mivo", "/tmp/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae.mivo"},
    {"/tmp/latin1-caf\xe9.mivo", "/tmp/latin1-caf?.mivo"},
    {"/tmp/\xff\xfe.mivo", "/tmp/??.mivo"},
    {"/tmp/lone-\x80.mivo", "/tmp/lone-?.mivo"},
    {"/tmp/overlong-\xc0\xaf.mivo", "/tmp/overlong-??.mivo"},
    {"/tmp/surrogate-\xed\xa0\x80.mivo", "/tmp/surrogate-???.mivo"},
    {"/tmp/past-10ffff-\xf4\x90\x80\x80.mivo", "/tmp/past-10ffff-????.mivo"},
    {"/tmp/cut-at-end-\xe2\x82", "/tmp/cut-at-end-??"},
    {"/tmp/noncharacters-\xef\xbf\xbe-\xef\xb7\x90-\xf4\x8f\xbf\xbf", "/tmp/noncharacters-?-?-?"},
};

std::string withReplacement(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '?' ? std::string("\xef\xbf\xbd") : std::string(1, c);
    return out;
}

// A file's name is any bytes; the bus takes UTF-8 alone. Every notice still arrives, in order,
// and the bus stays for the next one.
TEST_F(NoticesTest, NamesThatAreNotUtf8AreShownMended) {
    startBus();
    startService({});
    std::vector<std::string> want;
    for (const Utf8Case &c : kUtf8Cases)
        want.push_back("Vorna\t0\t\tRecording saved\t1.0 s in " + withReplacement(c.shown) + "\t-1");
    want.push_back("Vorna\t0\t\tClip saved\tThe last 5.9 s in /tmp/game-replay.mivo\t-1");
    CapturedLog log(dir_ + "/log");
    {
        std::unique_ptr<Notices> notices = sessionBusNotices();
        for (const Utf8Case &c : kUtf8Cases) notices->tell(notice::recordingSaved(c.path, 1.0), LogDebug);
        recorded(std::size(kUtf8Cases));
        notices->tell(kSent[2], LogDebug);
    }
    EXPECT_EQ(recorded(want.size()), want);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A link names the file by its bytes, which its URL escapes; its text is mended as the log shows it.
TEST_F(NoticesTest, ALinkNamesTheFileByItsBytes) {
    startBus();
    startService({"--capabilities", "body,body-hyperlinks"});
    CapturedLog log(dir_ + "/log");
    {
        std::unique_ptr<Notices> notices = sessionBusNotices();
        notices->tell(notice::recordingSaved("/tmp/caf\xe9 \xe2\x82\xac\n#1.mivo", 1.0), LogDebug);
    }
    EXPECT_EQ(recorded(1), std::vector<std::string>{"Vorna\t0\t\tRecording saved\t1.0 s in <a "
                                                    "href=\"file:///tmp/caf%E9%20%E2%82%AC%0A%231.mivo\">/tmp/"
                                                    "caf\xef\xbf\xbd \xe2\x82\xac\\\\n#1.mivo</a>\t-1"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

struct NobodyCase {
    const char *name;
    bool bus;             // a session bus without the service
    const char *address;  // DBUS_SESSION_BUS_ADDRESS, or null: unset
    uint32_t verbosity;
    const char *said;  // what the one DEBUG line says; null: no line
};

const NobodyCase kNobodyCases[] = {
    {"NoSocket", false, "unix:path=/nonexistent/bus", LogDebug,
     "no session bus at unix:path=/nonexistent/bus (No such file or directory)"},
    {"Unset", false, nullptr, LogDebug, "/runtime/bus ("},
    {"NoService", true, nullptr, LogDebug,
     "no notification service answers on the session bus (org.freedesktop.DBus.Error.ServiceUnknown: "},
    {"FilteredOut", false, "unix:path=/nonexistent/bus", LogInfo, nullptr},
};

TEST_F(NoticesTest, NobodyToTellIsSaidOnceAtDebug) {
    for (const NobodyCase &c : kNobodyCases) {
        SCOPED_TRACE(c.name);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.bus) startBus();
        if (c.address) setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
        CapturedLog log(dir_ + "/log");
        {
            std::unique_ptr<Notices> notices = sessionBusNotices();
            for (const Notice &n : kSent) notices->tell(n, c.verbosity);
            // A later notice, once the first ones have failed, says nothing more.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            notices->tell(kSent[0], c.verbosity);
        }
        const std::vector<std::string> lines = log.lines();
        if (!c.said) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            EXPECT_NE(lines[0].find("| DEBUG ]: vornaRecorder(): "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(", so no desktop notices are shown"), std::string::npos) << lines[0];
        }
        daemon_.reset();
    }
}

// A service that owns the name and never answers holds the notices' own thread only: telling
// returns, and so does the notifier's end, long before the calls' 25 s reply timeout would.
TEST_F(NoticesTest, AServiceThatNeverAnswersHoldsNothingUp) {
    startBus();
    startService({"--silent"});
    const auto began = std::chrono::steady_clock::now();
    {
        std::unique_ptr<Notices> notices = sessionBusNotices();
        for (int i = 0; i < 40; ++i) notices->tell(kSent[i % 5], LogInfo);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 10.0) << "the notifier waited for the service";
}

}  // namespace
}  // namespace server
