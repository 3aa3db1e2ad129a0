#include "wayland_keyboard_listeners.h"

#include <stdlib.h>

#include <atomic>

namespace {

// A program has a listener or two for its keyboards, static ones mostly: the list stays short, and
// grows by one for each listener at an address not seen before.
std::atomic<KeyboardListener *> listeners{nullptr};

KeyboardListener *find(KeyboardListener *from, KeyboardListener *to, WaylandHandler *program) {
    for (KeyboardListener *l = from; l != to; l = l->next)
        if (l->program == program) return l;
    return nullptr;
}

}  // namespace

KeyboardListener *keyboardListenerFor(WaylandHandler *program, const WaylandHandler *handlers) {
    KeyboardListener *head = listeners.load(std::memory_order_acquire);
    if (KeyboardListener *found = find(head, nullptr, program)) return found;
    auto *made = static_cast<KeyboardListener *>(calloc(1, sizeof(KeyboardListener)));
    if (!made) return nullptr;
    for (int i = 0; i < kKeyboardEvents; ++i) made->handlers[i] = handlers[i];
    made->program = program;
    made->next = head;
    // A failed exchange loads the new head: look again only at what was added meanwhile.
    while (!listeners.compare_exchange_weak(made->next, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        if (KeyboardListener *found = find(made->next, head, program)) {
            free(made);
            return found;
        }
        head = made->next;
    }
    return made;
}
