// The real vorna-recorder, played by a client made of raw protocol records: recordings judged by
// ffprobe and ffmpeg, and every kind of broken message met with one ERROR line and no crash.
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

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "recording_support.h"
#include "server_folder.h"
#include "wire.h"

namespace server {
namespace {

using namespace test;

// Largest colourDistance allowed between a decoded sample and the colour painted there; the
// recordings are compared after an encode and decode, so small differences must pass.
constexpr int kColourTolerance = 24;
// Every test pool has three slots; startFor declares this count and sendFrames cycles through it,
// so a fourth frame has to wait until the server gives slot 0 back.
constexpr uint32_t kSlots = 3;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string. The logs read
// with it only grow, so a test can take their earlier length and look at what came after it.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts how often `needle` occurs in `text`, not how many lines there are; the tests pass markers
// such as "| ERROR ]:" that appear once per log line, so the count equals the number of such
// lines.
size_t countLines(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Each search starts one byte past the last match, so overlapping matches are counted too;
    // with no match at all the loop never runs and the result is 0.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits up to `ms` for `pid` to exit; its wait status, or -1 when it is still running.
int waitExit(pid_t pid, int ms) {
    // waitpid(-1) would take any child, and kill(-1) reach every process.
    if (pid <= 0) return 0;
    // Checks every 10 ms: a limit of 10000 ms makes 1001 checks, so the whole wait can run
    // somewhat past `ms` because of the sleeps.
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs; once it returns the pid, the
        // child is reaped and may not be waited for again, which is why callers then set their pid
        // to -1.
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is left unreaped here, so a later call can still collect its status.
    return -1;
}

// vorna-recorder with the given arguments; `inherit` becomes descriptor 3, stderr goes to `log`.
pid_t spawnRecorder(const std::vector<std::string> &arguments, int inherit, const std::string &log) {
    // The child sets up its descriptors and then replaces itself with the recorder; the parent
    // only gets the pid back.
    pid_t pid = fork();
    if (pid == 0) {
        // The log is opened for appending, so every line the server writes to stderr goes after
        // what is there already and a test's earlier copy of the log stays a prefix of it.
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err, 2);
        // Standard input and output go to /dev/null, so the log holds only what the server writes
        // to stderr.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // dup2 gives the new descriptor no close-on-exec flag, so an end made with SOCK_CLOEXEC or
        // O_CLOEXEC survives execv as descriptor 3, the number the arguments name with
        // "--connection 3" or "--ready-fd 3".
        if (inherit >= 0) dup2(inherit, 3);
        // argv[0] is the same compile-time path that execv runs.
        std::vector<char *> argv{const_cast<char *>(VORNA_RECORDER)};
        for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VORNA_RECORDER, argv.data());
        // Reached only when execv fails; _exit keeps the child from going on into the test's own
        // code, and the parent then sees exit status 127.
        _exit(127);
    }
    // The parent gets the pid, or -1 when fork failed; Spawned's destructor acts only on a pid
    // above 0.
    return pid;
}

// The frame pool as a client makes it: a memfd sealed against shrinking, mapped for writing.
struct Pool {
    // With `bytes` set, the pool's size is that number instead of slotBytes × slots, which makes a
    // pool smaller than its declared slots: 12288 × 2 = 24576 bytes against 3 × 12288 = 36864.
    Pool(uint64_t slotBytes, uint32_t slots, bool seal = true, uint64_t bytes = 0) : slotBytes(slotBytes) {
        size = bytes ? bytes : slotBytes * slots;
        // MFD_ALLOW_SEALING is needed before any F_ADD_SEALS will work; MFD_CLOEXEC keeps a
        // spawned server from inheriting the pool, so it gets it only through the descriptor sent
        // with Start.
        fd = memfd_create("vorna-test-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        // The size is set before sealing, because the grow and shrink seals forbid any later
        // change of size.
        ftruncate(fd, off_t(size));
        // With `seal` false the pool stays resizable, which is what the test of an unsealed pool
        // needs the server to refuse.
        if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        // MAP_SHARED makes the pixels painted here visible in the server's own mapping of the same
        // memfd.
        base = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~Pool() {
        munmap(base, size);
        close(fd);
    }
    // Slot i begins i × slotBytes bytes into the mapping; there is no bounds check, so i must be
    // below the pool's slot count.
    uint8_t *slot(uint32_t i) { return base + i * slotBytes; }

    uint64_t slotBytes, size;
    int fd;
    uint8_t *base;
};

// One connection, spoken in raw records.
class Client {
public:
    // The Client owns `fd` from here on and closes it when it is destroyed.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { hangUp(); }

    // Closing the socket is how the server learns that the program went away; setting fd_ to -1
    // makes a second call, and the destructor after it, do nothing.
    void hangUp() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Every call is one sendmsg on a SOCK_SEQPACKET socket, so the bytes reach the server as
    // exactly one record; `passFd` travels with that record as SCM_RIGHTS data.
    void sendBytes(const void *data, size_t size, int passFd = -1) {
        struct iovec io = {const_cast<void *>(data), size};
        struct msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        // The control buffer has room for one descriptor and is aligned for cmsghdr, as the CMSG
        // macros need.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Without a descriptor msg_control stays null, so the record carries no ancillary data at
        // all.
        if (passFd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            struct cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
        }
        // MSG_NOSIGNAL turns a write to a server that has already hung up into an error instead of
        // SIGPIPE, which would kill the test process; the ASSERT ends only this function, not the
        // test.
        ASSERT_EQ(sendmsg(fd_, &message, MSG_NOSIGNAL), ssize_t(size));
    }
    // The record's bytes are sent as they are in memory, so the packet is exactly sizeof(Record)
    // bytes long.
    template <typename Record>
    void send(const Record &record, int passFd = -1) {
        sendBytes(&record, sizeof record, passFd);
    }

    // The next packet within `ms`; empty on timeout, "closed" once the server hung up.
    std::string receive(int ms = 5000) {
        // The result tells three cases apart: a packet, an empty string when nothing arrived in
        // time or poll failed, and "closed" when recv reports the end of the connection or an
        // error.
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        // The buffer is as large as the biggest record the wire code defines.
        char buffer[wire::kMaxRecord];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return "closed";
        return std::string(buffer, size_t(n));
    }
    template <typename Record>
    bool receiveAs(Record *out, int ms = 5000) {
        // Loops until a record of another kind than SlotFree ends the wait.
        for (;;) {
            std::string packet = receive(ms);
            if (packet.empty() || packet == "closed") return false;
            // A SlotFree can arrive between any other records; when the caller waits for another
            // type, its slot number goes into `freed` so that waitFreed can find it later instead
            // of losing it.
            if (wire::classify(packet.data(), packet.size()) == wire::typeOf<wire::SlotFree>() &&
                wire::typeOf<Record>() != wire::Type::SlotFree) {
                wire::SlotFree free;
                memcpy(&free, packet.data(), sizeof free);
                freed.push_back(free.slot);
                continue;
            }
            // Any other kind of record ends the wait with false, and that packet is dropped.
            if (wire::classify(packet.data(), packet.size()) != wire::typeOf<Record>()) return false;
            // Copies sizeof(Record) bytes into `out`, the size the caller asked for.
            memcpy(out, packet.data(), sizeof *out);
            return true;
        }
    }
    // Reads until the server closes the connection; false when it did not within `ms`.
    bool waitClosed(int ms = 10000) {
        // Measured on the steady clock, so a change of wall time does not move the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls in 100 ms steps; a timeout gives an empty string, and the loop just tries
            // again until the deadline.
            std::string packet = receive(100);
            if (packet == "closed") return true;
            // The text of an Ended record is kept in `ended`, so a test can check why the server
            // ended the recording; any other record is skipped.
            if (wire::classify(packet.data(), packet.size()) == wire::Type::Ended)
                ended = std::string(packet.data() + offsetof(wire::Ended, text));
        }
        return false;
    }

    // Announces this process's pid and the program name "testgl"; true only when a Welcome comes
    // back, after any SlotFree records in between are set aside.
    bool hello() {
        auto hello = wire::make<wire::Hello>();
        hello.pid = uint32_t(getpid());
        hello.pointerBits = 64;
        wire::copyText(hello.program, sizeof hello.program, "testgl");
        send(hello);
        wire::Welcome welcome;
        return receiveAs(&welcome);
    }

    // Start with `pool`; the file's path, or empty (and the server's text in *refusal).
    std::string start(wire::Start start, const Pool &pool, std::string *refusal = nullptr) {
        // The pool's descriptor has to arrive in the same record as Start; the test of a Start
        // without a descriptor sends it bare to make the server refuse.
        send(start, pool.fd);
        wire::Started started;
        // With no Started in time, or the connection gone, the result is empty and *refusal is
        // left alone.
        if (!receiveAs(&started)) return {};
        // Started carries the file's path when ok and the reason when not, both in the same text
        // field.
        if (!started.ok && refusal) *refusal = started.text;
        return started.ok ? started.text : "";
    }

    // Announces a slot the caller has already painted; from here on the slot is the server's until
    // a SlotFree gives it back, so it must not be painted again before then.
    void frame(uint32_t slot, int64_t captureNs, wire::PixelFormat format, wire::Orientation orientation,
               uint32_t stride, uint64_t dropped = 0) {
        auto f = wire::make<wire::Frame>();
        f.slot = slot;
        f.format = uint32_t(format);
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
            // A SlotFree for some other slot is kept in `freed` for a later call, and the loop
            // waits on; a timeout or a closed connection ends it with false.
            if (!receiveAs(&free)) return false;
            freed.push_back(free.slot);
        }
    }

