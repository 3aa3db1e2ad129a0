// ON_SAVE as the server runs it: the file's path and kind as arguments, no input, a session of
// its own, its status in the log, and no wait for a command that takes its time.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "recording_support.h"
#include "notices/on_save.h"

namespace server {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// The server's log lines, which go to standard error, into a file that can be read while it grows.
class LogFile {
public:
    explicit LogFile(const std::string &path) : path_(path), saved_(dup(2)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~LogFile() {
        dup2(saved_, 2);
        close(saved_);
    }
    // Waits up to 10 s for a line that holds `text`; the whole log either way.
    std::string waitFor(const std::string &text) const {
        const auto until = Clock::now() + std::chrono::seconds(10);
        std::string log;
        while ((log = read(path_)).find(text) == std::string::npos && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return log;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
    int saved_;
};

TEST(OnSave, TheCommandGetsThePathAndTheKindWithNoInputInASessionOfItsOwn) {
    for (const char *kind : {"recording", "clip"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const std::string out = dir / "args", path = dir / "my game's clip.mkv";
        // What it was given, its input (none), and whether its shell leads its own session.
        const std::string command =
            "f() { printf '%s\\n' \"$0\" \"$@\"; cat; "
            "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own session; }; "
            "g() { f \"$@\" > '" +
            out + ".part'; mv '" + out + ".part' '" + out + "'; }; g";
        LogFile log(dir / "log");
        runOnSave(command, path, kind, 5);
        const std::string lines = log.waitFor("exited with status");
        EXPECT_NE(lines.find(std::string("INFO  ]: Vorna's ON_SAVE command for the ") + kind + " " + path +
                             " exited with status 0"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(LogFile::read(out), "vorna\n" + path + "\n" + kind + "\nown session\n");
    }
}

TEST(OnSave, AFailureIsAWarnWithTheFirstLineOfItsErrors) {
    struct Case {
        const char *command;
        const char *said;
    };
    const Case cases[] = {
        {"f() { echo 'no network' >&2; echo 'second line' >&2; exit 3; }; f", "exited with status 3: no network\n"},
        {"f() { exit 1; }; f", "exited with status 1\n"},
        {"f() { echo 'killed' >&2; kill -9 $$; }; f", "was ended by signal 9: killed\n"},
        {"no-such-command-of-vorna", "exited with status 127: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        TempDir dir;
        LogFile log(dir / "log");
        runOnSave(c.command, dir / "a.mkv", "clip", 5);
        const std::string lines = log.waitFor(c.said);
        EXPECT_NE(
            lines.find("WARN  ]: vornaRecorder(): the ON_SAVE command for the clip " + dir / "a.mkv" + " " + c.said),
            std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("second line"), std::string::npos) << lines;
    }
}

TEST(OnSave, ACommandThatTakesItsTimeDelaysNothing) {
    TempDir dir;
    LogFile log(dir / "log");
    const auto before = Clock::now();
    runOnSave("f() { echo $$ > '" + dir / "pid" + "'; exec sleep 30; }; f", dir / "a.mkv", "recording", 5);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    pid_t pid = 0;
    for (int i = 0; i < 500 && !(std::ifstream(dir / "pid") >> pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0) << "the command did not wait";
    kill(pid, SIGTERM);
    const std::string lines = log.waitFor("was ended by signal");
    EXPECT_NE(lines.find("was ended by signal 15"), std::string::npos) << lines;
}

TEST(OnSave, NoCommandRunsNothing) {
    TempDir dir;
    LogFile log(dir / "log");
    runOnSave("", dir / "a.mkv", "clip", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(LogFile::read(dir / "log"), "");
}

}  // namespace
}  // namespace server
