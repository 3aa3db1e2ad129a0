// Whether the server can start here (the loader's listing of a program's libraries), and the one
// line said when the server of `vorna run` cannot be reached.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server_reach.h"

namespace {

struct ListingCase {
    const char *listing;
    const char *lacked;  // null: none
};

TEST(ServerReach, LackedLibraryFromTheListing) {
    // When several libraries are "not found", the first one in the listing is the one reported. A
    // last line without its newline, or indented with spaces, is still read. A "not found" line
    // with an empty name, a statically linked program and an empty listing all report nothing.
    const ListingCase cases[] = {
        {"\tlinux-vdso.so.1 (0x00007ffd)\n\tlibXi.so.6 => not found\n\tlibc.so.6 => /lib/libc.so.6 (0x1)\n",
         "libXi.so.6"},
        {"\tlibavcodec.so.59 => not found\n\tlibXi.so.6 => not found\n", "libavcodec.so.59"},
        {"\tlibc.so.6 => /lib/libc.so.6 (0x1)\n  libpulse.so.0 => not found", "libpulse.so.0"},
        {"\tlibc.so.6 => /lib/libc.so.6 (0x1)\n\t/lib64/ld-linux-x86-64.so.2 (0x2)\n", nullptr},
        {"\tstatically linked\n", nullptr},
        {"\t => not found\n", nullptr},
        {"", nullptr},
    };
    for (const ListingCase &c : cases) {
        // Starts empty, and is only compared when the case expects a lacked library.
        char lacked[64] = "";
        EXPECT_EQ(wire::lackedLibrary(c.listing, lacked, sizeof lacked), c.lacked != nullptr) << c.listing;
        if (c.lacked) {
            EXPECT_STREQ(lacked, c.lacked) << c.listing;
        }
    }
}

// Copies this process's environment without LD_LIBRARY_PATH, adds an optional extra entry, and
// returns an environ-style array. kept is static, so the returned pointers stay valid after the
// return. Each call clears it, which invalidates the array from the previous call, so only one
// result may be in use at a time.
std::vector<char *> environmentWith(const char *extra) {
    static std::vector<std::string> kept;
    kept.clear();
    // The 16 is the length of "LD_LIBRARY_PATH=", so only that variable is dropped, whatever its
    // value.
    for (char **entry = environ; *entry; ++entry)
        if (strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) kept.push_back(*entry);
    if (extra) kept.push_back(extra);
    std::vector<char *> out;
    for (std::string &entry : kept) out.push_back(&entry[0]);
    // The array must end in a null pointer, as environ does.
    out.push_back(nullptr);
    return out;
}

// The first two cases differ only in whether LD_LIBRARY_PATH points at REACH_NEEDED_DIR. The
// expected why in the second case names libreach_needed.so as the library lacked when it does not.
// A program path that does not exist fails with its own reason.
TEST(ServerReach, ServerRunsWhereItsLibrariesLoad) {
    struct Case {
        const char *program;
        const char *environment;  // added to this process's, less LD_LIBRARY_PATH
        bool runs;
        const char *why;
    } const cases[] = {
        {REACH_NEEDS, "LD_LIBRARY_PATH=" REACH_NEEDED_DIR, true, ""},
        {REACH_NEEDS, nullptr, false, "reach_needs lacks libreach_needed.so"},
        {"/nowhere/vorna-recorder", nullptr, false, "/nowhere/vorna-recorder is not there"},
    };
    for (const Case &c : cases) {
        std::vector<char *> environment = environmentWith(c.environment);
        char why[256] = "";
        // why is compared in every case, so it must stay empty when the program runs.
        EXPECT_EQ(wire::serverRunsHere(c.program, environment.data(), why, sizeof why), c.runs) << c.program;
        EXPECT_STREQ(why, c.why) << c.program;
    }
}

TEST(ServerReach, UnreachableSaysWhyAndWhatToDo) {
    // The socket path is only formatted into the line, never opened.
    const char *socket = "/run/user/1000/vorna/server-42.sock";
    struct Case {
        int error;
        const char *cannotRun;
        const char *line;
    } const cases[] = {
        {ENOENT, "vorna-recorder lacks libXi.so.6",
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (No such file or directory) "
         "and none can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded; the server runs outside: "
         "share /run/user/1000/vorna into this sandbox, e.g. bwrap --bind /run/user/1000/vorna /run/user/1000/vorna\n"},
        {ENOENT, nullptr,
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (No such file or directory), so "
         "`vorna status`, `vorna toggle` and `vorna save` don't see this program; F8 still records, through a server "
         "of the program's own; for them to see it, share /run/user/1000/vorna into this sandbox, e.g. bwrap --bind "
         "/run/user/1000/vorna /run/user/1000/vorna\n"},
        {ECONNREFUSED, "vorna-recorder lacks libXi.so.6",
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (Connection refused) and none "
         "can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded; start the program through `vorna "
         "run` anew\n"},
        {ECONNREFUSED, nullptr,
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (Connection refused); `vorna "
         "status`, `vorna toggle` and `vorna save` see this program once a server answers there or its first "
         "recording starts one, and F8 records all the same\n"},
    };
    for (const Case &c : cases) {
        char line[1024];
        // With false for the last argument, ENOENT gets the advice to share /run/user/1000/vorna,
        // the socket's folder, into the sandbox. ECONNREFUSED instead gets the advice to run
        // again, or notes that F8 still records. A cannotRun reason adds "so nothing is recorded".
        wire::unreachableLine(line, sizeof line, socket, c.error, c.cannotRun, false);
        EXPECT_STREQ(line, c.line);
    }
}

// The socket's folder is there but the socket is not: the server has ended (an idle one after its
// grace), not a sandbox that hides the folder.
TEST(ServerReach, AServerThatEndedIsNoSandbox) {
    const char *socket = "/run/user/1000/vorna/server-42.sock";
    struct Case {
        const char *cannotRun;
        const char *line;
    } const cases[] = {
        {nullptr,
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (No such file or directory); "
         "`vorna status`, `vorna toggle` and `vorna save` see this program once a server answers there or its first "
         "recording starts one, and F8 records all the same\n"},
        {"vorna-recorder lacks libXi.so.6",
         "couldn't reach the recording server at /run/user/1000/vorna/server-42.sock (No such file or directory) and "
         "none can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded; start the program through "
         "`vorna run` anew\n"},
    };
    for (const Case &c : cases) {
        char line[1024];
        // With true for the last argument, ENOENT yields the same endings that ECONNREFUSED yields
        // in the previous test, and no advice to share the folder.
        wire::unreachableLine(line, sizeof line, socket, ENOENT, c.cannotRun, true);
        EXPECT_STREQ(line, c.line);
    }
}

TEST(ServerReach, TheSocketsFolderIsLookedFor) {
    char folder[] = "/tmp/vorna-reach-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so folder holds the real name used below.
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The socket itself is never created; only its folder must exist for this to be true.
    EXPECT_TRUE(wire::socketFolderThere((std::string(folder) + "/server-42.sock").c_str()));
    // After the folder is removed, the same path must read as absent.
    rmdir(folder);
    EXPECT_FALSE(wire::socketFolderThere((std::string(folder) + "/server-42.sock").c_str()));
}

TEST(ServerReach, NoServerNamesTheFolderOfTheServerOutside) {
    // Expected fallback folder when XDG_RUNTIME_DIR is unset or not an absolute path, as the
    // "relative" case shows.
    const std::string tmp = "/tmp/vorna-" + std::to_string(getuid());
    struct Case {
        const char *runtime;  // null: unset
        std::string folder;
    } const cases[] = {{"/run/user/1000", "/run/user/1000/vorna"}, {nullptr, tmp}, {"relative", tmp}};
    // Copied into before because setenv and unsetenv may invalidate the pointer getenv returned.
    const char *saved = getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";
    for (const Case &c : cases) {
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        char line[1024];
        wire::noServerLine(line, sizeof line, "vorna-recorder lacks libXi.so.6");
        EXPECT_EQ(std::string(line),
                  "no recording server can run here (vorna-recorder lacks libXi.so.6), so nothing is recorded; start "
                  "the program through `vorna run` outside this sandbox and share " +
                      c.folder + " into the sandbox, e.g. bwrap --bind " + c.folder + " " + c.folder + "\n");
    }
    // Puts back the variable as it was, or unsets it, so the cases do not leak into other tests.
    if (saved)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
