// The listeners a Wayland program's keyboards are given: libwayland hands back only the proxy and
// its listener, so the listener alone must lead to the program's, for any number of the
// program's listeners and whatever thread adds them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wayland_keyboard_listeners.h"

namespace {

void ours() {}
void others() {}
const WaylandHandler oursAll[kKeyboardEvents] = {ours, ours, ours, ours, ours, ours};
const WaylandHandler othersAll[kKeyboardEvents] = {others, others, others, others, others, others};

// Stand-ins for the program's listeners: only their addresses count.
struct ProgramListener {
    WaylandHandler handlers[kKeyboardEvents];
};

TEST(WaylandKeyboardListeners, EachProgramListenerHasOneThatLeadsBackToIt) {
    static ProgramListener first, second;
    KeyboardListener *a = keyboardListenerFor(first.handlers, oursAll);
    KeyboardListener *b = keyboardListenerFor(second.handlers, oursAll);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The handlers of the first making stay: a later caller's do not replace them.
    EXPECT_EQ(keyboardListenerFor(first.handlers, othersAll), a);
    for (WaylandHandler h : a->handlers) EXPECT_EQ(h, ours);
    // What libwayland holds is the start of the handlers.
    EXPECT_EQ(static_cast<void *>(a->handlers), static_cast<void *>(a));
    EXPECT_EQ(programListenerOf(a->handlers), first.handlers);
    EXPECT_EQ(programListenerOf(b->handlers), second.handlers);
}

TEST(WaylandKeyboardListeners, NoCountOfListenersIsTooMany) {
    static ProgramListener many[2000];
    std::vector<KeyboardListener *> made;
    for (ProgramListener &p : many) {
        made.push_back(keyboardListenerFor(p.handlers, oursAll));
        ASSERT_NE(made.back(), nullptr);
    }
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(programListenerOf(made[i]->handlers), many[i].handlers);
        EXPECT_EQ(keyboardListenerFor(many[i].handlers, oursAll), made[i]);
    }
}

TEST(WaylandKeyboardListeners, ThreadsAddingTheSameListenersAtOnceGetTheSameOnes) {
    constexpr int kThreads = 4, kListeners = 3000;
    static ProgramListener shared[kListeners];
    std::vector<std::vector<KeyboardListener *>> got(kThreads, std::vector<KeyboardListener *>(kListeners));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, &waiting, t] {
            // All at once, each going through the listeners in the same order: they meet often.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kListeners; ++i) got[t][i] = keyboardListenerFor(shared[i].handlers, oursAll);
        });
    for (std::thread &t : threads) t.join();
    int madeAgain = 0;
    for (int i = 0; i < kListeners; ++i) {
        ASSERT_NE(got[0][i], nullptr);
        EXPECT_EQ(programListenerOf(got[0][i]->handlers), shared[i].handlers);
        for (int t = 1; t < kThreads; ++t) madeAgain += got[t][i] != got[0][i];
    }
    EXPECT_EQ(madeAgain, 0) << "times a thread was handed a listener of its own for a program listener another had";
}

}  // namespace
