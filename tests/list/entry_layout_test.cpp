// The entry layout: written from an entry's stored lines it is the layout of
// the values the reader gives, line ends as CR LF, however the entry was read,
// with one field folded as Search shows it or none.
#include "list/entry_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "support/entries.h"
#include "support/host.h"

namespace {

std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(EntryLayout, OfTheStoredLinesIsTheLayoutOfTheValuesRead) {
    e2e::Entry plain = e2e::sample_entry(1);
    e2e::Entry longest = e2e::sample_entry(2);
    longest.name = std::string(19, 'N');
    longest.baud = "1234567";
    longest.sysop = std::string(29, 'S');
    longest.voice = std::string(14, 'V');
    longest.features1 = std::string(63, 'f');
    e2e::Entry too_long = e2e::sample_entry(3);
    too_long.name = std::string(40, 'n');
    too_long.features2 = std::string(300, 'x');
    e2e::Entry stray = e2e::sample_entry(4);
    stray.os = "Un\rix";
    stray.software = std::string("Wild\0cat", 8);
    e2e::Entry huge = e2e::sample_entry(5);  // read line by line: it outgrows a block
    huge.features1 = std::string(600000, 'h');
    huge.software = "WildCat! MIXED Case";
    e2e::Entry empty;
    std::vector<e2e::Entry> entries = {plain, longest, too_long, stray, huge, empty, plain};

    e2e::Host host;
    host.write("list", e2e::list_bytes(entries));
    ListReader fp1;
    ASSERT_TRUE(fp1.open(host.path("list")).ok());
    std::size_t index = 0;
    while (fp1.next()) {
        BBS bbs;
        fp1.entry(bbs);
        std::string from_values;
        layout_bbs(bbs, from_values);
        char text[layout_size_limit];
        char* end = layout_entry(fp1, text);
        ASSERT_LE(static_cast<std::size_t>(end - text), layout_size_limit);
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)), with_crlf(from_values)) << "entry " << index;
        // As Search shows a match: the field searched in lower case.
        for (int i = 0; i < field_count; ++i) {
            Field which = static_cast<Field>(i);
            BBS folded = bbs;
            fold_case(field_of(folded, which));
            std::string expected;
            layout_bbs(folded, expected);
            end = layout_entry(fp1, text, which);
            EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)), with_crlf(expected))
                << "entry " << index << ", field " << i;
        }
        ++index;
    }
    EXPECT_EQ(index, entries.size());
}

TEST(EntryLayout, OfValuesAsEntered) {
    BBS bbs{"Moonbase", "555-0101", "2400", "24 hours", "Unix", "Waffle", "Files", "", "Sam", "sam", "555-0202"};
    std::string out = "kept";
    layout_bbs(bbs, out);
    EXPECT_EQ(out,
              "kept\n\nName:     Moonbase                      Phone:  555-0101            \n"
              "Software: Waffle                        OS:     Unix                \n"
              "Hours:    24 hours                      Baud:   2400   \n"
              "Sysop:    Sam                           Voice:  555-0202       \n"
              "Comments: Files" +
                  std::string(60, ' ') + "\n          " + std::string(65, ' ') + "\n");
}

}  // namespace
