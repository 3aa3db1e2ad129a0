// The preload layer's locks. What they are and what fork() does with them: owned_lock.h.
#ifndef VORNA_PRELOAD_LOCKS_H
#define VORNA_PRELOAD_LOCKS_H

#include "owned_lock.h"

// Every lock of the layer, in the order fork() takes them. The key queues' are taken inside the
// core's (the Wayland keys' only tried there); a table's is held for a scan of its table and never
// with another.
extern OwnedLock coreLock;
extern OwnedLock keyQueueLock;
extern OwnedLock waylandKeyLock;
extern OwnedLock glxTableLock;
extern OwnedLock eglTableLock;

#endif
