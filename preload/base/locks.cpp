/*
 * Defines the layer's five locks and, from a constructor, has fork() take them in forkOrder's
 * order.
 */
#include "locks.h"

OwnedLock coreLock;
OwnedLock keyQueueLock;
OwnedLock waylandKeyLock;
OwnedLock glxTableLock;
OwnedLock eglTableLock;

namespace {

OwnedLock *const forkOrder[] = {&coreLock, &keyQueueLock, &waylandKeyLock, &glxTableLock, &eglTableLock};

__attribute__((constructor)) void watchForks() {
    guardLocksAtFork(forkOrder, sizeof forkOrder / sizeof forkOrder[0], ForkWaits::ForTheLocks);
}

}  // namespace
