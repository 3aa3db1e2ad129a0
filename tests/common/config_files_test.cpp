// The configuration files as the core, the extra keys and `vorna config` walk them: which files
// in which order, which lines give a key and a value, and the program's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config_files.h"

namespace {

// What `run` wrote to standard error, where the walker says its WARNs.
std::string stderrOf(const std::function<void()> &run) {
    // mkstemp makes and opens a file under a name of its own; unlinking it at once leaves only the
    // descriptor, so the file is gone when that is closed.
    char pattern[] = "/tmp/vorna-stderr-XXXXXX";
    const int capture = mkstemp(pattern);
    unlink(pattern);
    // The real standard error is kept in a spare descriptor so that it can be put back after run.
    const int saved = dup(2);
    dup2(capture, 2);
    run();
    dup2(saved, 2);
    close(saved);
    std::string text;
    char chunk[4096];
    ssize_t got;
    // After dup2 both descriptors share one file offset, which the writes left at the end, so it
    // goes back to the start before reading.
    lseek(capture, 0, SEEK_SET);
    while ((got = read(capture, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(got));
    close(capture);
    return text;
}

// Searches again from one past each match, so overlapping matches count too.
size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void takeInto(void *context, const char *key, const char *value) {
    static_cast<std::vector<std::string> *>(context)->push_back(std::string(key) + "|" + value);
}

struct NameCase {
    const char *invoked;
    const char *name;
};

// From the cases: the last path element, cut at its last dot, so "python3.11" gives "python3"; a
// name empty before that dot, like ".hidden", or a path ending in a slash gives an empty name.
TEST(ConfigFiles, ProgramName) {
    const NameCase cases[] = {
        {"/usr/local/bin/glxgears", "glxgears"},
        {"./game.x86_64", "game"},
        {"/usr/bin/python3.11", "python3"},
        {"./.hidden", ""},
        {"plain", "plain"},
        {"archive.tar.gz", "archive.tar"},
        {"odd/folder/", ""},
        {"", ""},
    };
    for (const NameCase &c : cases) {
        char name[config::kProgramNameSize];
        config::programNameOf(c.invoked, name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.invoked;
    }
}

// Records each file walkFiles offers as its kind and path; the labels are looked up by the
// FileKind's integer value, so their order has to follow that enum.
std::vector<std::string> filesWalked(const char *program, config::Faults faults = config::Faults::Said) {
    std::vector<std::string> files;
    config::Walk walk;
    config::walkFiles(
        &walk, program,
        [](void *context, config::FileKind kind, const char *path) {
            static const char *const kinds[] = {"system", "user", "program", "profile"};
            static_cast<std::vector<std::string> *>(context)->push_back(std::string(kinds[int(kind)]) + " " + path);
        },
        &files, faults);
    return files;
}

struct WalkCase {
    const char *label;
    const char *home;     // null: unset
    const char *profile;  // VORNA; null: unset
    const char *program;
    std::vector<std::string> files;
};

// The system file comes first whatever else is set; without HOME it is the only one, an empty
// program name still gives a programs path, and a VORNA value with a slash gives no profile file
// at all.
TEST(ConfigFiles, TheFilesInTheirOrder) {
    const std::string system = "system /usr/local/etc/vorna/conf";
    const WalkCase cases[] = {
        {"All",
         "/h",
         "lowres",
         "game",
         {system, "user /h/.vorna/conf", "program /h/.vorna/programs/game", "profile /h/.vorna/profiles/lowres"}},
        {"NoProfile", "/h", nullptr, "game", {system, "user /h/.vorna/conf", "program /h/.vorna/programs/game"}},
        {"NamelessProgram", "/h", nullptr, "", {system, "user /h/.vorna/conf", "program /h/.vorna/programs/"}},
        {"NoHome", nullptr, "lowres", "game", {system}},
        {"ProfileWithSlash",
         "/h",
         "../../../../dev/zero",
         "game",
         {system, "user /h/.vorna/conf", "program /h/.vorna/programs/game"}},
    };
    // HOME is kept and put back at the end, since setenv changes the environment of the whole test
    // process.
    const char *savedHome = getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.label);
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        c.profile ? setenv("VORNA", c.profile, 1) : unsetenv("VORNA");
        std::vector<std::string> files;
        // A quiet walk, then two that may speak: the quiet one and the first speaking one must
        // list the same files, and between them all a refused VORNA gives exactly one WARN.
        const std::string warned = stderrOf([&] {
            files = filesWalked(c.program, config::Faults::Quiet);
            EXPECT_EQ(filesWalked(c.program), files);
            filesWalked(c.program);
        });
        EXPECT_EQ(files, c.files);
        const bool refused = c.profile && strchr(c.profile, '/');
        EXPECT_EQ(countOf(warned, "WARN "), refused ? 1u : 0u) << warned;
        if (refused)
            EXPECT_NE(warned.find(std::string("VORNA=") + c.profile + " is no profile name"), std::string::npos);
    }
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
    unsetenv("VORNA");
}

struct LinesCase {
    const char *label;
    std::string text;
    std::vector<std::string> taken;  // key|value
};

// The key is a line's first word; words between it and the first equals sign are dropped, and all
// after that sign is the value, blanks and newline kept. A "#" is no comment but a key, and a line
// with no key, no equals sign or nothing after it gives nothing.
TEST(ConfigFiles, LinesThatGiveASetting) {
    // "K = ", kLineSize - 6 v's and a newline make kLineSize - 1 bytes and fit. A longer line
    // keeps its first kLineSize - 1 bytes, "K =" and a value of kLineSize - 4, and the rest up to
    // its newline, "FPS = 2" included, is dropped rather than read as a new line.
    const LinesCase cases[] = {
        {"Spaced", "FPS = 60\n", {"FPS| 60\n"}},
        {"Tight", "FPS=60", {"FPS|60"}},
        {"BlanksBeforeKey", " \tINSETS\t= 1 2 3 4\n", {"INSETS| 1 2 3 4\n"}},
        {"WordAfterKey", "OUTPUT please = file:///x\n", {"OUTPUT| file:///x\n"}},
        {"SecondEqualsInValue", "A=B=C\n", {"A|B=C\n"}},
        {"CommentIsAnUnknownKey", "# FPS = 10\n", {"#| 10\n"}},
        {"NothingAfterEquals", "FPS =\nFPS=", {}},
        {"NoEquals", "FPS 60\n", {}},
        {"NoKey", "= 60\n  =60\n", {}},
        {"EveryLine", "A = 1\n\nB = 2\n", {"A| 1\n", "B| 2\n"}},
        {"LineThatJustFits",
         "K = " + std::string(config::kLineSize - 6, 'v') + "\nL = 1\n",
         {"K| " + std::string(config::kLineSize - 6, 'v') + "\n", "L| 1\n"}},
        {"LongLineRestDropped",
         "K = " + std::string(config::kLineSize, 'v') + "FPS = 2\nL = x = 1\n",
         {"K| " + std::string(config::kLineSize - 5, 'v'), "L| x = 1\n"}},
        {"LongCommentRestDropped", "#" + std::string(config::kLineSize - 2, 'x') + "FPS = 2\n", {}},
    };
    // One temporary file serves every case; its descriptor is closed because each case rewrites
    // the file by name, the stream truncating it.
    char pattern[] = "/tmp/vorna-config-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const LinesCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(pattern) << c.text;
        std::vector<std::string> taken;
        config::Walk walk;
        EXPECT_TRUE(config::readFile(&walk, pattern, takeInto, &taken));
        EXPECT_EQ(taken, c.taken);
    }
    unlink(pattern);
    config::Walk walk;
    // A file that cannot be opened makes readFile return false.
    EXPECT_FALSE(config::readFile(
        &walk, "/nonexistent/vorna/conf", [](void *, const char *, const char *) {}, nullptr));
}

// An over-long line is one WARN, naming the file and the line, however often the file is read;
// a reader of the same file that keeps quiet says nothing and takes the same lines.
TEST(ConfigFiles, LongLinesAreSaidOnce) {
    char pattern[] = "/tmp/vorna-config-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(pattern) << "A = 1\n# " << std::string(5000, 'x') << "\nB = " << std::string(9000, 'y') << "\n";
    std::vector<std::string> quietly;
    const std::string unsaid = stderrOf([&] {
        config::Walk walk;
        config::readFile(&walk, pattern, takeInto, &quietly, config::Faults::Quiet);
    });
    EXPECT_EQ(unsaid, "");
    const std::string warned = stderrOf([&] {
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> taken;
            config::Walk walk;
            config::readFile(&walk, pattern, takeInto, &taken);
            EXPECT_EQ(taken, quietly);
        }
    });
    // "B = " and kLineSize - 5 y's make kLineSize - 1 bytes, the most a line keeps; the long
    // comment gives nothing.
    EXPECT_EQ(quietly, (std::vector<std::string>{"A| 1\n", "B| " + std::string(config::kLineSize - 5, 'y')}));
    // Three reads, each with a Walk of its own, still give one WARN in all.
    EXPECT_EQ(countOf(warned, "WARN "), 1u) << warned;
    EXPECT_NE(warned.find(std::string("'") + pattern + "' line 2 is longer than 4095 bytes"), std::string::npos)
        << warned;
    unlink(pattern);
}

