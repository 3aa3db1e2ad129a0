// The real vorna-recorder played by a client made of raw protocol records: the client, the frame
// pool, servers spawned and listening, shared by the process tests of the recorder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "recording_support.h"
#include "server_folder.h"
#include "wire.h"

namespace server::process {

using namespace server::test;

constexpr int kColourTolerance = 24;
constexpr uint32_t kSlots = 3;

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline size_t countLines(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits up to `ms` for `pid` to exit; its wait status, or -1 when it is still running.
inline int waitExit(pid_t pid, int ms) {
    // waitpid(-1) would take any child, and kill(-1) reach every process.
    if (pid <= 0) return 0;
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// vorna-recorder with the given arguments; `inherit` becomes descriptor 3, stderr goes to `log`.
inline pid_t spawnRecorder(const std::vector<std::string> &arguments, int inherit, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err, 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (inherit >= 0) dup2(inherit, 3);
        std::vector<char *> argv{const_cast<char *>(VORNA_RECORDER)};
        for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VORNA_RECORDER, argv.data());
        _exit(127);
    }
    return pid;
}

// The frame pool as a client makes it: a memfd sealed against shrinking, mapped for writing.
struct Pool {
    Pool(uint64_t slotBytes, uint32_t slots, bool seal = true, uint64_t bytes = 0) : slotBytes(slotBytes) {
        size = bytes ? bytes : slotBytes * slots;
        fd = memfd_create("vorna-test-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ftruncate(fd, off_t(size));
        if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        base = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~Pool() {
        munmap(base, size);
        close(fd);
    }
    uint8_t *slot(uint32_t i) { return base + i * slotBytes; }

    uint64_t slotBytes, size;
    int fd;
    uint8_t *base;
};

// One connection, spoken in raw records.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { hangUp(); }

    void hangUp() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void sendBytes(const void *data, size_t size, int passFd = -1) {
        struct iovec io = {const_cast<void *>(data), size};
        struct msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passFd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            struct cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
        }
        ASSERT_EQ(sendmsg(fd_, &message, MSG_NOSIGNAL), ssize_t(size));
    }
    template <typename Record>
    void send(const Record &record, int passFd = -1) {
        sendBytes(&record, sizeof record, passFd);
    }