    // stopTimeNs marks the end of the recording, and droppedSoFar is the count the server reports:
    // the first test sends 2 with every frame and 3 here, and the log says "3 dropped".
    void stop(int64_t stopNs, uint64_t dropped = 0) {
        auto s = wire::make<wire::Stop>();
        s.stopTimeNs = stopNs;
        s.droppedSoFar = dropped;
        send(s);
    }

    int fd() const { return fd_; }
    // Slot numbers that came back while some other record was awaited, in the order they arrived.
    std::vector<uint32_t> freed;
    // Text of the last Ended record waitClosed saw; empty when none came.
    std::string ended;

private:
    int fd_;
};

// Input and output have the same size, and a slot is exactly width × height × 4 bytes, so rows
// width × 4 bytes apart fill a slot: 64 × 48 gives 12288 bytes.
wire::Start startFor(const std::string &path, uint32_t width, uint32_t height) {
    auto s = wire::make<wire::Start>();
    s.width = s.outWidth = width;
    s.height = s.outHeight = height;
    s.fps = 30;
    // Time zero is taken now, so every capture time sendFrames picks later lies after it.
    s.startTimeNs = monotonicNowNs();
    // The product is formed in 64 bits, so a large area cannot overflow 32-bit arithmetic.
    s.slotBytes = uint64_t(width) * height * 4;
    s.slotCount = kSlots;
    s.verbosity = 4;
    wire::copyText(s.output, sizeof s.output, ("file://" + path).c_str());
    return s;
}

// Decodes frame `index` and checks the centre of each quadrant: at 96 × 64 the samples are (24,16)
// red, (72,16) green, (24,48) blue and (72,48) white. Because sendFrames alternates byte orders
// and row orders, passing on every frame shows the server turned each format into the same upright
// picture.
void expectQuadrants(const std::string &path, int width, int height, int index) {
    std::vector<uint8_t> rgb = decodeFrame(path, index, width, height);
    // An ASSERT here ends only this helper; the caller goes on to its next frame.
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
    // Starts a server the way a program that spawns its own does: one end of a socket pair becomes
    // its descriptor 3, and the other end is this test's Client.
    explicit Spawned(const TempDir &dir) : log(dir / "stderr.txt") {
        int pair[2];
        // SOCK_SEQPACKET keeps record boundaries, which the wire protocol depends on; both ends
        // are close-on-exec, so the server gets only the end dup2 places at descriptor 3.
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        pid = spawnRecorder({"--connection", "3"}, pair[1], log);
        // The parent's copy of the server's end is closed, so once the server exits nothing else
        // holds it and receive sees "closed" instead of waiting forever.
        close(pair[1]);
        client = std::make_unique<Client>(pair[0]);
    }
    // The connection is closed first, since that is what makes this server finish and exit; a
    // server still running after 10 s is killed and reaped so no process is left behind.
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
std::vector<int64_t> sendFrames(Client &client, Pool &pool, uint32_t width, uint32_t height, int count,
                                int64_t startNs) {
    // All four pairs of byte order and row order; frame i uses shots[i % 4], so eight frames use
    // each pair twice.
    const Shot shots[] = {{wire::PixelFormat::Bgra8, wire::Orientation::BottomUp},
                          {wire::PixelFormat::Rgba8, wire::Orientation::BottomUp},
                          {wire::PixelFormat::Bgra8, wire::Orientation::TopDown},
                          {wire::PixelFormat::Rgba8, wire::Orientation::TopDown}};
    std::vector<int64_t> times;
    // held[slot] is true while the server may still be reading the slot; a held slot is reused
    // only after waitFreed sees it come back.
    std::vector<bool> held(kSlots, false);
    for (int i = 0; i < count; ++i) {
        const uint32_t slot = uint32_t(i) % kSlots;
        if (held[slot]) {
            EXPECT_TRUE(client.waitFreed(slot)) << "slot " << slot;
        }
        const Shot &shot = shots[i % 4];
        // The pixels are painted in the byte and row order the Frame announces, with rows width ×
        // 4 bytes apart.
        paintPixels(pool.slot(slot), width * 4, width, height, quadrants(width, height), shot.format, shot.orientation);
        // Frame i is due 33 ms after frame i−1 from startNs, or now if that time has passed: with
        // startNs at 0, frame 2 is due at 66 ms. The sleep below waits until then, so no capture
        // time lies ahead of the clock and the times never decrease.
        times.push_back(std::max<int64_t>(monotonicNowNs(), startNs + i * int64_t{33000000}));
        while (monotonicNowNs() < times.back()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Every frame reports 2 frames dropped so far.
        client.frame(slot, times.back(), shot.format, shot.orientation, width * 4, 2);
        held[slot] = true;
    }
    return times;
}

TEST(RecorderProcess, RecordsWhatTheClientSends) {
    TempDir dir;
    const std::string shared = dir / "shared";
    // mkdir's mode is masked by the umask, so chmod then sets 01777, a folder anyone may write to,
    // to see that the recording still comes out readable only by its owner.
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
    // The stop is 100 ms after the last frame; the sleep below waits until that moment has passed
    // before Stop is sent.
    const int64_t stopNs = times.back() + 100000000;
    while (monotonicNowNs() < stopNs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.stop(stopNs, 3);
    EXPECT_TRUE(client.waitClosed());
    const int status = server.wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = readFile(server.log);
    // Seconds from time zero to the stop, printed with the same %.2f the server's INFO line is
    // expected to use; eight frames 33 ms apart plus 100 ms give about 0.33 s.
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
    // One packet per frame sent, none added and none lost.
    ASSERT_EQ(p.packetStarts.size(), 8u);
    EXPECT_NEAR(p.duration, seconds, 0.002);
    // Each packet starts at its frame's capture time, counted from time zero, to within 1.5 ms;
    // the first packet is not checked.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(p.packetStarts[i], double(times[i] - start.startTimeNs) / 1e9, 0.0015) << "#" << i;
    // All eight frames decode to the quadrants, whatever byte and row order each was sent in.
    for (int i = 0; i < 8; ++i) expectQuadrants(path, 96, 64, i);
}

// A program that dies (or closes without Stop) still leaves a finished file: every frame that
// reached the server, a duration, an index. One that stalls first has its frame in the file
// while it stalls.
TEST(RecorderProcess, AHangupFinishesTheFile) {
    // Two containers closed by a hang-up right after twelve frames, and one case with a single
    // frame followed by a 1.5 s stall.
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
        // No Stop is ever sent in these cases; the only end the server gets is the hang-up below.
        sendFrames(client, pool, 64, 48, c.frames, start.startTimeNs);
        if (c.stallMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs));
            // During the stall the one frame is already in the file, before any Stop or hang-up.
            EXPECT_EQ(probe(path).packetStarts.size(), 1u) << "while the program stalls";
        }
        // Taken just before hanging up, so it lies at or before the moment the server can learn of
        // the hang-up.
        const int64_t hangupNs = monotonicNowNs();
        client.hangUp();
        const int status = server.wait(10000);
        const int64_t goneNs = monotonicNowNs();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const std::string log = readFile(server.log);
        EXPECT_NE(log.find("Vorna wrote "), std::string::npos) << log;
        Probe p = probe(path);
        ASSERT_TRUE(p.ok);
        // At least as many packets as frames sent: the stalled case's frame appears once more at
        // the end, giving 2 against 1.
        EXPECT_GE(p.packetStarts.size(), size_t(c.frames)) << log;
        const double hangupSeconds = double(hangupNs - start.startTimeNs) / 1e9;
        if (c.stallMs) {
            // The frame went in ahead during the stall and comes once more at the end, lasting
            // until the server heard of the hang-up: a little after it was made, and before the
            // server was seen gone (Matroska counts in milliseconds).
            EXPECT_GE(p.duration, hangupSeconds - 0.001);
            // Together with the bound above, the duration has to lie between the hang-up and the
            // moment the server was seen gone, each with 1 ms of room for rounding.
            EXPECT_LE(p.duration, double(goneNs - start.startTimeNs) / 1e9 + 0.001);
        } else {
            // Without a stall the duration ends at the hang-up, to within 0.1 s.
            EXPECT_NEAR(p.duration, hangupSeconds, 0.1) << "finished with its duration";
        }
        // The last packet, the one repeated at the end in the stalled case, still decodes to the
        // quadrants.
        expectQuadrants(path, 64, 48, int(p.packetStarts.size()) - 1);
    }
}

// A server listening for the programs of one `vorna run`, watching one of them.
struct Listening {
    // Starts a server that listens on a socket in the temp folder and watches a child of this
    // test; it is ready once it writes a byte to the pipe it gets as descriptor 3.
    explicit Listening(const TempDir &dir, const std::string &name = "server.sock")
        : socket(dir / name), log(dir / "stderr.txt") {
        // The watched child only pauses until it gets a signal; endWatched kills it, which is how
        // a test makes the watched program end.
        watched = fork();
        if (watched == 0) {
            pause();
            _exit(0);
        }
        int ready[2];
        // O_CLOEXEC keeps both ends out of the exec; only the write end reaches the server, as
        // descriptor 3.
        pipe2(ready, O_CLOEXEC);
        pid = spawnRecorder({"--listen", socket, "--watch", std::to_string(watched), "--ready-fd", "3"}, ready[1], log);
        // With the parent's write end closed, a server that exits without writing gives the read
        // end EOF instead of leaving it to wait the full 10 s.
        close(ready[1]);
        char byte = 0;
        struct pollfd p = {ready[0], POLLIN, 0};
        // readyByte is true only when a byte arrives within 10 s; a server that quits, like one
        // that finds its socket name in use, leaves it false.
        readyByte = poll(&p, 1, 10000) > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    // The watched child is ended first, since the server leaves once it is gone; a server still
    // running after 10 s is killed and reaped.
    ~Listening() {
        endWatched();
        if (pid > 0 && waitExit(pid, 10000) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // SIGKILL and a reap make the child's end certain; watched becomes -1, so the destructor does
    // not kill it again.
    void endWatched() {
        if (watched > 0) {
            kill(watched, SIGKILL);
            waitpid(watched, nullptr, 0);
        }
        watched = -1;
    }
    // sun_path is filled without a terminator and relies on the zeroed address, so the socket path
    // must be shorter than sun_path. A failed connect is only an EXPECT, and the unconnected
    // Client it returns then fails its sends.
    std::unique_ptr<Client> connect() const {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, socket.c_str(), socket.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        return std::make_unique<Client>(fd);
    }
    // kill(pid, 0) shows the process exists, and WNOHANG waitpid returning 0 shows it has not
    // exited; a zombie passes the first test but not the second.
    bool alive() const { return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    std::string socket, log;
    // A pid of -1 means there is nothing to kill or reap; tests set it after collecting the
    // server's status themselves.
    pid_t watched = -1, pid = -1;
    bool readyByte = false;
};

// A broken client for one connection: `play` returns how many frames the file must keep, or -1
// when its setup failed, and `mentions` is text the single ERROR line must hold, and Ended too
// when frames were kept.
struct Hostile {
    const char *name;
    // Plays the client's side from a fresh connection; the frames it leaves in the file.
    std::function<int(Client &, const std::string &path)> play;
    const char *mentions;
};

// Builds a header from raw values, with its last field 0, so it can claim a size that differs from
// the packet actually sent.
wire::Header headerLike(uint32_t magic, uint16_t version, uint16_t type, uint32_t size) {
    return wire::Header{magic, version, type, size, 0};
}

// Sets up a recording with exactly one frame: slot 0 is painted, announced and awaited until
// freed, so the file has one packet before the broken record follows; returns -1 if Hello or Start
// fails.
int startAndSendOne(Client &client, const std::string &path, Pool &pool) {
    if (!client.hello() || client.start(startFor(path, 64, 48), pool).empty()) return -1;
    paintPixels(pool.slot(0), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8, Orientation::BottomUp);
    client.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4);
    client.waitFreed(0);
    return 1;
}

TEST(RecorderProcess, BrokenMessagesEndOnlyTheirConnection) {
    // `unsealed` can still change size; `small` has 24576 bytes for three slots of 12288; `big`
    // has 640 × 480 slots for the case that needs a slow first frame.
    Pool pool(64 * 48 * 4, kSlots);
    Pool unsealed(64 * 48 * 4, kSlots, false);
    Pool small(64 * 48 * 4, kSlots, true, 64 * 48 * 4 * 2);
    Pool big(640 * 480 * 4, kSlots);
    const Hostile cases[] = {
        {"short packet",
         [](Client &c, const std::string &) {
             // Four bytes, fewer than any message header holds.
             c.sendBytes("VRNA", 4);
             return 0;
         },
         "a packet of 4 bytes, shorter than a message header"},
        {"wrong magic",
         [](Client &c, const std::string &) {
             auto hello = wire::make<wire::Hello>();
             // Only the magic is changed; the server's text quotes the value it got.
             hello.header.magic = 0x12345678;
             c.send(hello);
             return 0;
         },
         "without Vorna's mark (0x12345678)"},
        {"wrong version",
         [](Client &c, const std::string &) {
             auto hello = wire::make<wire::Hello>();
             hello.header.version = 9;
             c.send(hello);
             return 0;
         },
         "a message of version 9, not 5"},
        {"wrong size",
         [](Client &c, const std::string &) {
             // A Hello header that states the size actually sent, 8 bytes more than a Hello,
             // followed by zeros; the type is right but the size does not fit it.
             char bytes[sizeof(wire::Hello) + 8] = {};
             auto header = headerLike(wire::kMagic, wire::kVersion, uint16_t(wire::Type::Hello), sizeof bytes);
             memcpy(bytes, &header, sizeof header);
             c.sendBytes(bytes, sizeof bytes);
             return 0;
         },
         "a Hello message of 96 bytes"},
        {"unknown type",
         [](Client &c, const std::string &) {
             auto hello = wire::make<wire::Hello>();
             hello.header.type = 99;
             c.send(hello);
             return 0;
         },
         "unknown type 99"},
        {"oversized packet",
         [](Client &c, const std::string &) {
             // A packet longer than wire::kMaxRecord bytes, longer than any message may be.
             std::vector<char> bytes(wire::kMaxRecord + 100, 'x');
             c.sendBytes(bytes.data(), bytes.size());
             return 0;
         },
         "a packet longer than any message"},
        {"Keymap first",
         [](Client &c, const std::string &) {
             // A Keymap record is a valid message, but it arrives before Hello and carries no
             // descriptor.
             auto map = wire::make<wire::Keymap>();
             map.format = 1;
             map.size = 64;
             c.send(map);
             return 0;
         },
         "a Keymap message came before Hello"},
        {"Frame before Start",
         [](Client &c, const std::string &) {
             c.hello();
             // Stride 256 is 64 × 4, right for 64 × 48, but no Start came before this Frame.
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 256);
             return 0;
         },
         "a Frame message came before Start"},
        {"Start without a descriptor",
         [](Client &c, const std::string &path) {
             c.hello();
             // Sent with send, not start, so no descriptor goes with it.
             c.send(startFor(path, 64, 48));
             return 0;
         },
         "Start came without the frame pool's descriptor"},
        {"unsealed pool",
         [&](Client &c, const std::string &path) {
             c.hello();
             c.start(startFor(path, 64, 48), unsealed);
             return 0;
         },
         "the frame pool is not sealed against shrinking"},
        {"pool smaller than its slots",
         [&](Client &c, const std::string &path) {
             c.hello();
             c.start(startFor(path, 64, 48), small);
             return 0;
         },
         "the frame pool holds 24576 bytes, less than 3 slots of 12288 bytes"},
        {"unterminated output",
         [&](Client &c, const std::string &path) {
             c.hello();
             wire::Start s = startFor(path, 64, 48);
             // Every byte of the output field is 'a', so the text has no NUL anywhere.
             memset(s.output, 'a', sizeof s.output);
             c.start(s, pool);
             return 0;
         },
         "the output URL is not terminated"},
        {"slots too small for the area",
         [&](Client &c, const std::string &path) {
             c.hello();
             // The Start declares 640 × 480 slots of 1228800 bytes each, but the pool it brings
             // holds three slots of 12288.
             c.start(startFor(path, 640, 480), pool);
             return 0;
         },
         "slots of 1228800 bytes"},
        {"slot out of range",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // Slot 9 lies beyond the three slots declared; the file still holds the one frame
             // written before it.
             c.frame(9, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 256);
             return frames;
         },
         "slot 9 of 3; its recording has ended and the file keeps what was written before"},
        {"stride beyond the slot",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // Rows 257 bytes apart need 257 × 48 = 12336 bytes for 48 rows, more than the 12288
             // in a slot.
             c.frame(1, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 257);
             return frames;
         },
         "rows 257 bytes apart do not fit 64x48 pixels in a slot of 12288 bytes"},
        {"unknown pixel format",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // 7 is a value the PixelFormat enum does not name.
             c.frame(1, monotonicNowNs(), wire::PixelFormat(7), wire::Orientation::BottomUp, 256);
             return frames;
         },
         "pixel format 7 is unknown"},
        {"slot announced twice",
         [&](Client &c, const std::string &path) {
             c.hello();
             // The big pool makes the first frame 640 × 480, slow enough to encode that the second
             // Frame for slot 0 arrives while the server still holds the slot.
             if (c.start(startFor(path, 640, 480), big).empty()) return -1;
             // The second announcement is read long before 640x480 pixels are encoded.
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 640 * 4);
             c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 640 * 4);
             return 1;
         },
         "slot 0 was announced again before it was given back"},
        {"Start while recording",
         [&](Client &c, const std::string &path) {
             int frames = startAndSendOne(c, path, pool);
             // A second Start, with its descriptor, on a connection that is already recording.
             c.send(startFor(path, 64, 48), pool.fd);
             return frames;
         },
         "a Start message came while recording"},
    };

    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    struct stat st {};
    // lstat checks the socket file itself: a socket, readable and writable only by its owner.
    ASSERT_EQ(lstat(server.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int n = 0;
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.name);
        // The log as it was before this case; only what is added after it is judged.
        const std::string before = readFile(server.log);
        // Every case writes to a file of its own, so a file left by one case cannot pass another's
        // check.
        const std::string path = dir / ("case-" + std::to_string(++n) + ".mivo");
        auto client = server.connect();
        const int frames = c.play(*client, path);
        // A negative count means the case could not even set up its recording.
        ASSERT_GE(frames, 0);
        EXPECT_TRUE(client->waitClosed()) << "the server ends the connection";
        // The closing lines of a recording come after the connection ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(frames ? 300 : 50));
        const std::string added = readFile(server.log).substr(before.size());
        EXPECT_EQ(countLines(added, "| ERROR ]:"), 1u) << added;
        EXPECT_NE(added.find(c.mentions), std::string::npos) << added;
        // The ERROR line names the pid of the process that sent the message, here this test
        // process.
        EXPECT_NE(added.find("vornaRecorder(): a message from pid " + std::to_string(getpid())), std::string::npos)
            << added;
        // One bad connection must not take the server down.
        EXPECT_TRUE(server.alive());
        if (frames > 0) {
            EXPECT_NE(client->ended.find(c.mentions), std::string::npos) << "Ended says why: " << client->ended;
            Probe p = probe(path);
            EXPECT_TRUE(p.ok) << "the file so far is valid";
            EXPECT_EQ(p.packetStarts.size(), size_t(frames));
        } else {
            // Cases that never got a Start accepted leave no file behind.
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "no recording was started";
        }
    }

    // Still serving: a whole recording on a new connection.
    auto client = server.connect();
    // After all the broken connections, a new one still records three whole frames.
    ASSERT_TRUE(client->hello());
    const std::string path = client->start(startFor(dir / "after.mivo", 64, 48), pool);
    ASSERT_FALSE(path.empty());
    sendFrames(*client, pool, 64, 48, 3, monotonicNowNs());
    client->stop(monotonicNowNs());
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(probe(path).packetStarts.size(), 3u);
}

