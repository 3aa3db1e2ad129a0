// The lock of one of the layer's fixed tables (GLX drawables, EGL surfaces). It is held for a
// scan of its table and nothing else, never together with the core lock, so the locks need no
// order; fork() waits for it as for the core lock, or a child could find it taken for good.
#ifndef VORNA_PRELOAD_TABLE_LOCK_H
#define VORNA_PRELOAD_TABLE_LOCK_H

#include <pthread.h>

struct TableLock {
    pthread_mutex_t mutex;
    pthread_once_t forkWatch;
};
#define VORNA_TABLE_LOCK_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, PTHREAD_ONCE_INIT}

template <TableLock &lock>
struct ForkWatch {
    static void before() { pthread_mutex_lock(&lock.mutex); }
    static void after() { pthread_mutex_unlock(&lock.mutex); }
    static void install() { pthread_atfork(before, after, after); }
};

// Makes fork() wait for `lock`; called before its table is first filled.
template <TableLock &lock>
void watchForks() {
    pthread_once(&lock.forkWatch, ForkWatch<lock>::install);
}

struct Locked {
    explicit Locked(TableLock &lock) : lock_(lock) { pthread_mutex_lock(&lock_.mutex); }
    ~Locked() { pthread_mutex_unlock(&lock_.mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    TableLock &lock_;
};

#endif
