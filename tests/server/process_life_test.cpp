// The server's life: listening for one `vorna run`, its end with the program or a signal, its
// socket and its folder, the descriptors it inherits, other users refused.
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

TEST(RecorderProcess, ListeningEndsWithTheWatchedProgramAndItsConnections) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto client = server.connect();
    ASSERT_TRUE(client->hello());
    server.endWatched();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(server.alive()) << "a connection is still open";
    client->hangUp();
    const int status = waitExit(server.pid, 3000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(server.socket.c_str(), F_OK), 0) << "the socket is removed";
    server.pid = -1;
}

TEST(RecorderProcess, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir dir;
    chmod(dir.path().c_str(), 0711);
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    chmod(server.socket.c_str(), 0666);
    pid_t other = fork();
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto client = server.connect();
        client->hello();
        _exit(client->waitClosed() ? 0 : 2);
    }
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = readFile(server.log);
    EXPECT_NE(log.find("| WARN  ]: vornaRecorder(): refused a connection from pid " + std::to_string(other) +
                       " of user 65534"),
              std::string::npos)
        << log;
    EXPECT_TRUE(server.alive());
}

// SIGTERM, SIGINT and SIGHUP end the server as its program's end does: every file finished (its
// duration up to the signal), the socket removed.
TEST(RecorderProcess, LeaveSignalsFinishEveryFile) {
    struct Case {
        int signal;
        bool listening;
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal) + std::string(c.listening ? ", listening" : ", handed a connection"));
        TempDir dir;
        std::unique_ptr<Listening> listening;
        std::unique_ptr<Spawned> spawned;
        std::unique_ptr<Client> connected;
        Client *client;
        pid_t server;
        std::string log;
        if (c.listening) {
            listening = std::make_unique<Listening>(dir);
            ASSERT_TRUE(listening->readyByte);
            connected = listening->connect();
            client = connected.get();
            server = listening->pid;
            log = listening->log;
        } else {
            spawned = std::make_unique<Spawned>(dir);
            client = spawned->client.get();
            server = spawned->pid;
            log = spawned->log;
        }
        ASSERT_TRUE(client->hello());
        Pool pool(64 * 48 * 4, kSlots);
        const wire::Start start = startFor(dir / "signalled.mkv", 64, 48);
        const std::string path = client->start(start, pool);
        ASSERT_FALSE(path.empty());
        sendFrames(*client, pool, 64, 48, 6, start.startTimeNs);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t signalNs = monotonicNowNs();
        ASSERT_GT(server, 0);
        ASSERT_EQ(kill(server, c.signal), 0);
        const int status = waitExit(server, 10000);
        if (listening) listening->pid = -1;
        if (spawned) spawned->pid = -1;
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = readFile(log);
        EXPECT_NE(text.find("Vorna wrote 6 frames"), std::string::npos) << text;
        const Probe p = probe(path);
        ASSERT_TRUE(p.ok) << text;
        EXPECT_EQ(p.packetStarts.size(), 6u);
        EXPECT_NEAR(p.duration, double(signalNs - start.startTimeNs) / 1e9, 0.15) << "finished with its duration";
        if (listening) {
            EXPECT_NE(access(listening->socket.c_str(), F_OK), 0) << "the socket is removed";
        }
        EXPECT_TRUE(client->waitClosed(1000));
    }
}