// A keymap as a compositor hands it over: the text and its NUL in a descriptor.
int keymapFd(const char *layout, uint32_t *size) {
    // The keymap is compiled from the evdev rules with model pc105 and the given layout, then
    // written out in text format V1.
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // A keymap that cannot be compiled gives no text, so the result is -1 and *size is left
    // unchanged.
    char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    int fd = -1;
    if (text) {
        *size = uint32_t(strlen(text) + 1);
        fd = memfd_create("keymap", MFD_CLOEXEC);
        if (write(fd, text, *size) != ssize_t(*size)) fd = -1;
        free(text);
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return fd;
}

// A Wayland program's control link: its keymap and key events come in, and a press of HOTKEY
// goes back as a Press. Keymaps that cannot be read are one WARN each and the link stays.
TEST(RecorderProcess, AWaylandProgramsKeysComeOnItsControlLink) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto client = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    // The window value is sent as given; the Press checked below still reports window 0.
    registration.window = 0xe0000000u;
    wire::copyText(registration.program, sizeof registration.program, "wayland-program");
    client->send(registration);
    auto key = [&](wire::KeyKind kind, uint32_t code, uint32_t state) {
        auto k = wire::make<wire::Key>();
        k.kind = uint32_t(kind);
        k.key = code;
        k.state = state;
        // Every Key record carries the hotkey's name, F8.
        wire::copyText(k.hotkey, sizeof k.hotkey, "F8");
        client->send(k);
    };
    const uint32_t f8 = 66;  // KEY_F8, an evdev code
    wire::Press press;

    // Down and up of F8 before any usable keymap, which must bring no Press.
    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    // A Keymap with no descriptor is the first keymap that cannot be read, and the first WARN.
    auto map = wire::make<wire::Keymap>();
    map.format = 1;
    map.size = 64;
    client->send(map);
    // sizeof includes the NUL, so the stated size matches the bytes written; libxkbcommon cannot
    // compile this text, which makes the second WARN.
    const char garbage[] = "xkb_keymap { no };";
    const int garbageFd = memfd_create("garbage", MFD_CLOEXEC);
    ASSERT_EQ(write(garbageFd, garbage, sizeof garbage), ssize_t(sizeof garbage));
    map.size = sizeof garbage;
    client->send(map, garbageFd);
    close(garbageFd);
    // A key record of unknown kind 99 brings no Press, and the WARN count below shows it brings no
    // log line either.
    key(wire::KeyKind(99), f8, 1);
    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    // Without a readable keymap even a complete press of F8 is not reported back.
    EXPECT_FALSE(client->receiveAs(&press, 500)) << "a press without a keymap";

    uint32_t size = 0;
    // A real "us" keymap; a test machine without XKB data cannot build it, hence the message.
    const int fd = keymapFd("us", &size);
    ASSERT_GE(fd, 0) << "no XKB data (xkb-data)";
    map.size = size;
    client->send(map, fd);
    close(fd);
    // With a usable keymap the first down of F8 is answered with a Press.
    key(wire::KeyKind::Key, f8, 1);
    ASSERT_TRUE(client->receiveAs(&press));
    // A Wayland program has no X time or X window, so both fields are 0.
    EXPECT_EQ(press.xTime, 0u);
    EXPECT_EQ(press.window, 0u);
    // F8 is still held from the last down, so another down is no new press, and a release never
    // is.
    key(wire::KeyKind::Key, f8, 1);
    key(wire::KeyKind::Key, f8, 0);
    EXPECT_FALSE(client->receiveAs(&press, 500)) << "a second down, or a release, is no press";

    const std::string log = readFile(server.log);
    // Exactly two WARN lines: one for the Keymap without a descriptor and one for the text that
    // would not compile.
    EXPECT_EQ(countLines(log, "| WARN  ]:"), 2u) << log;
    EXPECT_EQ(countLines(log, "the keymap of pid " + std::to_string(getpid()) + "'s keyboard can't be read"), 2u)
        << log;
    EXPECT_EQ(countLines(log, "| ERROR ]:"), 0u) << log;
    EXPECT_TRUE(server.alive());
}