// make builds the file in the folder and gives its path; read says whether readFile must return
// true, and warning is the text expected after the quoted path.
struct FileCase {
    const char *label;
    std::function<std::string(const std::string &folder)> make;  // gives the path to read
    bool read;
    std::vector<std::string> taken;
    const char *warning;  // null: none
};

// A file at the size limit is read whole; past it, no line beyond it and not the one it cuts.
std::string sizedFile(const std::string &path, size_t fillTo, const std::string &last) {
    std::ofstream out(path);
    // Each filler line is "# ", 1021 dots and a newline, 1024 bytes, a comment that gives no key;
    // they are added while they fit under fillTo after the 6 bytes of "A = 1\n".
    std::string filler = "# " + std::string(1021, '.') + "\n";
    size_t size = 0;
    out << "A = 1\n";
    size += 6;
    while (size + filler.size() <= fillTo) {
        out << filler;
        size += filler.size();
    }
    // Newlines pad to exactly fillTo bytes, so last starts at fillTo. With kMaxFileSize - 8 and
    // the 8 bytes of "FPS = 3\n" the file ends at the limit and is read whole; with kMaxFileSize -
    // 4 the limit cuts "FPS = 25\n" after "FPS " and that line is not taken; at kMaxFileSize
    // nothing of last is read.
    out << std::string(fillTo - size, '\n') << last;
    return path;
}

