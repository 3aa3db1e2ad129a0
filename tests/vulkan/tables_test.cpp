// The layer's tables grow without moving an entry: the present holds pointers into them.
// gtest first: the Xlib headers behind the layer's define None and Bool as macros.
#include <gtest/gtest.h>

#include "tables.h"

#include <vector>

using namespace vorna_vk;

namespace {

struct Entry {
    void *handle = nullptr;
    int value = 0;
};

TEST(VulkanTables, GrowPastTheirFirstBlockWithoutMovingAnEntry) {
    static Table<Entry, 4> table;
    std::vector<Entry *> taken;
    for (int i = 0; i < 11; ++i) {
        Entry *entry = table.vacant();
        ASSERT_NE(entry, nullptr);
        *entry = Entry{entry, i};
        taken.push_back(entry);
    }
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(table.find([i](const Entry &e) { return e.handle && e.value == i; }), taken[i]);
        EXPECT_EQ(taken[i]->value, i) << "an entry moved or was overwritten";
    }
    // A freed entry is the next one handed out, wherever it lies.
    *taken[6] = Entry{};
    EXPECT_EQ(table.vacant(), taken[6]);
    int count = 0;
    table.each([&count](Entry &e) { count += e.handle != nullptr; });
    EXPECT_EQ(count, 10);
}

}  // namespace