// `vorna status` lists a Wayland program (a Register with no X window) by its surface: `?x?`
// until the program says its size, then the size it said last, kept through a Register again.
TEST(RecorderProcess, AWaylandProgramIsListedWithItsSurfacesSize) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto link = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    wire::copyText(registration.program, sizeof registration.program, "wayland-program");
    // Each listing uses a new connection that sends a List command and collects Answer texts until
    // one arrives with `last` set; that final Answer's text is not added.
    auto listed = [&] {
        auto asker = server.connect();
        auto command = wire::make<wire::Command>();
        command.verb = uint32_t(wire::Verb::List);
        asker->send(command);
        std::string lines;
        wire::Answer answer;
        while (asker->receiveAs(&answer) && !answer.last) lines += std::string(answer.text) + "\n";
        return lines;
    };
    // The link's thread takes each record in its own time.
    auto listedAs = [&](const std::string &size) {
        // The listing must be exactly this one line for this test's pid.
        const std::string want =
            std::to_string(getpid()) + " wayland-program Wayland surface " + size + " not recording, replay off\n";
        std::string lines;
        // Asks up to 100 times, 50 ms apart, about 5 s in all; the result is empty on a match,
        // otherwise it says what was listed instead.
        for (int tries = 0; tries < 100 && lines != want; ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lines = listed();
        }
        return lines == want ? "" : "listed as " + lines + "instead of " + want;
    };
    auto sized = [&](uint32_t width, uint32_t height) {
        auto surface = wire::make<wire::Surface>();
        surface.width = width;
        surface.height = height;
        link->send(surface);
    };

    // A Register with no window leaves the size unknown, listed as ?x?.
    link->send(registration);
    EXPECT_EQ(listedAs("?x?"), "");
    sized(640, 360);
    EXPECT_EQ(listedAs("640x360"), "");
    // Registering again does not reset the size that was given; the later Surface then replaces
    // it, and a third Register keeps 800x600.
    link->send(registration);
    sized(800, 600);
    EXPECT_EQ(listedAs("800x600"), "");
    link->send(registration);
    EXPECT_EQ(listedAs("800x600"), "");
    EXPECT_TRUE(server.alive());
}

