// The program's process tree: whose playback streams are the program's (on real processes),
// and which sound devices it plays to past the sound server (on a made-up /proc tree).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media_check.h"
#include "sound/process_tree.h"

using namespace test_support;

namespace server {
namespace {

// A child and a grandchild are forked so that the walk is tested across more than one parent; both
// only wait in pause() until this test kills them.
TEST(ProcessTree, DescendantsByTheirParents) {
    const pid_t self = getpid();
    int ready[2];
    // The pipe's read end blocks the test until the grandchild writes a byte, so the grandchild
    // exists before /proc is read and descendsFrom is asked about it.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A grandchild, so that the walk goes up more than one parent.
        if (fork() == 0) {
            close(ready[0]);
            char c = 0;
            (void)!write(ready[1], &c, 1);
            pause();
        }
        pause();
    }
    // The test closes its own write end; the grandchild's single byte is what lets the read return
    // 1.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The grandchild's pid is not known here; its parent's children are found through /proc.
    char path[64];
    // This /proc file lists the child's children by pid, separated by spaces, and only the first
    // is read. If the file cannot be opened or holds no number, grandchild stays 0 and its checks
    // are skipped.
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", child, child);
    FILE *file = fopen(path, "re");
    int grandchild = 0;
    if (file) {
        if (fscanf(file, "%d", &grandchild) != 1) grandchild = 0;
        fclose(file);
    }

    // A process counts as descending from itself.
    EXPECT_TRUE(descendsFrom(self, self));
    EXPECT_TRUE(descendsFrom(child, self));
    if (grandchild > 0) {
        EXPECT_TRUE(descendsFrom(grandchild, self));
        EXPECT_TRUE(descendsFrom(grandchild, child));
    }
    // The relation runs only downward: neither the test's own parent nor the test process seen
    // from its child is a descendant. Pids 0 and 1 are not descendants either.
    EXPECT_FALSE(descendsFrom(getppid(), self));
    EXPECT_FALSE(descendsFrom(self, child));
    EXPECT_FALSE(descendsFrom(0, self));
    EXPECT_FALSE(descendsFrom(1, self));

    // Only the child is this process's own to reap with waitpid; the grandchild is ended by pid
    // alone.
    if (grandchild > 0) kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Per this table, ALSA names need card digits, device digits and a final p; OSS dsp and audio take
// optional digits only; capture, control, timer and mixer nodes, paths outside /dev, sockets and
// empty strings are all refused.
TEST(ProcessTree, PlaybackDevicesByName) {
    const struct {
        const char *path;
        bool plays;
    } cases[] = {
        {"/dev/snd/pcmC0D0p", true},
        {"/dev/snd/pcmC12D7p", true},
        {"/dev/dsp", true},
        {"/dev/dsp1", true},
        {"/dev/audio", true},
        {"/dev/audio2", true},
        {"/dev/snd/pcmC0D0c", false},  // capture
        {"/dev/snd/controlC0", false},
        {"/dev/snd/timer", false},
        {"/dev/mixer", false},
        {"/dev/snd/pcmCD0p", false},
        {"/dev/snd/pcmC0D0", false},
        {"/dev/snd/pcmC0D0px", false},
        {"/dev/snd/pcmC0p", false},
        {"/tmp/dev/snd/pcmC0D0p", false},
        {"/dev/dspx", false},
        {"/dev/dsp1x", false},
        {"socket:[4711]", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isPlaybackDevice(c.path), c.plays) << c.path;
}

// A /proc tree of a few processes: each with its stat line and its descriptors' links.
struct FakeProcess {
    int pid;
    int parent;
    const char *name;
    std::vector<const char *> fds;
};

// Writes, under dir, one <pid> directory per process with a stat file and an fd directory of
// symbolic links. The links point at device names that need not exist.
void makeProc(const test_support::TempDir &dir, const std::vector<FakeProcess> &processes) {
    for (const FakeProcess &p : processes) {
        const std::string base = dir / std::to_string(p.pid);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/fd").c_str(), 0755), 0);
        FILE *stat = fopen((base + "/stat").c_str(), "we");
        ASSERT_NE(stat, nullptr);
        // With the name "snd (x) )" the line reads "102 (snd (x) )) S 101 102 ...", so the parent
        // field 101 appears only after the last ')'.
        fprintf(stat, "%d (%s) S %d %d 0 0 -1 4194560 0\n", p.pid, p.name, p.parent, p.pid);
        fclose(stat);
        // Each descriptor's number is its index in fds.
        for (size_t fd = 0; fd < p.fds.size(); ++fd)
            ASSERT_EQ(symlink(p.fds[fd], (base + "/fd/" + std::to_string(fd)).c_str()), 0);
    }
}

// Searches from pid 100 downward: a device held by pid 100 or its descendants is found, while one
// held by its parent or by an unrelated process is not.
TEST(ProcessTree, PlaybackDeviceHeldByTheProgramsTree) {
    const struct {
        const char *what;
        std::vector<FakeProcess> processes;
        int pid;  // who holds the device found, 0 for none
        const char *name;
        const char *device;
    } cases[] = {
        {"the program itself",
         {{100, 1, "game", {"/dev/null", "pipe:[7]", "/dev/snd/pcmC0D0p"}}},
         100,
         "game",
         "/dev/snd/pcmC0D0p"},
        {"a grandchild, whose name holds spaces and parentheses",
         {{100, 1, "game", {"/dev/null"}},
          {101, 100, "launcher", {"socket:[9]"}},
          {102, 101, "snd (x) )", {"/dev/snd/controlC1", "/dev/snd/pcmC1D3p"}}},
         102,
         "snd (x) )",
         "/dev/snd/pcmC1D3p"},
        {"OSS", {{100, 1, "old game", {"/dev/dsp"}}}, 100, "old game", "/dev/dsp"},
        {"capture, control, timer and mixer devices",
         {{100, 1, "game", {"/dev/snd/pcmC0D0c", "/dev/snd/controlC0", "/dev/snd/timer", "/dev/mixer"}}},
         0,
         "",
         ""},
        {"another program's device",
         {{100, 1, "game", {}}, {101, 100, "helper", {}}, {200, 1, "player", {"/dev/snd/pcmC0D0p"}}},
         0,
         "",
         ""},
        {"the program's parent's device", {{50, 1, "vorna", {"/dev/dsp"}}, {100, 50, "game", {}}}, 0, "", ""},
        {"no such program", {{200, 1, "player", {"/dev/snd/pcmC0D0p"}}}, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir proc;
        makeProc(proc, c.processes);
        HeldDevice held;
        // The third argument roots the search in the made-up tree in place of /proc.
        const bool found = findPlaybackDevice(100, &held, proc.path().c_str());
        EXPECT_EQ(found, c.pid != 0);
        if (!found) continue;
        EXPECT_EQ(held.pid, c.pid);
        EXPECT_EQ(held.name, c.name);
        EXPECT_EQ(held.device, c.device);
    }
}

}  // namespace
}  // namespace server
