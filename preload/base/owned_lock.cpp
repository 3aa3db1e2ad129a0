#include "owned_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t kWaiting = 1u << 31;

OwnedLock *const *forkOrder = nullptr;
size_t forkOrderCount = 0;
bool forkWaits = false;

// A number per thread, never 0; a forked child's thread keeps its parent's. Initial-exec for the
// reason real_dlsym.cpp gives.
std::atomic<uint32_t> threadsNumbered{0};
__thread uint32_t threadNumber __attribute__((tls_model("initial-exec")));
// Whether this thread's fork took every lock (else it took none); read by its after-handlers.
__thread bool forkTookLocks __attribute__((tls_model("initial-exec")));

uint32_t self() {
    if (!threadNumber) threadNumber = threadsNumbered.fetch_add(1, std::memory_order_relaxed) % (kWaiting - 1) + 1;
    return threadNumber;
}

void futex(OwnedLock &lock, int operation, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&lock.word), operation, value, nullptr, nullptr, 0);
}

bool heldHere(const OwnedLock &lock) {
    return (lock.word.load(std::memory_order_relaxed) & ~kWaiting) == self();
}

void beforeFork() {
    forkTookLocks = false;
    if (!forkWaits) return;
    for (size_t i = 0; i < forkOrderCount; ++i)
        if (heldHere(*forkOrder[i])) return;
    for (size_t i = 0; i < forkOrderCount; ++i) ::lock(*forkOrder[i]);
    forkTookLocks = true;
}

void afterForkInParent() {
    if (!forkTookLocks) return;
    for (size_t i = 0; i < forkOrderCount; ++i) unlock(*forkOrder[i]);
}

// The child has this one thread: a lock is either its own or free.
void afterForkInChild() {
    for (size_t i = 0; i < forkOrderCount; ++i)
        if (forkTookLocks || !heldHere(*forkOrder[i])) forkOrder[i]->word.store(0, std::memory_order_relaxed);
}

}  // namespace

void guardLocksAtFork(OwnedLock *const *order, size_t count, ForkWaits waits) {
    forkOrder = order;
    forkOrderCount = count;
    forkWaits = waits == ForkWaits::ForTheLocks;
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

bool tryLock(OwnedLock &lock) {
    uint32_t free = 0;
    return lock.word.compare_exchange_strong(free, self(), std::memory_order_acquire, std::memory_order_relaxed);
}

void lock(OwnedLock &lock) {
    const uint32_t me = self();
    uint32_t seen = 0;
    if (lock.word.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (;;) {
        // Taken after a wait, the lock keeps the mark: others may still wait, and the unlock wakes one.
        if (seen == 0) {
            if (lock.word.compare_exchange_weak(seen, me | kWaiting, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                return;
            continue;
        }
        if (!(seen & kWaiting) && !lock.word.compare_exchange_weak(seen, seen | kWaiting, std::memory_order_relaxed))
            continue;
        futex(lock, FUTEX_WAIT_PRIVATE, seen | kWaiting);
        seen = lock.word.load(std::memory_order_relaxed);
    }
}

void unlock(OwnedLock &lock) {
    if (lock.word.exchange(0, std::memory_order_release) & kWaiting) futex(lock, FUTEX_WAKE_PRIVATE, 1);
}
