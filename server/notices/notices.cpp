#include "notices/notices.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/url.h"
#include "base/log.h"

namespace server {

namespace notice {
namespace {

// "call(): what happened\n" gives "what happened".
std::string reason(const std::string &line) {
    size_t from = line.find("(): ");
    from = from == std::string::npos || line.find(' ') < from ? 0 : from + 4;
    size_t to = line.size();
    while (to > from && (line[to - 1] == '\n' || line[to - 1] == '\r')) --to;
    return line.substr(from, to - from);
}

}  // namespace

Notice recording(const std::string &program, const std::string &path) {
    return {"Recording started", "Recording " + program + " to ", path};
}

Notice recordingSaved(const std::string &path, double seconds) {
    return {"Recording saved", formatText("%.1f s in ", seconds), path};
}

Notice clipSaved(const std::string &path, double seconds) {
    return {"Clip saved", formatText("The last %.1f s in ", seconds), path};
}

Notice recordingFailed(const std::string &line) {
    return {"Recording failed", reason(line), ""};
}

Notice saveFailed(const std::string &line) {
    return {"Save failed", reason(line), ""};
}

}  // namespace notice

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kAppName[] = "Vorna";
// What a notifier holds before it drops new notices: a bus that takes none stays behind.
constexpr size_t kQueued = 16;
// How long a reply may take before the call counts as failed; nothing waits for it.
constexpr uint64_t kReplyTimeoutUs = 25 * 1000 * 1000;
// The moment the notices still queued at the end get to go out.
constexpr int64_t kFinishNs = 300 * 1000 * 1000;

// Escaped for a service that reads the body as markup.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The bus takes only valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF),
// and a file's name is any bytes: each byte that is not part of a character becomes U+FFFD.
// sd-bus refuses the noncharacters too (U+FDD0 to U+FDEF, U+xxFFFE and U+xxFFFF), though they
// are UTF-8: each becomes one U+FFFD.
std::string validUtf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        size_t length = 0;
        uint32_t point = 0;
        uint32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
            least = 0x10000;
        }
        bool valid = length > 0 && i + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        valid = valid && point >= least && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
        if (valid) {
            const bool nonCharacter = (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
            if (nonCharacter)
                out += "\xEF\xBF\xBD";
            else
                out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Where sd-bus looks for the session bus, for the line that says it is not there.
std::string busAddress() {
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/bus";
    return "nowhere, with DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR unset";
}

class NoNotices final : public Notices {
public:
    void tell(const Notice &, uint32_t) override {}
};

// The bus connection is the worker thread's alone (sd-bus is not thread-safe); tell() only
// queues and wakes it through an eventfd.
class BusNotices final : public Notices {
public:
    BusNotices() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~BusNotices() override {
        finish();
        if (wake_ >= 0) close(wake_);
    }

    void tell(const Notice &notice, uint32_t verbosity) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (finishing_ || wake_ < 0 || queue_.size() >= kQueued) return;
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                return;
            }
            pthread_setname_np(worker_.native_handle(), "vorna-notices");
        }
        queue_.push_back({notice, verbosity});
        wakeUp();
    }

    // What is queued goes out within kFinishNs, then the worker ends; later notices are dropped.
    void finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            finishing_ = true;
            wakeUp();
        }
        if (worker_.joinable()) worker_.join();
    }