// The mark's Signs reach a program's control link however its Register and its recording's
// Start meet: `vorna run --record` starts recording at the first frame, and a loaded machine can
// have the link listed only after that.
TEST(RecorderProcess, AControlLinkListedAfterTheRecordingStartedHearsOfIt) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto frames = server.connect();
    ASSERT_TRUE(frames->hello());
    Pool pool(64 * 48 * 4, kSlots);
    // Recording is already on before any control link of this program exists.
    ASSERT_NE(frames->start(startFor(dir / "late.mivo", 64, 48), pool), "");

    auto link = server.connect();
    auto registration = wire::make<wire::Register>();
    registration.pid = uint32_t(getpid());
    wire::copyText(registration.program, sizeof registration.program, "testgl");
    // The link is listed after the recording began, yet it must still hear that recording is on.
    link->send(registration);
    wire::Sign sign;
    ASSERT_TRUE(link->receiveAs(&sign)) << "no Sign on a link listed while recording";
    EXPECT_EQ(sign.kind, uint32_t(wire::SignKind::Recording));

    // After Stop the same link hears that recording stopped.
    frames->stop(monotonicNowNs());
    EXPECT_TRUE(frames->waitClosed());
    ASSERT_TRUE(link->receiveAs(&sign));
    EXPECT_EQ(sign.kind, uint32_t(wire::SignKind::Stopped));
    EXPECT_TRUE(server.alive());
}

