// The layer's tables and what looks things up in them (tables.h).
#include "tables.h"

#include "log_line.h"

#include <atomic>

namespace vorna_vk {

OwnedLock tables;
Table<Instance, 8> instances;
Table<Device, 8> devices;
Table<Surface, 32> surfaces;
Table<Swapchain, 32> swapchains;
Table<Queue, 32> queues;
Lending lending;
__thread Presenting presenting __attribute__((tls_model("initial-exec")));

namespace {
// One flag for every device: markLost passes it to reportOnce, whichever device was lost.
std::atomic<bool> lostSaid{false};
}  // namespace

// The handle test matters because an entry whose handle is null is free and may be reused.
Instance *instanceOf(const void *dispatchable) {
    void *key = keyOf(dispatchable);
    return instances.find([key](const Instance &i) { return i.handle && i.key == key; });
}

Device *deviceOf(const void *dispatchable) {
    void *key = keyOf(dispatchable);
    return devices.find([key](const Device &d) { return d.handle && d.key == key; });
}

// The flag is set on every call; only the message is limited by lostSaid.
void markLost(Device *device, const char *where) {
    device->lost = true;
    reportOnce(lostSaid, "%s(): the Vulkan device was lost; Vorna records nothing more from it\n", where);
}

}  // namespace vorna_vk