private:
    struct Queued {
        Notice notice;
        uint32_t verbosity;
    };

    enum class Capabilities { Unasked, Asked, Known };

    void wakeUp() {
        const uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    // Once for the process's notifier: then nothing more about the bus is said.
    void sayOnce(const std::string &why) {
        if (said_) return;
        said_ = true;
        serverLog(verbosity_, LogDebug, "vornaRecorder(): %s, so no desktop notices are shown\n", why.c_str());
    }

    void connect() {
        const int rc = sd_bus_open_user(&bus_);
        if (rc >= 0) return;
        bus_ = nullptr;
        sayOnce("no session bus at " + busAddress() + " (" + strerror(-rc) + ")");
    }

    // A call that failed: the bus is given up only when it is closed, never over one message.
    void failed(int rc) {
        if (sd_bus_is_open(bus_) <= 0) disconnect(rc);
    }

    void disconnect(int rc) {
        sayOnce("the session bus at " + busAddress() + " went away (" + strerror(-rc) + ")");
        bus_ = sd_bus_close_unref(bus_);
        capabilities_ = Capabilities::Unasked;
    }

    // A failed call: a timeout or an error from the bus or the service.
    void noAnswer(sd_bus_message *reply) {
        const sd_bus_error *error = sd_bus_message_get_error(reply);
        sayOnce(std::string("no notification service answers on the session bus (") +
                (error && error->name ? error->name : "no reply") + ": " +
                (error && error->message ? error->message : "") + ")");
    }

    static int onCapabilities(sd_bus_message *reply, void *context, sd_bus_error *) {
        auto *self = static_cast<BusNotices *>(context);
        self->capabilities_ = Capabilities::Known;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            self->noAnswer(reply);
            return 0;
        }
        if (sd_bus_message_enter_container(reply, 'a', "s") <= 0) return 0;
        const char *capability;
        while (sd_bus_message_read(reply, "s", &capability) > 0) {
            if (strcmp(capability, "body-markup") == 0) self->markup_ = true;
            if (strcmp(capability, "body-hyperlinks") == 0) self->links_ = true;
        }
        return 0;
    }

    static int onNotified(sd_bus_message *reply, void *context, sd_bus_error *) {
        if (sd_bus_message_is_method_error(reply, nullptr)) static_cast<BusNotices *>(context)->noAnswer(reply);
        return 0;
    }

    // Whether the body's markup is known: the first call asks the service, without waiting.
    bool ready() {
        if (capabilities_ == Capabilities::Unasked) {
            markup_ = links_ = false;
            const int rc = sd_bus_call_method_async(bus_, nullptr, kService, kPath, kService, "GetCapabilities",
                                                    onCapabilities, this, nullptr);
            if (rc < 0) return failed(rc), false;
            capabilities_ = Capabilities::Asked;
        }
        return capabilities_ == Capabilities::Known;
    }

    // A service that takes links reads the body as markup, at least its <a>: the text around the
    // link is escaped as well. The link names the file by its bytes; its text is the path as the
    // log lines show it.
    std::string bodyOf(const Notice &notice) const {
        const std::string shown = printable(notice.file);
        if (links_ && !notice.file.empty())
            return escaped(notice.body) + "<a href=\"" + fileUrl(notice.file) + "\">" + escaped(shown) + "</a>";
        return markup_ || links_ ? escaped(notice.body + shown) : notice.body + shown;
    }

    void send(const Notice &notice) {
        sd_bus_message *call = nullptr;
        const std::string summary = validUtf8(notice.summary);
        const std::string body = validUtf8(bodyOf(notice));
        int rc = sd_bus_message_new_method_call(bus_, &call, kService, kPath, kService, "Notify");
        // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
        if (rc >= 0)
            rc = sd_bus_message_append(call, "susssasa{sv}i", kAppName, uint32_t(0), "", summary.c_str(), body.c_str(),
                                       0, 0, int32_t(-1));
        if (rc >= 0) rc = sd_bus_call_async(bus_, nullptr, call, onNotified, this, kReplyTimeoutUs);
        sd_bus_message_unref(call);
        if (rc < 0) failed(rc);
    }

    // Everything sd-bus can do now: reading, writing, replies and their timeouts.
    void process() {
        for (;;) {
            const int rc = sd_bus_process(bus_, nullptr);
            if (rc == 0) return;
            if (rc < 0) return disconnect(rc);
        }
    }

    // Whether everything was handed to the bus's socket.
    bool written() {
        uint64_t queued = 0;
        return !bus_ || (sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued == 0);
    }

    void run() {
        std::deque<Queued> waiting;
        int64_t deadline = 0;
        for (;;) {
            bool finishing;
            {
                std::lock_guard<std::mutex> hold(lock_);
                for (Queued &q : queue_) waiting.push_back(std::move(q));
                queue_.clear();
                finishing = finishing_;
            }
            if (!waiting.empty()) verbosity_ = waiting.back().verbosity;
            if (!waiting.empty() && !bus_) connect();
            if (bus_ && !waiting.empty() && ready()) {
                for (const Queued &q : waiting)
                    if (bus_) send(q.notice);
                waiting.clear();
            }
            // A connection lost on the way takes its notices along: a bus that takes connections
            // and drops them is not tried again before the next notice.
            if (!bus_) waiting.clear();
            const int64_t now = monotonicNs();
            if (finishing && !deadline) deadline = now + kFinishNs;
            if (finishing && ((waiting.empty() && written()) || now >= deadline)) break;

            struct pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
            int64_t waitNs = finishing ? deadline - now : -1;
            if (bus_) {
                fds[1].fd = sd_bus_get_fd(bus_);
                fds[1].events = short(std::max(sd_bus_get_events(bus_), 0));
                uint64_t untilUs = 0;
                if (sd_bus_get_timeout(bus_, &untilUs) > 0 && untilUs != UINT64_MAX) {
                    const int64_t dueNs = std::max<int64_t>(0, int64_t(untilUs) * 1000 - now);
                    waitNs = waitNs < 0 ? dueNs : std::min(waitNs, dueNs);
                }
            }
            const int waitMs = waitNs < 0 ? -1 : int(std::min<int64_t>((waitNs + 999999) / 1000000, 60000));
            poll(fds, bus_ ? 2 : 1, waitMs);
            uint64_t count;
            while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {}
            if (bus_) process();
            if (!bus_) waiting.clear();
        }
        if (bus_) bus_ = sd_bus_close_unref(bus_);
    }

    const int wake_;
    std::mutex lock_;
    std::deque<Queued> queue_;  // under lock_
    bool finishing_ = false;    // under lock_
    std::thread worker_;
    // The worker's alone.
    sd_bus *bus_ = nullptr;
    Capabilities capabilities_ = Capabilities::Unasked;
    bool markup_ = false;
    bool links_ = false;
    bool said_ = false;
    uint32_t verbosity_ = kDefaultVerbosity;
};

// Stops the process's notifier at exit; the notifier itself is never destroyed, so a thread that
// tells it something while the process ends finds it still there.
struct FinishAtExit {
    BusNotices *notices;
    ~FinishAtExit() { notices->finish(); }
};

}  // namespace

Notices &notices(bool on) {
    static Notices *const none = new NoNotices;
    if (!on) return *none;
    static BusNotices *const bus = new BusNotices;
    static const FinishAtExit finishAtExit{bus};
    return *bus;
}

std::unique_ptr<Notices> sessionBusNotices() {
    return std::make_unique<BusNotices>();
}

}  // namespace server
