// The queue's own lock is held for a copy in or out and around no other call, so it can be
// taken with or without the core lock.
#include "key_queue.h"

#include "locks.h"
#include "log_line.h"

namespace {

struct Queued {
    Display *display;
    XEvent event;
};
constexpr int kCapacity = 64;
Queued queue[kCapacity];
int head = 0;
std::atomic<int> count{0};
std::atomic<bool> fullSaid{false};

}  // namespace

bool queueKeyPress(Display *display, const XEvent *event) {
    bool room;
    {
        Locked locked(keyQueueLock);
        const int now = count.load(std::memory_order_relaxed);
        room = now < kCapacity;
        if (room) {
            queue[(head + now) % kCapacity] = Queued{display, *event};
            count.store(now + 1);
        }
    }
    if (!room)
        reportOnce(fullSaid, "more than %d key presses came while Vorna was busy; some of them did not reach it\n",
                   kCapacity);
    return room;
}

bool nextQueuedKeyPress(Display **display, XEvent *event) {
    Locked locked(keyQueueLock);
    const int now = count.load(std::memory_order_relaxed);
    if (now == 0) return false;
    *display = queue[head].display;
    *event = queue[head].event;
    head = (head + 1) % kCapacity;
    count.store(now - 1);
    return true;
}

bool keyPressesQueued() {
    return count.load() != 0;
}