    // The next packet within `ms`; empty on timeout, "closed" once the server hung up.
    std::string receive(int ms = 5000) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        char buffer[wire::kMaxRecord];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return "closed";
        return std::string(buffer, size_t(n));
    }
    template <typename Record>
    bool receiveAs(Record *out, int ms = 5000) {
        for (;;) {
            std::string packet = receive(ms);
            if (packet.empty() || packet == "closed") return false;
            if (wire::classify(packet.data(), packet.size()) == wire::typeOf<wire::SlotFree>() &&
                wire::typeOf<Record>() != wire::Type::SlotFree) {
                wire::SlotFree free;
                memcpy(&free, packet.data(), sizeof free);
                freed.push_back(free.slot);
                continue;
            }
            if (wire::classify(packet.data(), packet.size()) != wire::typeOf<Record>()) return false;
            memcpy(out, packet.data(), sizeof *out);
            return true;
        }
    }
    // Reads until the server closes the connection; false when it did not within `ms`.
    bool waitClosed(int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string packet = receive(100);
            if (packet == "closed") return true;
            if (wire::classify(packet.data(), packet.size()) == wire::Type::Ended)
                ended = std::string(packet.data() + offsetof(wire::Ended, text));
        }
        return false;
    }

    bool hello(pid_t *serverPid = nullptr) {
        auto hello = wire::make<wire::Hello>();
        hello.pid = uint32_t(getpid());
        hello.pointerBits = 64;
        wire::copyText(hello.program, sizeof hello.program, "testgl");
        send(hello);
        wire::Welcome welcome;
        if (!receiveAs(&welcome)) return false;
        if (serverPid) *serverPid = pid_t(welcome.serverPid);
        return true;
    }

    // Start with `pool`; the file's path, or empty (and the server's text in *refusal).
    std::string start(wire::Start start, const Pool &pool, std::string *refusal = nullptr) {
        send(start, pool.fd);
        wire::Started started;
        if (!receiveAs(&started)) return {};
        if (!started.ok && refusal) *refusal = started.text;
        return started.ok ? started.text : "";
    }

    void frame(uint32_t slot, int64_t captureNs, wire::PixelFormat format, wire::Orientation orientation,
               uint32_t stride, uint64_t dropped = 0, wire::ColorSpace space = wire::ColorSpace::Srgb) {
        auto f = wire::make<wire::Frame>();
        f.slot = slot;
        f.format = uint32_t(format);
        f.colorSpace = uint32_t(space);
        f.orientation = uint32_t(orientation);
        f.stride = stride;
        f.captureTimeNs = captureNs;
        f.droppedSoFar = dropped;
        send(f);
    }

    // Waits until the server gives `slot` back.
    bool waitFreed(uint32_t slot) {
        for (;;) {
            for (auto it = freed.begin(); it != freed.end(); ++it)
                if (*it == slot) {
                    freed.erase(it);
                    return true;
                }
            wire::SlotFree free;
            if (!receiveAs(&free)) return false;
            freed.push_back(free.slot);
        }
    }

    void stop(int64_t stopNs, uint64_t dropped = 0) {
        auto s = wire::make<wire::Stop>();
        s.stopTimeNs = stopNs;
        s.droppedSoFar = dropped;
        send(s);
    }

    int fd() const { return fd_; }
    std::vector<uint32_t> freed;
    std::string ended;

private:
    int fd_;
};

inline wire::Start startFor(const std::string &path, uint32_t width, uint32_t height) {
    auto s = wire::make<wire::Start>();
    s.width = s.outWidth = width;
    s.height = s.outHeight = height;
    s.fps = 30;
    s.startTimeNs = monotonicNowNs();
    s.slotBytes = uint64_t(width) * height * 4;
    s.slotCount = kSlots;
    s.verbosity = 4;
    s.quality = uint32_t(wire::Quality::Medium);
    s.keyframeInterval = 1;
    wire::copyText(s.output, sizeof s.output, ("file://" + path).c_str());
    return s;
}

inline void expectQuadrants(const std::string &path, int width, int height, int index) {
    std::vector<uint8_t> rgb = decodeFrame(path, index, width, height);
    ASSERT_FALSE(rgb.empty()) << path << " #" << index;
    struct Spot {
        int x, y;
        Rgb colour;
    } spots[] = {{width / 4, height / 4, {255, 0, 0}},
                 {3 * width / 4, height / 4, {0, 255, 0}},
                 {width / 4, 3 * height / 4, {0, 0, 255}},
                 {3 * width / 4, 3 * height / 4, {255, 255, 255}}};
    for (const Spot &s : spots)
        EXPECT_LE(colourDistance(pixelAt(rgb, width, s.x, s.y), s.colour), kColourTolerance)
            << path << " #" << index << " at " << s.x << "," << s.y;
}

