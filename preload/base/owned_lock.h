// The locks of the libraries that go into the program (the preload layer, the Vulkan layer), and
// what fork() does with them.
//
// A program may fork from a signal handler (crash reporters and some engines do, every few ms),
// and the signal may land while that very thread is inside one of our calls, holding one of our
// locks. A fork handler that then waits for the lock waits for ever. So each lock knows which
// thread holds it, in the one word a waiter sleeps on (a pthread mutex keeps its owner in a
// second word, and a signal between the two writes would go unnoticed), and fork() waits for a
// library's locks only when its own thread holds none of them. Otherwise it takes none: the
// interrupted call lets go of its own locks once the handler returns, in the parent and in the
// child alike, and the child frees the locks other threads held, since those threads are not in
// it.
//
// Each library links a copy of its own (hidden), with its own thread numbers and its own fork
// handlers, and names its locks once, from a constructor.
#ifndef VORNA_OWNED_LOCK_H
#define VORNA_OWNED_LOCK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct OwnedLock {
    // 0 when free; else the holder's number, with the top bit set once someone waits.
    std::atomic<uint32_t> word{0};
};

void lock(OwnedLock &lock);
bool tryLock(OwnedLock &lock);
void unlock(OwnedLock &lock);

enum class ForkWaits {
    ForTheLocks,  // fork() takes them all, in order, unless its thread holds one
    Never,        // fork() takes none; the child frees those that other threads held
};

// The library's locks, in the order fork() takes them; `order` must live for the process.
// Called once.
void guardLocksAtFork(OwnedLock *const *order, size_t count, ForkWaits waits);

struct Locked {
    explicit Locked(OwnedLock &lock) : lock_(lock) { ::lock(lock_); }
    ~Locked() { unlock(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    OwnedLock &lock_;
};

#endif
