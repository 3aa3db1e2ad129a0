// The configuration files as the core, the extra keys and `vorna config` walk them: which files
// in which order, which lines give a key and a value, and the program's name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config_files.h"

namespace {

struct NameCase {
    const char *invoked;
    const char *name;
};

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

std::vector<std::string> filesWalked(const char *program) {
    std::vector<std::string> files;
    config::Walk walk;
    config::walkFiles(
        &walk, program,
        [](void *context, config::FileKind kind, const char *path) {
            static const char *const kinds[] = {"system", "user", "program", "profile"};
            static_cast<std::vector<std::string> *>(context)->push_back(std::string(kinds[int(kind)]) + " " + path);
        },
        &files);
    return files;
}

struct WalkCase {
    const char *label;
    const char *home;     // null: unset
    const char *profile;  // VORNA; null: unset
    const char *program;
    std::vector<std::string> files;
};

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
    };
    const char *savedHome = getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.label);
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        c.profile ? setenv("VORNA", c.profile, 1) : unsetenv("VORNA");
        EXPECT_EQ(filesWalked(c.program), c.files);
    }
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
    unsetenv("VORNA");
}

struct LinesCase {
    const char *label;
    std::string text;
    std::vector<std::string> taken;  // key|value
};

TEST(ConfigFiles, LinesThatGiveASetting) {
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
        {"LongLineInPieces",
         "K = " + std::string(config::kLineSize, 'v') + "\nL = x = 1\n",
         {"K| " + std::string(config::kLineSize - 5, 'v'), "L| x = 1\n"}},
    };
    char pattern[] = "/tmp/vorna-config-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const LinesCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(pattern) << c.text;
        std::vector<std::string> taken;
        config::Walk walk;
        EXPECT_TRUE(config::readFile(
            &walk, pattern,
            [](void *context, const char *key, const char *value) {
                static_cast<std::vector<std::string> *>(context)->push_back(std::string(key) + "|" + value);
            },
            &taken));
        EXPECT_EQ(taken, c.taken);
    }
    unlink(pattern);
    config::Walk walk;
    EXPECT_FALSE(config::readFile(
        &walk, "/nonexistent/vorna/conf", [](void *, const char *, const char *) {}, nullptr));
}

}  // namespace
