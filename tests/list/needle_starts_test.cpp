// The look for where a folded text may start, at each load width, against a
// plain reading of the same bytes a byte at a time.
#include "list/needle_starts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "list/list_format.h"

#if KELVORA_SSE2

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The plain reading: the first byte from entry on that is a zero byte, a CR
// that no LF follows, or where the needle's first two bytes start (any
// second byte for a space); an owner line's last two bytes before a CR or
// LF. The bytes after stop are read as they are, as the loads read them.
// Then the entry that holds it.
const char* plain_first_entry(const char* entry, const char* stop, const std::string& text, bool owner) {
    const char* p = entry;
    int line_ends = 0;
    for (; p < stop; ++p) {
        if (*p == '\0' || (*p == '\r' && p[1] != '\n')) break;
        if (owner) {
            bool pair = text.size() == 1 ? p[1] == text[0] : *p == text[text.size() - 2] && p[1] == text.back();
            if (pair && (p[2] == '\r' || p[2] == '\n')) break;
        } else if (folded(*p) == text[0] && (text.size() == 1 || text[1] == ' ' || folded(p[1]) == text[1])) {
            break;
        }
        line_ends += *p == '\n';
    }
    int whole = line_ends / lines_per_entry;
    const char* start = entry;
    for (int seen = 0; seen < whole * lines_per_entry; ++start) seen += *start == '\n';
    return start;
}

struct Bytes {
    std::string text;
    std::vector<std::size_t> starts;  // of the entries
};

// Entries of eleven lines from the alphabet, the rare bytes rare or not, some
// lines ended in LF alone, some longer than a load or a field's limit, and a
// cut entry at the end now and then.
Bytes random_entries(std::mt19937& random, int count, bool rare_strays) {
    const std::string common = "aAbBxXyYzZ@[`{ 0\xc1\xe1\x80";
    const std::string strays("\r\0\n", 3);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        bytes.starts.push_back(bytes.text.size());
        for (int line = 0; line < lines_per_entry; ++line) {
            std::size_t length = pick(10) == 0 ? 30 + pick(60) : pick(14);
            for (std::size_t j = 0; j < length; ++j) {
                if (pick(rare_strays ? 2000 : 12) == 0)
                    bytes.text += strays[pick(2)];
                else
                    bytes.text += common[pick(common.size())];
            }
            bytes.text += pick(8) == 0 ? "\n" : "\r\n";
        }
    }
    if (pick(3) == 0) bytes.text += std::string("cut\r\nentry\r", 11);
    return bytes;
}

// Both kinds of text, each width: random entries (their rare bytes rare or
// not), a start at any entry, stale bytes behind stop.
TEST(NeedleStarts, EachWidthFindsTheEntryThatAPlainReadingFinds) {
    std::mt19937 random(35);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string text_bytes = "abxyz@[` 0\xc1\xe1";
    for (int round = 0; round < 800; ++round) {
        bool owner = round % 2 == 1;
        Bytes bytes = random_entries(random, 1 + static_cast<int>(pick(40)), round % 8 > 1);
        std::string text;
        for (std::size_t i = 1 + pick(4); i > 0; --i) text += text_bytes[pick(text_bytes.size())];
        // Mostly a text that the bytes seldom hold, so that the scan runs far.
        if (round % 4 < 2 || text == " ") text[0] = "`{"[pick(2)];
        if (owner && round % 3 == 0) text.back() = "`{"[pick(2)];
        NeedleStarts starts = owner ? NeedleStarts::owner_line(text) : NeedleStarts(text);
        ASSERT_TRUE(starts.usable()) << "[" << text << "]";
        std::string block = bytes.text;
        for (int i = 0; i < 80; ++i) block += "\n\r\0ax`{"[pick(7)];
        const char* stop = block.data() + bytes.text.size();
        for (std::size_t from : {std::size_t{0}, bytes.starts[pick(bytes.starts.size())], bytes.starts.back()}) {
            const char* entry = block.data() + from;
            const char* want = plain_first_entry(entry, stop, text, owner);
            EXPECT_EQ(starts.first_entry_sse2(entry, stop) - block.data(), want - block.data())
                << "sixteen-byte loads, round " << round << ", [" << text << "] from " << from;
            if (NeedleStarts::has_avx2()) {
                EXPECT_EQ(starts.first_entry_avx2(entry, stop) - block.data(), want - block.data())
                    << "thirty-two-byte loads, round " << round << ", [" << text << "] from " << from;
            }
        }
    }
}

// Long runs without a place: the byte-wide counters of line ends must not
// overflow, whatever the run's length.
TEST(NeedleStarts, CountsTheLineEndsOfLongRunsWithoutAPlace) {
    struct Case {
        const char* what;
        std::string line;
        std::size_t entries;
    } cases[] = {
        {"empty lines only", "\n", 9000},
        {"empty lines with CR", "\r\n", 9000},
        {"short lines", "ab\r\n", 9000},
        {"lines of a load", std::string(15, 'b') + "\r\n", 3000},
    };
    for (const Case& c : cases) {
        std::string text;
        for (std::size_t i = 0; i < c.entries * lines_per_entry; ++i) text += c.line;
        std::string cut = text + "x\r\n";
        std::string block = cut + std::string(80, '\n');
        const char* stop = block.data() + cut.size();
        for (const NeedleStarts& starts : {NeedleStarts("xy"), NeedleStarts::owner_line("xy")}) {
            EXPECT_EQ(starts.first_entry_sse2(block.data(), stop) - block.data(), static_cast<long>(text.size()))
                << c.what;
            if (NeedleStarts::has_avx2()) {
                EXPECT_EQ(starts.first_entry_avx2(block.data(), stop) - block.data(), static_cast<long>(text.size()))
                    << c.what;
            }
        }
    }
}

TEST(NeedleStarts, IsNotUsableForANeedleThatEveryValueOrNoneHolds) {
    struct Case {
        const char* what;
        std::string needle;
        bool usable;
    } cases[] = {
        {"empty", "", false},
        {"a space alone", " ", false},
        {"a line end", "a\n", false},
        {"a CR", "\ra", false},
        {"a zero byte", std::string("a\0", 2), false},
        {"two spaces", "  ", true},
        {"a letter", "a", true},
        {"a high byte", "\xe1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(NeedleStarts(c.needle).usable(), c.usable) << c.what;
    EXPECT_FALSE(NeedleStarts::owner_line("").usable());
    EXPECT_FALSE(NeedleStarts::owner_line("a\rb").usable());
    EXPECT_TRUE(NeedleStarts::owner_line("a").usable());
    EXPECT_TRUE(NeedleStarts::owner_line(" ").usable());
}

}  // namespace

#endif