// Started from a program, the server goes on in the background: out of the program's process
// group, so that Ctrl-C in the program's terminal leaves the recording to be finished, but in its
// session, whose scheduling group (autogroup) lets a program thread that wakes take the CPU at
// once from the idle-time encoder.
TEST(RecorderProcess, InTheBackgroundItLeavesTheProcessGroupAndKeepsTheSession) {
    TempDir dir;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t starter = spawnRecorder({"--connection", "3", "--detach"}, pair[1], dir / "stderr.txt");
    close(pair[1]);
    Client client(pair[0]);
    pid_t server = -1;
    ASSERT_TRUE(client.hello(&server)) << readFile(dir / "stderr.txt");
    const int status = waitExit(starter, 3000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(server, 0);
    EXPECT_NE(server, starter);
    EXPECT_EQ(getpgid(server), server) << "a process group of its own";
    EXPECT_EQ(getsid(server), getsid(0)) << "the starter's session";
    client.hangUp();
    // Not our child: once it has left it is gone, or a zombie until whoever adopted it reaps it.
    const auto running = [server] {
        const std::string stat = readFile("/proc/" + std::to_string(server) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "the server leaves with its connection";
}

// The launch chain's first process may leave before the program it started connects: the server
// stays while a process started with its VORNA_SERVER lives, and leaves after it.
TEST(RecorderProcess, ListeningLastsWhileTheLaunchChainLives) {
    struct Case {
        const char *name;
        const char *variable;  // the chain's member's VORNA_SERVER; nullptr: the server's own path
        bool stays;
    } cases[] = {{"started with the server's path", nullptr, true},
                 {"started with another server's path", "/elsewhere/server-1.sock", false},
                 {"started without it", "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Listening server(dir);
        ASSERT_TRUE(server.readyByte);
        const std::string value = c.variable ? c.variable : server.socket;
        pid_t member = fork();
        if (member == 0) {
            std::string entry = std::string("VORNA_SERVER") + "=" + value;
            char *environment[] = {*value.c_str() ? const_cast<char *>(entry.c_str()) : nullptr, nullptr};
            execle("/bin/sleep", "sleep", "30", nullptr, environment);
            _exit(127);
        }
        ASSERT_GT(member, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.endWatched();
        int status = waitExit(server.pid, 1500);
        if (c.stays) {
            EXPECT_EQ(status, -1) << "the server left while the chain lives";
            // A program of the chain connects late, and is served.
            auto client = server.connect();
            EXPECT_TRUE(client->hello());
            client->hangUp();
            kill(member, SIGKILL);
            status = waitExit(server.pid, 5000);
        }
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        server.pid = -1;
        EXPECT_NE(access(server.socket.c_str(), F_OK), 0) << "the socket is removed";
    }
}

// A socket that answers belongs to another server: a second one leaves it alone. A socket file
// left by a killed server is taken over. At its end a server removes only its own socket file.
TEST(RecorderProcess, ASocketThatAnswersIsNeverTakenOver) {
    TempDir dir;
    Listening first(dir, "shared.sock");
    ASSERT_TRUE(first.readyByte);
    {
        Listening second(dir, "shared.sock");
        EXPECT_FALSE(second.readyByte);
        const int status = waitExit(second.pid, 5000);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        second.pid = -1;
        EXPECT_NE(readFile(second.log).find("another recording server listens on " + first.socket), std::string::npos)
            << readFile(second.log);
        auto client = first.connect();
        EXPECT_TRUE(client->hello()) << "the first server still answers at its path";
    }

    // Killed: its socket file stays, answering no one, and the next server takes the name. The
    // one killed before it never removes the new one's.
    ASSERT_GT(first.pid, 0);
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
    ASSERT_EQ(access(first.socket.c_str(), F_OK), 0);
    Listening third(dir, "shared.sock");
    ASSERT_TRUE(third.readyByte);
    third.connect()->hello();

    // A server whose socket file was replaced leaves the replacement alone at its end.
    Listening fourth(dir, "fourth.sock");
    ASSERT_TRUE(fourth.readyByte);
    ASSERT_EQ(rename(third.socket.c_str(), fourth.socket.c_str()), 0);
    fourth.endWatched();
    const int status = waitExit(fourth.pid, 3000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << status;
    fourth.pid = -1;
    EXPECT_EQ(access(fourth.socket.c_str(), F_OK), 0) << "the third server's socket, moved there, is kept";
}

// The program's descriptors without close-on-exec are closed at the server's start; those it
// was handed on purpose are kept.
TEST(RecorderProcess, InheritedDescriptorsAreClosed) {
    TempDir dir;
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);
    // Out of the way of descriptor 3, which spawnRecorder hands on.
    ASSERT_EQ(dup2(leaked[1], 9), 9);
    close(leaked[1]);
    Spawned server(dir);
    close(9);
    struct pollfd p = {leaked[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the pipe's write end is still held by the server";
    char byte;
    EXPECT_EQ(read(leaked[0], &byte, 1), 0);
    close(leaked[0]);
    EXPECT_TRUE(server.client->hello()) << "its connection, descriptor 3, is kept";
}

// Where the servers listen when another user took /tmp/vorna-UID first: a folder in HOME,
// which no one else can make; every part finds it the same way.
TEST(ServerFolder, ANameTakenInTmpGivesWayToHome) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a second user";
    const std::string tmpName = "/tmp/vorna-" + std::to_string(getuid());
    struct Case {
        const char *name;
        std::function<void()> take;  // what another user left at /tmp/vorna-UID
        bool runtime, home;
        std::string folder;  // empty: refused
    } cases[] = {
        {"nothing taken", [] {}, false, true, tmpName},
        {"taken as a folder", [&] { mkdir(tmpName.c_str(), 0700), chown(tmpName.c_str(), 65534, 65534); }, false, true,
         "/tmp/home/.vorna/run"},
        {"taken as a file",
         [&] { close(open(tmpName.c_str(), O_CREAT | O_WRONLY, 0600)), chown(tmpName.c_str(), 65534, 65534); }, false,
         true, "/tmp/home/.vorna/run"},
        {"taken as a link to ours",
         [&] {
             mkdir("/tmp/ours", 0700), symlink("/tmp/ours", tmpName.c_str()), lchown(tmpName.c_str(), 65534, 65534);
         },
         false, true, "/tmp/home/.vorna/run"},
        {"taken, no HOME", [&] { mkdir(tmpName.c_str(), 0700), chown(tmpName.c_str(), 65534, 65534); }, false, false,
         ""},
        {"a runtime folder", [&] { mkdir(tmpName.c_str(), 0700), chown(tmpName.c_str(), 65534, 65534); }, true, true,
         "/tmp/runtime/vorna"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wrong = inPrivateTmp([&]() -> std::string {
            c.take();
            mkdir("/tmp/home", 0755);
            mkdir("/tmp/runtime", 0700);
            if (c.home)
                setenv("HOME", "/tmp/home", 1);
            else
                unsetenv("HOME");
            if (c.runtime)
                setenv("XDG_RUNTIME_DIR", "/tmp/runtime", 1);
            else
                unsetenv("XDG_RUNTIME_DIR");
            char folder[108], why[512];
            const bool found = wire::serverFolder(folder, sizeof folder, why, sizeof why);
            if (c.folder.empty())
                return found                    ? std::string("used ") + folder
                       : strstr(why, "no HOME") ? ""
                                                : std::string("a reason without HOME: ") + why;
            if (!found) return std::string("refused: ") + why;
            if (folder != c.folder) return std::string("chose ") + folder;
            struct stat st {};
            if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != getuid())
                return std::string(folder) + " is not a folder of ours, 0700";
            // What another user left there is left alone.
            if (c.folder != tmpName && lstat(tmpName.c_str(), &st) == 0 && st.st_uid != 65534)
                return "the taken name was changed";
            return "";
        });
        EXPECT_EQ(wrong, "");
    }

    // The server `vorna run` starts listens there, and answers.
    const std::string wrong = inPrivateTmp([&]() -> std::string {
        mkdir(tmpName.c_str(), 0700);
        chown(tmpName.c_str(), 65534, 65534);
        mkdir("/tmp/home", 0755);
        setenv("HOME", "/tmp/home", 1);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("VORNA_SERVER");
        pid_t run = fork();
        if (run == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(VORNA_LAUNCHER, "vorna", "run", "--", "/bin/sleep", "5", nullptr);
            _exit(127);
        }
        const std::string socket = "/tmp/home/.vorna/run/server-" + std::to_string(run) + ".sock";
        std::string answer = "no socket at " + socket;
        for (int tries = 0; tries < 100 && !answer.empty(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            memcpy(address.sun_path, socket.c_str(), socket.size());
            if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
                Client client(fd);
                auto command = wire::make<wire::Command>();
                command.verb = uint32_t(wire::Verb::List);
                client.send(command);
                wire::Answer last;
                answer = client.receiveAs(&last) && last.last ? "" : "the server at " + socket + " did not answer";
            } else {
                close(fd);
            }
        }
        if (run <= 0) return "no fork";
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        return answer;
    });
    EXPECT_EQ(wrong, "");
}

// A process of the launch chain that lingers (a launcher's helper) keeps an idle server no longer
// than the grace: a program that comes within it is served as long as it is connected, and the
// grace counts from its end.
TEST(RecorderProcess, AnIdleServerLeavesAfterTheGraceThoughTheChainLingers) {
    TempDir dir;
    setenv("VORNA_SERVER_IDLE_SECONDS", "2", 1);
    Listening server(dir);
    unsetenv("VORNA_SERVER_IDLE_SECONDS");
    ASSERT_TRUE(server.readyByte);
    pid_t helper = fork();
    if (helper == 0) {
        const std::string entry = "VORNA_SERVER=" + server.socket;
        char *environment[] = {const_cast<char *>(entry.c_str()), nullptr};
        execle("/bin/sleep", "sleep", "60", nullptr, environment);
        _exit(127);
    }
    ASSERT_GT(helper, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.endWatched();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto client = server.connect();
    ASSERT_TRUE(client->hello());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(server.alive()) << "the server left a program that is connected";
    client->hangUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.alive()) << "the server left before the grace";
    const int status = waitExit(server.pid, 15000);
    EXPECT_EQ(kill(helper, 0), 0) << "the helper lingers still";
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    ASSERT_NE(status, -1) << "the idle server stays while the helper lingers";
    server.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(server.socket.c_str(), F_OK), 0) << "the socket is removed";
    const std::string log = readFile(server.log);
    EXPECT_NE(log.find("| INFO  ]: vornaRecorder(): no program to serve for 2 s; leaving"), std::string::npos) << log;
}

TEST(RecorderProcess, AGraceThatIsNoNumberIsSaidAndTheDefaultKept) {
    for (const char *value : {"soon", "-1", "1e9"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        setenv("VORNA_SERVER_IDLE_SECONDS", value, 1);
        Listening server(dir);
        unsetenv("VORNA_SERVER_IDLE_SECONDS");
        ASSERT_TRUE(server.readyByte);
        server.endWatched();
        // Nothing else of its chain lives: it leaves at once, as without the variable.
        const int status = waitExit(server.pid, 10000);
        ASSERT_NE(status, -1);
        server.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = readFile(server.log);
        EXPECT_EQ(countLines(log, std::string("| WARN  ]: vornaRecorder(): VORNA_SERVER_IDLE_SECONDS=") + value +
                                      " is not a number of seconds; 30 is used"),
                  1u)
            << log;
    }
}

}  // namespace
}  // namespace server