// A Saved or Failed sign that went out before a control link of the program was listed reaches
// the link once it is, with the time the mark has left to show it; one whose time is over does
// not. (`vorna save` reaches a program through a link listed before: the new link is a second.)
TEST(RecorderProcess, AControlLinkListedLateHearsTheSignStillShowing) {
    struct Case {
        const char *name;
        bool save;  // a clip saved; else a Start refused
        int waitMs;
        uint32_t kind;  // 0: no sign
        uint32_t fullMs;
    } cases[] = {
        {"a refused start", false, 0, uint32_t(wire::SignKind::Failed), wire::kFailedSignMs},
        {"a saved clip", true, 0, uint32_t(wire::SignKind::Saved), wire::kSavedSignMs},
        {"a failure shown already", false, int(wire::kFailedSignMs) + 200, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Listening server(dir);
        ASSERT_TRUE(server.readyByte);
        auto frames = server.connect();
        ASSERT_TRUE(frames->hello());
        Pool pool(64 * 48 * 4, kSlots);
        wire::Start start = startFor(dir / "buffer.mivo", 64, 48);
        // No sound source, so only video is recorded.
        start.audio = uint32_t(wire::Audio::Nothing);
        auto registration = wire::make<wire::Register>();
        registration.pid = uint32_t(getpid());
        wire::copyText(registration.program, sizeof registration.program, "testgl");
        std::unique_ptr<Client> earlier;
        const int64_t beforeNs = monotonicNowNs();
        if (c.save) {
            // A 5 s replay buffer, so the Save command has frames to write into a clip.
            start.replaySeconds = 5;
            ASSERT_NE(frames->start(start, pool), "");
            sendFrames(*frames, pool, 64, 48, 4, start.startTimeNs);
            // The earlier link lets Save reach the program; the link made after the wait is then a
            // second link of the same program.
            earlier = server.connect();
            earlier->send(registration);
            // Asked until the earlier link is listed.
            wire::Answer answer{};
            // A first reply that is already the last one is taken as the earlier link not being
            // listed yet, and Save is asked again 50 ms later; a first reply with more to come
            // ends the loop.
            for (int tries = 0; tries < 100; ++tries) {
                auto asker = server.connect();
                auto command = wire::make<wire::Command>();
                command.verb = uint32_t(wire::Verb::Save);
                command.pid = uint32_t(getpid());
                asker->send(command);
                ASSERT_TRUE(asker->receiveAs(&answer));
                if (!answer.last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The Answer's text is the clip's path, and the clip must hold at least one packet.
            ASSERT_EQ(answer.ok, 1u) << answer.text;
            EXPECT_NE(probe(answer.text).packetStarts.size(), 0u) << "the clip " << answer.text;
        } else {
            // A frame rate of 5000 is refused, which is what makes this Start fail.
            start.fps = 5000;
            EXPECT_EQ(frames->start(start, pool), "");
        }
        // Zero for the first two cases; the third waits until the Failed sign's time is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));

        auto link = server.connect();
        link->send(registration);
        wire::Sign sign;
        if (!c.kind) {
            // Nothing may arrive within 500 ms; the message shows the kind of any sign that did.
            EXPECT_FALSE(link->receiveAs(&sign, 500)) << "a sign of kind " << sign.kind;
            continue;
        }
        ASSERT_TRUE(link->receiveAs(&sign)) << "no Sign on a link listed after it";
        const int64_t heardNs = monotonicNowNs();
        EXPECT_EQ(sign.kind, c.kind);
        // The remaining time is above 0 and at most the full time, and at least the full time
        // minus the whole time since beforeNs, minus 1 ms; if 120 ms passed, remainingMs must be
        // at least fullMs − 121.
        EXPECT_GT(sign.remainingMs, 0u);
        EXPECT_LE(sign.remainingMs, c.fullMs);
        EXPECT_GE(int64_t(sign.remainingMs), int64_t(c.fullMs) - (heardNs - beforeNs) / 1000000 - 1)
            << "its time counts from the sign";
        EXPECT_TRUE(server.alive());
    }
}

// A memfd holding `bytes` (its size `size`, sparse beyond them).
int memfdHolding(const std::string &bytes, off_t size) {
    const int fd = memfd_create("hostile", MFD_CLOEXEC);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    if (size > off_t(bytes.size()) && ftruncate(fd, size) != 0) return -1;
    return fd;
}

// Records no program sends, each on a connection of its own while another program records: the
// numbers and descriptors in them are checked before anything uses them. One WARN names what is
// wrong, every line is in Vorna's format, the server goes on, and the other recording's file
// comes out whole.
TEST(RecorderProcess, RecordsWithImpossibleNumbersAreRefusedWhileAnotherRecords) {
    // Registers the connection as a control link named "hostile", which keymap, surface and key
    // records need first.
    auto linked = [](Client &c) {
        auto registration = wire::make<wire::Register>();
        registration.pid = uint32_t(getpid());
        wire::copyText(registration.program, sizeof registration.program, "hostile");
        c.send(registration);
    };
    // Our copy of the descriptor is closed once the record is sent; the server keeps the one it
    // received.
    auto keymap = [&](Client &c, uint32_t size, int fd) {
        linked(c);
        auto map = wire::make<wire::Keymap>();
        map.format = 1;
        map.size = size;
        c.send(map, fd);
        close(fd);
    };
    // A recording of its own, with `spoil` applied to its Start, one Frame and the Stop.
    auto recording = [](Client &c, const std::string &path, Pool &pool, std::function<void(wire::Start &)> spoil,
                        uint64_t dropped) {
        // Any failure simply returns; the log checks after each case then report what went wrong.
        if (!c.hello()) return;
        wire::Start start = startFor(path, 64, 48);
        start.audio = uint32_t(wire::Audio::Nothing);
        spoil(start);
        if (c.start(start, pool).empty()) return;
        paintPixels(pool.slot(0), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8, Orientation::BottomUp);
        c.frame(0, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4, dropped);
        c.waitFreed(0);
        c.stop(monotonicNowNs(), dropped);
        c.waitClosed();
    };
    const auto keep = [](wire::Start &) {};
    struct Case {
        const char *name;
        std::function<void(Client &, const std::string &path, Pool &)> play;
        const char *mentions;
        const char *alsoSays;  // a line after it; nullptr: none
    } cases[] = {
        {"a keymap larger than its file",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 1 << 20, memfdHolding("xkb_keymap {};\n", 0)); },
         "(it states 1048576 bytes, but its file holds 15)", nullptr},
        {"a keymap over any keymap's size",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 64 << 20, memfdHolding("xkb", 64 << 20)); },
         "(it states 67108864 bytes, more than the 8388608 it may have)", nullptr},
        {"a keymap in a pipe",
         [&](Client &c, const std::string &, Pool &) {
             // A pipe is no regular file, so its stated size cannot be checked against a file
             // size.
             int ends[2];
             ASSERT_EQ(pipe(ends), 0);
             ASSERT_EQ(write(ends[1], "xkb_keymap", 10), 10);
             keymap(c, 10, ends[0]);
             close(ends[1]);
         },
         "(its descriptor is no file)", nullptr},
        {"a keymap libxkbcommon can't read",
         [&](Client &c, const std::string &, Pool &) { keymap(c, 19, memfdHolding("xkb_keymap { no };\n", 0)); },
         "(xkbcommon: (input string):1:", nullptr},
        {"a surface beyond any screen",
         [&](Client &c, const std::string &, Pool &) {
             linked(c);
             auto surface = wire::make<wire::Surface>();
             // A width of 4294967295, which no screen has.
             surface.width = 0xffffffffu;
             surface.height = 1;
             c.send(surface);
         },
         "a surface of 4294967295x1 is not within", nullptr},
        {"a key code beyond evdev's",
         [&](Client &c, const std::string &, Pool &) {
             linked(c);
             auto key = wire::make<wire::Key>();
             key.kind = uint32_t(wire::KeyKind::Key);
             // A code above 767, sent twice; the case still allows only one WARN or ERROR line in
             // all.
             key.key = 0xffffffffu;
             key.state = 1;
             c.send(key);
             c.send(key);
         },
         "the key code 4294967295 is above the highest, 767", nullptr},
        {"a hotkey that is no key symbol",
         [&](Client &c, const std::string &, Pool &) {
             auto registration = wire::make<wire::Register>();
             // 1 << 40 is 0x10000000000, the value the WARN quotes.
             registration.hotkey = uint64_t(1) << 40;
             c.send(registration);
         },
         "the hotkey 0x10000000000 is no key symbol", nullptr},
        {"frames dropped beyond any count",
         [&](Client &c, const std::string &path, Pool &pool) { recording(c, path, pool, keep, 273778395316224); },
         "it counts 273778395316224 frames dropped", "Vorna wrote 1 frames (0 dropped)"},
        {"a start long before the Start",
         [&](Client &c, const std::string &path, Pool &pool) {
             // Time zero of 1 ns lies long before the Start arrived; the recording still goes on.
             recording(
                 c, path, pool, [](wire::Start &s) { s.startTimeNs = 1; }, 0);
         },
         "its time zero 1 ns lies", "Vorna wrote 1 frames (0 dropped)"},
        {"a start ahead of the clock",
         [&](Client &c, const std::string &path, Pool &pool) {
             // Time zero an hour after now, ahead of this machine's clock.
             recording(
                 c, path, pool, [](wire::Start &s) { s.startTimeNs += int64_t(3600) * 1000000000; }, 0);
         },
         "ahead of this machine's clock", "Vorna wrote 1 frames (0 dropped)"},
    };

    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);

    // The other program: a frame every 33 ms until the cases are done.
    std::atomic<bool> done{false};
    // Frames the witness thread sent; read only after the thread is joined.
    int witnessFrames = 0;
    wire::Start witnessStart = startFor(dir / "witness.mkv", 64, 48);
    witnessStart.audio = uint32_t(wire::Audio::Nothing);
    std::string witnessPath;
    int64_t witnessStopNs = 0;
    auto witnessClient = server.connect();
    ASSERT_TRUE(witnessClient->hello());
    Pool witnessPool(64 * 48 * 4, kSlots);
    witnessPath = witnessClient->start(witnessStart, witnessPool);
    ASSERT_FALSE(witnessPath.empty());
    // The thread paints and sends a frame about every 33 ms, reusing a slot only once the server
    // gave it back, until `done` is set or a slot never comes back; then it sends Stop with the
    // time it took.
    std::thread witness([&] {
        Client &c = *witnessClient;
        std::vector<bool> held(kSlots, false);
        while (!done) {
            const uint32_t slot = uint32_t(witnessFrames) % kSlots;
            if (held[slot] && !c.waitFreed(slot)) break;
            paintPixels(witnessPool.slot(slot), 64 * 4, 64, 48, quadrants(64, 48), PixelFormat::Bgra8,
                        Orientation::BottomUp);
            c.frame(slot, monotonicNowNs(), wire::PixelFormat::Bgra8, wire::Orientation::BottomUp, 64 * 4);
            held[slot] = true;
            ++witnessFrames;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        witnessStopNs = monotonicNowNs();
        c.stop(witnessStopNs);
    });
    // Joined before any failed assertion leaves the test.
    struct Joined {
        // Destroyed before witnessClient and witnessPool, which are declared earlier, so an
        // assertion that leaves the test stops and joins the thread before they go away, and a
        // still joinable std::thread is never destroyed.
        void now() {
            done = true;
            if (thread.joinable()) thread.join();
        }
        ~Joined() { now(); }
        std::atomic<bool> &done;
        std::thread &thread;
    } joined{done, witness};

    Pool pool(64 * 48 * 4, kSlots);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = readFile(server.log);
        auto client = server.connect();
        c.play(*client, dir / ("hostile-" + std::to_string(++n) + ".mkv"), pool);
        // The link's thread logs in its own time.
        std::string added;
        // The server logs from its link's thread, so the log is read again up to 100 times, 50 ms
        // apart, until the expected text, and the second text when there is one, shows up.
        for (int tries = 0; tries < 100; ++tries) {
            added = readFile(server.log).substr(before.size());
            if (added.find(c.mentions) != std::string::npos &&
                (!c.alsoSays || added.find(c.alsoSays) != std::string::npos))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // 100 ms more, so a second line the case should not cause has time to appear before the
        // count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client->hangUp();
        added = readFile(server.log).substr(before.size());
        // A WARN and an ERROR count alike: each case must add exactly one line of either.
        EXPECT_EQ(countLines(added, "| WARN  ]:") + countLines(added, "| ERROR ]:"), 1u) << added;
        EXPECT_NE(added.find(c.mentions), std::string::npos) << added;
        if (c.alsoSays) {
            EXPECT_NE(added.find(c.alsoSays), std::string::npos) << added;
            // Timed from its Start, not from the time zero it named.
            const Probe p = probe(dir / ("hostile-" + std::to_string(n) + ".mkv"));
            EXPECT_TRUE(p.ok);
            EXPECT_EQ(p.packetStarts.size(), 1u);
            EXPECT_LT(p.duration, 30.0);
        }
        // Each pass jumps past the next line break, so every line of the added text is checked to
        // start with "[ "; the last line break sets `at` to the size and ends the loop.
        for (size_t at = 0; at < added.size(); at = added.find('\n', at) + 1)
            EXPECT_EQ(added.compare(at, 2, "[ "), 0) << "a line not in Vorna's format: " << added;
        ASSERT_TRUE(server.alive());
    }

    // Stops the witness; its Stop is sent from its thread before the join returns.
    joined.now();
    EXPECT_TRUE(witnessClient->waitClosed());
    const Probe p = probe(witnessPath);
    ASSERT_TRUE(p.ok) << readFile(server.log);
    // The witness recorded all its frames while the cases ran on other connections, and its
    // duration ends at its Stop to within 0.1 s.
    EXPECT_EQ(p.packetStarts.size(), size_t(witnessFrames));
    EXPECT_NEAR(p.duration, double(witnessStopNs - witnessStart.startTimeNs) / 1e9, 0.1) << "finished whole";
}

