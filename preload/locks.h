// The preload layer's locks, and what fork() does with them.
//
// A program may fork from a signal handler (crash reporters and some engines do, every few ms),
// and the signal may land while that very thread is inside one of our calls, holding one of our
// locks. A fork handler that then waits for the lock waits for ever. So each lock knows which
// thread holds it, in the one word a waiter sleeps on (a pthread mutex keeps its owner in a
// second word, and a signal between the two writes would go unnoticed), and fork() waits for our
// locks only when its own thread holds none of them. Otherwise it takes none: the interrupted
// call lets go of its own locks once the handler returns, in the parent and in the child alike,
// and the child frees the locks other threads held, since those threads are not in it.
#ifndef VORNA_PRELOAD_LOCKS_H
#define VORNA_PRELOAD_LOCKS_H

#include <stdint.h>

#include <atomic>

struct OwnedLock {
    // 0 when free; else the holder's number, with the top bit set once someone waits.
    std::atomic<uint32_t> word{0};
};

void lock(OwnedLock &lock);
bool tryLock(OwnedLock &lock);
void unlock(OwnedLock &lock);

// Every lock of the layer, in the order fork() takes them. The key queue's is taken inside the
// core's; a table's is held for a scan of its table and never with another.
extern OwnedLock coreLock;
extern OwnedLock keyQueueLock;
extern OwnedLock glxTableLock;
extern OwnedLock eglTableLock;

struct Locked {
    explicit Locked(OwnedLock &lock) : lock_(lock) { ::lock(lock_); }
    ~Locked() { unlock(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    OwnedLock &lock_;
};

#endif
