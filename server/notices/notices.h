// Desktop notices: what became of a recording or a save, told to the desktop's notification
// service (org.freedesktop.Notifications) on the user's session bus. Telling never waits: the
// notice goes to a thread of its own, which talks to the bus through sd-bus, and a bus or a
// service that is missing or slow costs a recording, a save or the server's exit nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace server {

struct Notice {
    std::string summary;
    std::string body;  // plain text; escaped on the way where the service reads markup
    // The file the notice is about, shown after the body: as a file:// link where the service
    // takes links, else as its path.
    std::string file;
};

namespace notice {
Notice recording(const std::string &program, const std::string &path);
Notice recordingSaved(const std::string &path, double seconds);
Notice clipSaved(const std::string &path, double seconds);
// From the ERROR line that was logged: its "call(): " and its line end go.
Notice recordingFailed(const std::string &line);
Notice saveFailed(const std::string &line);
}  // namespace notice

class Notices {
public:
    virtual ~Notices() = default;
    // Hands the notice over and returns at once; it may be lost, it is never waited for.
    // `verbosity` filters the one DEBUG line said when nobody can be told.
    virtual void tell(const Notice &notice, uint32_t verbosity) = 0;
};

// The process's notices: over the session bus for NOTIFY = on, and none for off. The bus is
// reached at the first notice; at exit, what is still queued has a moment to go out.
Notices &notices(bool on);

// Notices of their own over the session bus that the environment names now (for tests). The
// destructor gives what is queued the same moment to go out.
std::unique_ptr<Notices> sessionBusNotices();

}  // namespace server