// A refused OUTPUT is the client's to report: the server says why in Started and logs nothing.
TEST(RecorderProcess, ARefusedOutputIsToldToTheClient) {
    TempDir dir;
    Spawned server(dir);
    ASSERT_TRUE(server.client->hello());
    Pool pool(64 * 48 * 4, kSlots);
    wire::Start start = startFor(dir / "x.mivo", 64, 48);
    // The file path from startFor is replaced by an rtmp URL, so the output alone decides the
    // refusal.
    wire::copyText(start.output, sizeof start.output, "rtmp://example/live");
    std::string refusal;
    EXPECT_EQ(server.client->start(start, pool, &refusal), "");
    // rfind from position 0 is a test of the prefix: the reason must begin with this text.
    EXPECT_EQ(refusal.rfind("mivoClientCreate(): cannot record to 'rtmp://example/live': the scheme 'rtmp'", 0), 0u)
        << refusal;
    EXPECT_TRUE(server.client->waitClosed());
    // Even after refusing, the server exits with status 0.
    EXPECT_EQ(server.wait(10000), 0);
    EXPECT_EQ(readFile(server.log), "");
}

// A Start the server refuses is answered with the reason, for the program's log.
TEST(RecorderProcess, ARefusedStartIsAnsweredWithTheReason) {
    // Each case changes one field of an otherwise valid Start; the refusal must start with the
    // common prefix and name the limit that field broke.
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
        // Only Started tells of the refusal; the file name is checked afterwards to show no file
        // was made.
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
    // %0A in the URL is decoded into a real line break inside the file name.
    wire::copyText(start.output, sizeof start.output, ("file://" + dir.path() + "/two%0Alines.mivo").c_str());
    // The sound source's own line about the file is left out here.
    start.audio = uint32_t(wire::Audio::Nothing);
    const std::string said = server.client->start(start, pool);
    // The answer writes the line break as a backslash followed by 'n', so it stays one line.
    EXPECT_EQ(said, dir / "two\\nlines.mivo");
    sendFrames(*server.client, pool, 64, 48, 2, start.startTimeNs);
    server.client->stop(monotonicNowNs());
    EXPECT_TRUE(server.client->waitClosed());
    EXPECT_EQ(server.wait(10000), 0);
    // On disk the name holds the real line break.
    EXPECT_EQ(probe(dir / "two\nlines.mivo").packetStarts.size(), 2u);
    const std::string log = readFile(server.log);
    EXPECT_NE(log.find("Vorna wrote 2 frames"), std::string::npos) << log;
    EXPECT_NE(log.find(", to " + dir.path() + "/two\\nlines.mivo\n"), std::string::npos) << log;
    // Every log line begins with "[ ", so the name's line break did not split any line in two.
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
    // The file is removed while the recording is still open; the server notices it and sends Ended
    // without any Stop.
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

// The watched child ends while a connection is open, so the server stays; after the hang-up it
// exits with 0 and removes its socket.
TEST(RecorderProcess, ListeningEndsWithTheWatchedProgramAndItsConnections) {
    TempDir dir;
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    auto client = server.connect();
    ASSERT_TRUE(client->hello());
    server.endWatched();
    // 1.2 s for a server that would leave despite the open connection to have left.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(server.alive()) << "a connection is still open";
    client->hangUp();
    const int status = waitExit(server.pid, 3000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(server.socket.c_str(), F_OK), 0) << "the socket is removed";
    // waitExit has reaped the server, so the destructor must not wait for it again.
    server.pid = -1;
}

TEST(RecorderProcess, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir dir;
    // The folder may be entered by others, and the socket is then opened to all, so the connection
    // is rejected by the server itself and not by file permissions.
    chmod(dir.path().c_str(), 0711);
    Listening server(dir);
    ASSERT_TRUE(server.readyByte);
    chmod(server.socket.c_str(), 0666);
    pid_t other = fork();
    if (other == 0) {
        // The group is changed before the user, because after setuid the process could no longer
        // change its group; 3 means the switch failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        auto client = server.connect();
        client->hello();
        // The child exits 0 only when the server closed the connection on it.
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
    // Three signals against a listening server, and SIGTERM against one that was handed its
    // connection.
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
        // Points at whichever Client this case uses; the owning pointers above keep it alive.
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
        // 300 ms for the server to take in all six frames before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t signalNs = monotonicNowNs();
        ASSERT_GT(server, 0);
        ASSERT_EQ(kill(server, c.signal), 0);
        const int status = waitExit(server, 10000);
        // waitExit has reaped the server, so neither owner may wait for it or kill it again.
        if (listening) listening->pid = -1;
        if (spawned) spawned->pid = -1;
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = readFile(log);
        EXPECT_NE(text.find("Vorna wrote 6 frames"), std::string::npos) << text;
        const Probe p = probe(path);
        ASSERT_TRUE(p.ok) << text;
        EXPECT_EQ(p.packetStarts.size(), 6u);
        // The duration ends at the signal, to within 0.15 s.
        EXPECT_NEAR(p.duration, double(signalNs - start.startTimeNs) / 1e9, 0.15) << "finished with its duration";
        if (listening) EXPECT_NE(access(listening->socket.c_str(), F_OK), 0) << "the socket is removed";
        // The client's connection is closed by the server's end too.
        EXPECT_TRUE(client->waitClosed(1000));
    }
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
            // With an empty value the environment is empty, with no VORNA_SERVER at all.
            char *environment[] = {*value.c_str() ? const_cast<char *>(entry.c_str()) : nullptr, nullptr};
            execle("/bin/sleep", "sleep", "30", nullptr, environment);
            _exit(127);
        }
        ASSERT_GT(member, 0);
        // Gives the member time to run sleep with its environment before the watched child ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.endWatched();
        // 1.5 s: a server kept by the member is still running then, and status stays -1.
        int status = waitExit(server.pid, 1500);
        if (c.stays) {
            EXPECT_EQ(status, -1) << "the server left while the chain lives";
            // A program of the chain connects late, and is served.
            auto client = server.connect();
            // A program that connects after the watched child has ended is still answered.
            EXPECT_TRUE(client->hello());
            client->hangUp();
            // Ending the member ends what kept the server; it must then leave within 5 s.
            kill(member, SIGKILL);
            status = waitExit(server.pid, 5000);
        }
        // In the case that stays the member is already killed; a second kill is harmless, and
        // waitpid reaps it either way.
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        server.pid = -1;
        EXPECT_NE(access(server.socket.c_str(), F_OK), 0) << "the socket is removed";
    }
}