// Each read runs in a child bounded in time: a file without end must not hold the walker.
TEST(ConfigFiles, OnlyRegularFilesOfASaneSizeAreRead) {
    char folder[] = "/tmp/vorna-files-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // A device and a FIFO are refused with a WARN, a folder and a missing file without one; none
    // of these four is read.
    const FileCase cases[] = {
        {"Device", [](const std::string &) { return std::string("/dev/zero"); }, false, {}, "is not a regular file"},
        {"Fifo",
         [](const std::string &d) {
             // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so the
             // time bound is what catches a read that does not refuse them.
             mkfifo((d + "/fifo").c_str(), 0600);
             return d + "/fifo";
         },
         false,
         {},
         "is not a regular file"},
        {"Folder", [](const std::string &d) { return d; }, false, {}, nullptr},
        {"Missing", [](const std::string &d) { return d + "/none"; }, false, {}, nullptr},
        {"AtTheLimit",
         [](const std::string &d) { return sizedFile(d + "/full", config::kMaxFileSize - 8, "FPS = 3\n"); },
         true,
         {"A| 1\n", "FPS| 3\n"},
         nullptr},
        {"LineCutByTheLimit",
         [](const std::string &d) { return sizedFile(d + "/cut", config::kMaxFileSize - 4, "FPS = 25\n"); },
         true,
         {"A| 1\n"},
         "is larger than 1024 KiB"},
        {"PastTheLimit",
         [](const std::string &d) {
             return sizedFile(d + "/past", config::kMaxFileSize, "\n" + std::string(5000, '#') + "\nFPS = 2\n");
         },
         true,
         {"A| 1\n"},
         "is larger than 1024 KiB"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.make(dir);
        const std::string reportPath = dir + "/report";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reads twice with the same Walk and clears what the first read took, so the
        // report holds the second read's lines and both reads' WARNs, of which one is allowed.
        if (child == 0) {
            std::vector<std::string> taken;
            config::Walk walk;
            std::string said = stderrOf([&] {
                for (int i = 0; i < 2; ++i) {
                    taken.clear();
                    if (!config::readFile(&walk, path.c_str(), takeInto, &taken)) taken.push_back("(not read)");
                }
            });
            std::ofstream report(reportPath);
            // Each taken line ends in 0x1f, then 0x1e marks where all that went to standard error
            // begins.
            for (const std::string &line : taken) report << line << '\x1f';
            report << '\x1e' << said;
            report.close();
            // _exit ends the child at once, without the atexit handlers and stdio flushing that
            // exit would run; the report is closed just before, so it is complete.
            _exit(0);
        }
        int status = 0;
        // Polls up to 200 times, 50 ms apart, about 10 seconds in all.
        for (int waited = 0; waited < 200 && waitpid(child, &status, WNOHANG) == 0; ++waited) usleep(50000);
        // A child still running is killed and reaped so it leaves no zombie, and the case fails.
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << path << ": reading it did not end within 10 s";
            continue;
        }
        std::stringstream whole;
        whole << std::ifstream(reportPath).rdbuf();
        unlink(reportPath.c_str());
        const std::string report = whole.str();
        const size_t split = report.find('\x1e');
        ASSERT_NE(split, std::string::npos);
        std::vector<std::string> taken;
        std::stringstream lines(report.substr(0, split));
        for (std::string line; std::getline(lines, line, '\x1f');) taken.push_back(line);
        std::vector<std::string> expected = c.taken;
        // Only the last read's result is in the report, so a refused file adds one "(not read)".
        if (!c.read) expected.push_back("(not read)");
        EXPECT_EQ(taken, expected);
        const std::string said = report.substr(split + 1);
        EXPECT_EQ(countOf(said, "WARN "), c.warning ? 1u : 0u) << said;
        if (c.warning) EXPECT_NE(said.find(std::string("'") + path + "' " + c.warning), std::string::npos) << said;
    }
    for (const char *name : {"/fifo", "/full", "/cut", "/past"}) unlink((dir + name).c_str());
    rmdir(folder);
}

}  // namespace
