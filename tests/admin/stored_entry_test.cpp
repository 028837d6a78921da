// The stored form of an imported entry: most entries are printable ASCII
// and are stored as they are; every other entry is converted a character
// at a time. Both must give the same for every entry.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "admin/fields.h"
#include "admin/import_list.h"

namespace {

using admin::ImportedEntry;

// Random entries near what each field takes: printable ASCII mostly, with
// DEL, control bytes, CP437's characters and others in UTF-8, bytes no
// UTF-8 has, values missing, held short or one character too long, an
// empty owner, problems found while reading, and --owner.
TEST(StoredEntry, AsGivenAndConvertedAgree) {
    const std::string pieces[] = {"\x7F",
                                  "\t",
                                  "\r",
                                  "\n",
                                  "\x1A",
                                  "\xC3\xA9",
                                  "\xE2\x95\x90",
                                  "\xC3\x9F",
                                  "\xCE\xB2",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80",
                                  "\xFF",
                                  "\x80",
                                  "\xC3",
                                  "\"",
                                  "\\"};
    std::mt19937 random(23);
    const std::string owner = "sam";
    for (int round = 0; round < 20000; ++round) {
        ImportedEntry entry;
        entry.number = 1 + random() % 5;
        entry.object = random() % 50 != 0;
        if (random() % 30 == 0) entry.problems.push_back("unknown field \"x\"");
        if (!entry.object) entry.problems.assign(1, "the entry is a number, not an object");
        for (int i = 0; i < field_count; ++i) {
            Field which = static_cast<Field>(i);
            entry.present[i] = random() % 40 != 0;
            if (random() % 60 == 0) entry.cut_length[i] = 5000;
            std::size_t limit = which == Field::owner ? 12 : admin::add_length(which);
            std::size_t length = random() % 12 == 0 ? limit + random() % 3 : random() % (limit + 1);
            if (which == Field::owner && random() % 20 == 0) length = 0;
            if (which == Field::owner && random() % 20 == 0) length = admin::add_length(which) + random() % 2;
            std::string& value = entry.values[i];
            bool odd = random() % 3 == 0;
            while (value.size() < length) {
                if (odd && random() % 8 == 0)
                    value += pieces[random() % std::size(pieces)];
                else
                    value += static_cast<char>(0x20 + random() % 0x5F);
            }
        }
        const std::string* given = random() % 4 == 0 ? &owner : nullptr;
        std::string fast = "before\r\n", slow = fast, fast_why, slow_why;
        bool fast_ok = admin::stored_entry(entry, given, fast, fast_why);
        bool slow_ok = admin::stored_entry_converted(entry, given, slow, slow_why);
        ASSERT_EQ(fast_ok, slow_ok) << round << ": " << slow_why;
        EXPECT_EQ(fast, slow) << round;
        EXPECT_EQ(fast_why, slow_why) << round;
    }
}

}  // namespace