// One server on a socketpair, as a client that spawns its own starts it.
struct Spawned {
    explicit Spawned(const TempDir &dir) : log(dir / "stderr.txt") {
        int pair[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        pid = spawnRecorder({"--connection", "3"}, pair[1], log);
        close(pair[1]);
        client = std::make_unique<Client>(pair[0]);
    }
    ~Spawned() {
        client.reset();
        if (pid > 0 && wait(10000) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Its wait status once it exits within `ms`; -1 while it runs.
    int wait(int ms) {
        int status = waitExit(pid, ms);
        if (status != -1) pid = -1;
        return status;
    }
    std::string log;
    pid_t pid;
    std::unique_ptr<Client> client;
};

struct Shot {
    wire::PixelFormat format;
    wire::Orientation orientation;
};

// Frames of every pixel and row order, one slot after another.
inline std::vector<int64_t> sendFrames(Client &client, Pool &pool, uint32_t width, uint32_t height, int count,
                                       int64_t startNs) {
    const Shot shots[] = {{wire::PixelFormat::Bgra8, wire::Orientation::BottomUp},
                          {wire::PixelFormat::Rgba8, wire::Orientation::BottomUp},
                          {wire::PixelFormat::Bgra8, wire::Orientation::TopDown},
                          {wire::PixelFormat::Rgba8, wire::Orientation::TopDown}};
    std::vector<int64_t> times;
    std::vector<bool> held(kSlots, false);
    for (int i = 0; i < count; ++i) {
        const uint32_t slot = uint32_t(i) % kSlots;
        if (held[slot]) {
            EXPECT_TRUE(client.waitFreed(slot)) << "slot " << slot;
        }
        const Shot &shot = shots[i % 4];
        paintPixels(pool.slot(slot), width * 4, width, height, quadrants(width, height), shot.format, shot.orientation);
        times.push_back(std::max<int64_t>(monotonicNowNs(), startNs + i * int64_t{33000000}));
        while (monotonicNowNs() < times.back()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.frame(slot, times.back(), shot.format, shot.orientation, width * 4, 2);
        held[slot] = true;
    }
    return times;
}

// A server listening for the programs of one `vorna run`, watching one of them.
struct Listening {
    explicit Listening(const TempDir &dir, const std::string &name = "server.sock")
        : socket(dir / name), log(dir / "stderr.txt") {
        watched = fork();
        if (watched == 0) {
            pause();
            _exit(0);
        }
        int ready[2];
        pipe2(ready, O_CLOEXEC);
        pid = spawnRecorder({"--listen", socket, "--watch", std::to_string(watched), "--ready-fd", "3"}, ready[1], log);
        close(ready[1]);
        char byte = 0;
        struct pollfd p = {ready[0], POLLIN, 0};
        readyByte = poll(&p, 1, 10000) > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~Listening() {
        endWatched();
        if (pid > 0 && waitExit(pid, 10000) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void endWatched() {
        if (watched > 0) {
            kill(watched, SIGKILL);
            waitpid(watched, nullptr, 0);
        }
        watched = -1;
    }
    std::unique_ptr<Client> connect() const {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, socket.c_str(), socket.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        return std::make_unique<Client>(fd);
    }
    bool alive() const { return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    std::string socket, log;
    pid_t watched = -1, pid = -1;
    bool readyByte = false;
};

// In a mount namespace of its own with an empty /tmp, so that taking /tmp/vorna-UID from
// another user touches nothing outside: `check` runs there in a child, and says what is wrong.
inline std::string inPrivateTmp(const std::function<std::string()> &check) {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // A build tree that lies under /tmp (a CI checkout, say) stays where it is: its folder is
        // held open before the empty /tmp covers it, and bound back at the same path. Opened in
        // the new namespace: a bind takes its source only from the caller's own mounts.
        const std::string launcher = VORNA_LAUNCHER;
        const std::string tree =
            launcher.rfind("/tmp/", 0) == 0 ? launcher.substr(0, launcher.find('/', 5)) : std::string();
        int treeFd = -1;
        std::string wrong;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (!tree.empty() && (treeFd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) ||
            mount("vorna-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
            (treeFd >= 0 &&
             (mkdir(tree.c_str(), 0755) != 0 || mount(("/proc/self/fd/" + std::to_string(treeFd)).c_str(), tree.c_str(),
                                                      nullptr, MS_BIND | MS_REC, nullptr) != 0)))
            wrong = std::string("no mount namespace: ") + strerror(errno);
        else
            wrong = check();
        if (write(report[1], wrong.data(), wrong.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    return said;
}

}  // namespace server::process
