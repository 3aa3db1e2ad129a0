// The README's table of settings against the one table the code reads them by: every key a row
// of its own with the default the code applies, and no key the code does not know.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "settings_table.h"

namespace {

struct Row {
    const char *name;
    const char *defaultText;
};

#define ROW(NAME, field, kind, defaultText, values, readBy, start) {#NAME, defaultText},
const Row kRows[] = {VORNA_SETTINGS(ROW)};
#undef ROW

// The README's lines of the table under "| Key | Value | Default | Example |", by key.
std::set<std::string> readmeKeys(std::string *table) {
    std::ifstream readme(VORNA_README);
    std::set<std::string> keys;
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| Key | Value | Default |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.rfind("|", 0) != 0) break;
        if (line.rfind("| `", 0) != 0) continue;
        keys.insert(line.substr(3, line.find('`', 3) - 3));
        *table += line + "\n";
    }
    return keys;
}

TEST(SettingsTable, TheReadmeListsEveryKeyWithItsDefault) {
    std::string table;
    const std::set<std::string> keys = readmeKeys(&table);
    ASSERT_FALSE(keys.empty()) << "no settings table in " << VORNA_README;
    std::set<std::string> known;
    for (const Row &row : kRows) {
        known.insert(row.name);
        const std::string start = std::string("| `") + row.name + "` |";
        const size_t at = table.find(start);
        ASSERT_NE(at, std::string::npos) << row.name << " has no row in the README's table";
        const std::string line = table.substr(at, table.find('\n', at) - at);
        // A key whose default is nothing says so in words.
        const std::string shown = *row.defaultText ? std::string("| `") + row.defaultText + "`" : "| (none) |";
        EXPECT_NE(line.find(shown), std::string::npos)
            << row.name << "'s default is " << row.defaultText << ", the README says:\n"
            << line;
    }
    for (const std::string &key : keys) EXPECT_EQ(known.count(key), 1u) << "the README names " << key << ", no setting";
}

}  // namespace
