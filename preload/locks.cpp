#include "locks.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

OwnedLock coreLock;
OwnedLock keyQueueLock;
OwnedLock waylandKeyLock;
OwnedLock glxTableLock;
OwnedLock eglTableLock;

namespace {

constexpr uint32_t kWaiting = 1u << 31;
OwnedLock *const forkOrder[] = {&coreLock, &keyQueueLock, &waylandKeyLock, &glxTableLock, &eglTableLock};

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
    for (OwnedLock *lock : forkOrder)
        if (heldHere(*lock)) return;
    for (OwnedLock *lock : forkOrder) ::lock(*lock);
    forkTookLocks = true;
}

void afterForkInParent() {
    if (!forkTookLocks) return;
    for (OwnedLock *lock : forkOrder) unlock(*lock);
}

// The child has this one thread: a lock is either its own or free.
void afterForkInChild() {
    for (OwnedLock *lock : forkOrder)
        if (forkTookLocks || !heldHere(*lock)) lock->word.store(0, std::memory_order_relaxed);
}

__attribute__((constructor)) void watchForks() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

}  // namespace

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