// A process of the launch chain that lingers (a launcher's helper) keeps an idle server no longer
// than the grace: a program that comes within it is served as long as it is connected, and the
// grace counts from its end.
TEST(RecorderProcess, AnIdleServerLeavesAfterTheGraceThoughTheChainLingers) {
    TempDir dir;
    // Set only while Listening forks, so the spawned server inherits a 2 s grace and the test
    // process keeps no such variable.
    setenv("VORNA_SERVER_IDLE_SECONDS", "2", 1);
    Listening server(dir);
    unsetenv("VORNA_SERVER_IDLE_SECONDS");
    ASSERT_TRUE(server.readyByte);
    pid_t helper = fork();
    if (helper == 0) {
        // The helper carries this server's socket in VORNA_SERVER, so it counts as part of the
        // launch chain and keeps living for 60 s.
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
    // 2.5 s, more than the 2 s grace, while a program is connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(server.alive()) << "the server left a program that is connected";
    client->hangUp();
    // 0.5 s after the hang-up, less than the grace counted from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.alive()) << "the server left before the grace";
    // The server must leave well before the helper's 60 s are up, while the helper still lives.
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
    // Three values the server must not take as a number of seconds.
    for (const char *value : {"soon", "-1", "1e9"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        setenv("VORNA_SERVER_IDLE_SECONDS", value, 1);
        Listening server(dir);
        unsetenv("VORNA_SERVER_IDLE_SECONDS");
        ASSERT_TRUE(server.readyByte);
        // With nothing else of the chain alive, the server leaves as soon as the watched child is
        // gone.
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

// A socket that answers belongs to another server: a second one leaves it alone. A socket file
// left by a killed server is taken over. At its end a server removes only its own socket file.
TEST(RecorderProcess, ASocketThatAnswersIsNeverTakenOver) {
    TempDir dir;
    // Both servers use the same socket name in the same folder.
    Listening first(dir, "shared.sock");
    ASSERT_TRUE(first.readyByte);
    {
        Listening second(dir, "shared.sock");
        // The second server finds a socket that answers, writes no ready byte and exits with
        // status 1.
        EXPECT_FALSE(second.readyByte);
        const int status = waitExit(second.pid, 5000);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        second.pid = -1;
        EXPECT_NE(readFile(second.log).find("another recording server listens on " + first.socket), std::string::npos)
            << readFile(second.log);
        // The first server still answers at that path after the second one left.
        auto client = first.connect();
        EXPECT_TRUE(client->hello()) << "the first server still answers at its path";
    }

    // Killed: its socket file stays, answering no one, and the next server takes the name. The
    // one killed before it never removes the new one's.
    ASSERT_GT(first.pid, 0);
    // SIGKILL gives the server no chance to remove its socket file, so the file remains with no
    // one listening.
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
    ASSERT_EQ(access(first.socket.c_str(), F_OK), 0);
    Listening third(dir, "shared.sock");
    ASSERT_TRUE(third.readyByte);
    // The third server took over the stale socket name and answers a Hello; the temporary Client
    // closes as the statement ends.
    third.connect()->hello();

    // A server whose socket file was replaced leaves the replacement alone at its end.
    Listening fourth(dir, "fourth.sock");
    ASSERT_TRUE(fourth.readyByte);
    // The third server's socket file replaces the fourth's at the fourth's path; the fourth must
    // leave it there at its end.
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
    // After this close the only possible writer left is the server.
    close(9);
    struct pollfd p = {leaked[0], POLLIN, 0};
    // poll reports the read end once every writer is gone; if the server still held descriptor 9,
    // poll would time out and return 0.
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the pipe's write end is still held by the server";
    char byte;
    // A read of 0 bytes is end of file: no writer is left.
    EXPECT_EQ(read(leaked[0], &byte, 1), 0);
    close(leaked[0]);
    // Descriptor 3 was handed over on purpose, and the connection over it still works.
    EXPECT_TRUE(server.client->hello()) << "its connection, descriptor 3, is kept";
}

// In a mount namespace of its own with an empty /tmp, so that taking /tmp/vorna-UID from
// another user touches nothing outside: `check` runs there in a child, and says what is wrong.
std::string inPrivateTmp(const std::function<std::string()> &check) {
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
        // Steps in order: a namespace of its own, / made recursively private so no mount made here
        // reaches the rest of the system, the tree's folder opened before /tmp is covered, then
        // the tmpfs, and the tree bound back at the same path through its open descriptor.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (!tree.empty() && (treeFd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) ||
            mount("vorna-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
            (treeFd >= 0 &&
             (mkdir(tree.c_str(), 0755) != 0 || mount(("/proc/self/fd/" + std::to_string(treeFd)).c_str(), tree.c_str(),
                                                      nullptr, MS_BIND | MS_REC, nullptr) != 0)))
            wrong = std::string("no mount namespace: ") + strerror(errno);
        else
            wrong = check();
        // The whole report goes through the pipe; the parent reads it until the child's end
        // closes.
        if (write(report[1], wrong.data(), wrong.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string said;
    char buffer[512];
    // Reads until EOF, which comes when the child exits and its write end closes.
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    return said;
}

// Where the servers listen when another user took /tmp/vorna-UID first: a folder in HOME,
// which no one else can make; every part finds it the same way.
TEST(ServerFolder, ANameTakenInTmpGivesWayToHome) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a second user";
    const std::string tmpName = "/tmp/vorna-" + std::to_string(getuid());
    struct Case {
        const char *name;
        // Each case runs in a fresh private /tmp, so what one case leaves at /tmp/vorna-UID never
        // reaches the next.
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
             // The link points at a folder this test owns, but lchown makes the link itself belong
             // to user 65534.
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
            // 108 bytes is the size of sun_path in sockaddr_un.
            char folder[108], why[512];
            const bool found = wire::serverFolder(folder, sizeof folder, why, sizeof why);
            // Where the folder must be refused, the reason has to mention that HOME is missing; a
            // folder found is wrong too.
            if (c.folder.empty())
                return found                    ? std::string("used ") + folder
                       : strstr(why, "no HOME") ? ""
                                                : std::string("a reason without HOME: ") + why;
            if (!found) return std::string("refused: ") + why;
            if (folder != c.folder) return std::string("chose ") + folder;
            struct stat st {};
            // lstat does not follow a symlink, so the chosen path must itself be a folder with
            // mode 0700 owned by this user.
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
        // /tmp/vorna-UID is taken by user 65534, HOME is set, and neither XDG_RUNTIME_DIR nor
        // VORNA_SERVER is, so the launcher must fall back to the folder in HOME.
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
            // Runs `vorna run` with a short sleep as its program; stderr goes to /dev/null.
            execl(VORNA_LAUNCHER, "vorna", "run", "--", "/bin/sleep", "5", nullptr);
            _exit(127);
        }
        // The socket is named after the pid of the `vorna run` process.
        const std::string socket = "/tmp/home/.vorna/run/server-" + std::to_string(run) + ".sock";
        std::string answer = "no socket at " + socket;
        // Tries up to 100 times, 50 ms apart, until a connect succeeds and a List is answered with
        // a last Answer.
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
        // Checked after the loop, so with a failed fork no kill or waitpid is made on pid -1.
        if (run <= 0) return "no fork";
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        return answer;
    });
    EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace server
