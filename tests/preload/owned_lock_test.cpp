// The locks of the in-process libraries across fork(): the child's only thread never finds a lock
// another thread held, and a fork from inside one of our calls (a signal handler's) never waits
// for the lock its own thread holds. Each case runs in a process of its own, as each library
// names its locks once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "owned_lock.h"

namespace {

enum Outcome {
    Passed = 0,
    LockedInTheChild = 10,  // the child found a lock taken that no thread of its own holds
    OwnLockLost,            // the forking thread's own lock was freed under it
    HalfWritten,            // the child saw what a holder was in the middle of writing
    NotOursAfterAll,        // the parent lost track of a lock
    ChildHung,
};

OwnedLock first, second;
OwnedLock *const order[] = {&first, &second};
std::atomic<int> written{0};

int childOutcome(bool forkingThreadHolds, bool waits) {
    if (!tryLock(second)) return LockedInTheChild;
    unlock(second);
    if (forkingThreadHolds) {
        if (tryLock(first)) return OwnLockLost;
        unlock(first);  // as the interrupted call does once the handler returns
    } else if (waits && written.load() != 2) {
        return HalfWritten;
    }
    if (!tryLock(first)) return LockedInTheChild;
    unlock(first);
    return Passed;
}

// In a process of its own: `first` held by another thread or by the forking one, then fork().
int forkWithTheLockHeld(ForkWaits waits, bool forkingThreadHolds) {
    guardLocksAtFork(order, 2, waits);
    std::atomic<bool> holding{false};
    std::thread holder;
    if (forkingThreadHolds) {
        lock(first);
    } else {
        holder = std::thread([&] {
            lock(first);
            written = 1;
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            written = 2;
            unlock(first);
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(childOutcome(forkingThreadHolds, waits == ForkWaits::ForTheLocks));
    }
    int result = Passed;
    if (forkingThreadHolds) {
        if (tryLock(first)) result = NotOursAfterAll;
        unlock(first);
    } else {
        holder.join();
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return ChildHung;
    if (result == Passed) result = WEXITSTATUS(status);
    if (!tryLock(first) || !tryLock(second)) return NotOursAfterAll;
    return result;
}

TEST(Locks, AForkedChildFindsEveryLockFreeOrItsOwn) {
    struct Case {
        const char *name;
        ForkWaits waits;
        bool forkingThreadHolds;
    } cases[] = {
        {"waiting, another thread holds one", ForkWaits::ForTheLocks, false},
        {"waiting, the forking thread holds one", ForkWaits::ForTheLocks, true},
        {"never waiting, another thread holds one", ForkWaits::Never, false},
        {"never waiting, the forking thread holds one", ForkWaits::Never, true},
    };
    for (const Case &c : cases) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            _exit(forkWithTheLockHeld(c.waits, c.forkingThreadHolds));
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the fork hung";
        EXPECT_EQ(WEXITSTATUS(status), Passed) << c.name;
    }
}

}  // namespace
