// The list reader on its own: entries that cross its read blocks, and a file
// cut at every length.
#include "list/list_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/host.h"

namespace {

std::vector<std::string> values_of(const e2e::Entry& e) {
    return {e.name, e.phone, e.baud, e.hours, e.os, e.software, e.features1, e.features2, e.sysop, e.owner, e.voice};
}

std::vector<std::string> values_of(const BBS& b) {
    return {b.name, b.phone, b.baud, b.hours, b.os, b.software, b.features1, b.features2, b.sysop, b.owner, b.voice};
}

// Entries of many lengths, so that their lines end at every offset of a block.
std::vector<e2e::Entry> varied_entries(int count) {
    std::vector<e2e::Entry> entries;
    for (int i = 0; i < count; ++i) {
        e2e::Entry e = e2e::sample_entry(i, i % 3 ? "sam" : "ann");
        e.features1 = std::string(static_cast<std::size_t>(i % 64), 'f');
        e.features2 = i % 7 ? "" : "seventh";
        entries.push_back(e);
    }
    return entries;
}

TEST(ListReader, ReadsAListOfManyBlocksWholeEveryWay) {
    e2e::Host host;
    std::vector<e2e::Entry> entries = varied_entries(12000);  // about 2 MB
    std::string bytes = e2e::list_bytes(entries);
    host.write("list", bytes);

    for (int way = 0; way < 3; ++way) {
        ListReader fp1;
        ASSERT_TRUE(fp1.open(host.path("list")).ok());
        BBS bbs;
        std::string owner;
        std::size_t index = 0;
        std::uint64_t expected_start = 0;
        for (;;) {
            bool whole = way == 0 ? fp1.read_bbs(bbs) : way == 1 ? fp1.next_field(Field::owner, owner) : fp1.next();
            if (!whole) break;
            ASSERT_LT(index, entries.size());
            if (way != 0) fp1.entry(bbs);
            std::vector<std::string> want = values_of(entries[index]);
            for (auto& value : want) value += ' ';
            ASSERT_EQ(values_of(bbs), want) << "entry " << index << ", way " << way;
            if (way == 1) {
                ASSERT_EQ(owner, want[9]);
            }
            std::string stored = e2e::list_bytes({entries[index]});
            ASSERT_EQ(fp1.entry_start(), expected_start);
            ASSERT_EQ(fp1.entry_end(), expected_start + stored.size());
            if (index % 997 == 0) {
                ShownEntry shown = fp1.shown_entry(), want_shown = shown_entry_of(expected_start, stored);
                ASSERT_EQ(shown.offset, want_shown.offset);
                ASSERT_EQ(shown.length, want_shown.length);
                ASSERT_EQ(shown.head, want_shown.head);
                ASSERT_EQ(shown.digest, want_shown.digest);
            }
            expected_start += stored.size();
            ++index;
        }
        EXPECT_EQ(index, entries.size()) << "way " << way;
    }
}

TEST(ListReader, AFileCutAtAnyLengthGivesItsWholeEntriesOnly) {
    e2e::Host host;
    std::vector<e2e::Entry> entries = varied_entries(3);
    std::string bytes = e2e::list_bytes(entries);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        std::string cut = bytes.substr(0, length);
        host.write("list", cut);
        ListReader fp1;
        ASSERT_TRUE(fp1.open(host.path("list")).ok());
        BBS bbs;
        std::size_t whole = 0;
        while (fp1.read_bbs(bbs)) {
            EXPECT_EQ(bbs.name, entries[whole].name + " ");
            ++whole;
        }
        std::size_t line_ends = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n'));
        EXPECT_EQ(whole, line_ends / 11) << "cut at " << length;
    }
}

// The reader reads through the file-system seam: a read that fails ends the
// data as the end of the file does, whichever read it is, and only the whole
// entries before it are given, each as stored; read_error() tells it apart.
TEST(ListReader, AFailedReadEndsTheDataAfterWholeEntriesOnly) {
    std::vector<e2e::Entry> entries = varied_entries(6000);  // about 1 MB, several reads
    const std::string bytes = e2e::list_bytes(entries);
    std::size_t before = 0;
    for (long fail_at = 0;; ++fail_at) {
        FaultFileSystem fs;
        fs.put("list", bytes);
        fs.lose_power_at(fail_at);
        ListReader fp1;
        Status opened = fp1.open("/board/list", fs);
        if (!opened.ok()) {
            EXPECT_EQ(opened.kind, Status::Kind::cannot_open) << fail_at;
        }
        BBS bbs;
        std::size_t read = 0;
        while (fp1.read_bbs(bbs)) {
            ASSERT_LT(read, entries.size()) << fail_at;
            ASSERT_EQ(bbs.voice, entries[read].voice + " ") << fail_at;
            ASSERT_EQ(fp1.shown_entry().length, e2e::list_bytes({entries[read]}).size()) << fail_at;
            ++read;
        }
        EXPECT_FALSE(fp1.next()) << fail_at;
        // The caller can tell it from the end of the file.
        EXPECT_EQ(fp1.read_error(), opened.ok() && fs.lost_power() ? EIO : 0) << fail_at;
        EXPECT_GE(read, before) << fail_at;
        before = read;
        if (!fs.lost_power()) {
            EXPECT_EQ(read, entries.size());
            EXPECT_GT(fail_at, 5);  // the open, and more than one read
            break;
        }
    }
}

// A value keeps its field's limit of bytes (CR bytes not counted) and one
// space for its line end; the rest of a longer line is dropped, and the
// next line is the next value. Read whole, one field alone, and after next();
// in a read block, and line by line when another line is too long for one.
TEST(ListReader, AValueKeepsItsFieldsLimitOfBytesAndNoMore) {
    const std::size_t limits[field_count] = {19, 14, 7, 19, 19, 19, 63, 63, 29, 1024, 14};
    std::string pattern;
    for (int i = 0; pattern.size() < 1100; ++i) pattern += static_cast<char>('a' + i % 26);
    const std::string next = e2e::list_bytes({e2e::sample_entry(2)});
    for (int f = 0; f < field_count; ++f) {
        const Field which = static_cast<Field>(f);
        for (std::size_t length : {limits[f] - 1, limits[f], limits[f] + 1, limits[f] + 20}) {
            for (int variant = 0; variant < 3; ++variant) {
                const bool with_cr = variant == 1, by_lines = variant == 2;
                SCOPED_TRACE(std::string(field_name(which)) + " of " + std::to_string(length) +
                             (with_cr ? " bytes and a CR" : " bytes") + (by_lines ? ", read line by line" : ""));
                BBS stored;
                if (by_lines)
                    field_of(stored, static_cast<Field>((f + 1) % field_count)) = std::string(300 * 1024, 'h');
                std::string value = pattern.substr(0, length);
                if (with_cr) value.insert(length / 2, "\r");
                field_of(stored, which) = value;
                std::string bytes;
                for (int i = 0; i < field_count; ++i) bytes += field_of(stored, static_cast<Field>(i)) + "\r\n";
                e2e::Host host;
                host.write("list", bytes + next);
                const std::string want = pattern.substr(0, std::min(length, limits[f])) + " ";

                ListReader whole, one_field, walked;
                ASSERT_TRUE(whole.open(host.path("list")).ok());
                ASSERT_TRUE(one_field.open(host.path("list")).ok());
                ASSERT_TRUE(walked.open(host.path("list")).ok());
                BBS bbs, after_next;
                std::string alone;
                ASSERT_TRUE(whole.read_bbs(bbs));
                ASSERT_TRUE(one_field.next_field(which, alone));
                ASSERT_TRUE(walked.next());
                walked.entry(after_next);
                EXPECT_EQ(field_of(bbs, which), want);
                EXPECT_EQ(alone, want);
                EXPECT_EQ(field_of(after_next, which), want);
                // The next entry reads whole, in its place.
                ASSERT_TRUE(whole.read_bbs(bbs));
                EXPECT_EQ(bbs.name, e2e::sample_entry(2).name + " ");
                EXPECT_EQ(bbs.voice, e2e::sample_entry(2).voice + " ");
                EXPECT_FALSE(whole.read_bbs(bbs));
            }
        }
    }
}

TEST(ListReader, TheStoredOwnerLineDecidesAsItsValueDoes) {
    struct Case {
        std::string owner_line, account;
        bool owns;
    } cases[] = {
        {"sam", "sam", true},
        {"s\ram", "sam", true},                   // a stray CR is dropped on reading
        {std::string("sam\0x", 5), "sam", true},  // a zero byte ends the value
        {"sam ", "sam", false},
        {"sam", "sa", false},
        {"Sam", "sam", false},
        {"", "", true},
        {std::string(1024, 'a'), std::string(1024, 'a'), false},
        {std::string(1023, 'a'), std::string(1023, 'a'), true},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        e2e::Entry entry = e2e::sample_entry(1, c.owner_line);
        host.write("list", e2e::list_bytes({entry}));
        ListReader fp1;
        ASSERT_TRUE(fp1.open(host.path("list")).ok());
        ASSERT_TRUE(fp1.next());
        EXPECT_EQ(fp1.owned_by(c.account), c.owns) << "[" << c.owner_line << "]";
        BBS bbs;
        fp1.entry(bbs);
        EXPECT_EQ(owned_by(bbs.owner, c.account), c.owns) << "[" << c.owner_line << "]";
    }
}

// Passing over the entries of others looks at their owner lines alone; it
// must give the very entries that a whole read and owned_by give, wherever
// the owner line stands in a block and whatever stray bytes it holds.
TEST(ListReader, NextOwnedGivesTheEntriesAWholeReadFindsOwned) {
    struct Case {
        const char* what;
        std::string owner_line;
    } cases[] = {
        {"the account", "sam"},
        {"another account", "ann"},
        {"a stray CR inside", "s\ram"},
        {"a stray CR at the end", "sam\r"},
        {"a zero byte after the account", std::string("sam\0x", 5)},
        {"a zero byte first", std::string("\0sam", 4)},
        {"a trailing space", "sam "},
        {"a prefix of the account", "sa"},
        {"the account and more", "samuel"},
        {"empty", ""},
        {"sixteen bytes", std::string(16, 's')},
        {"longer than one load", "sam" + std::string(40, 'x')},
        {"at the limit", std::string(1024, 's')},
    };
    std::vector<e2e::Entry> entries = varied_entries(12000);
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].owner = cases[(i * 7 + i / 13) % (sizeof cases / sizeof cases[0])].owner_line;
    e2e::Host host;
    host.write("list", e2e::list_bytes(entries));
    for (const std::string& account :
         std::vector<std::string>{"sam", "ann", "", "s", std::string(16, 's'), std::string(1024, 's')}) {
        std::vector<std::uint64_t> want;
        {
            ListReader fp1;
            ASSERT_TRUE(fp1.open(host.path("list")).ok());
            while (fp1.next())
                if (fp1.owned_by(account)) want.push_back(fp1.entry_start());
        }
        std::vector<std::uint64_t> got;
        ListReader fp1;
        ASSERT_TRUE(fp1.open(host.path("list")).ok());
        BBS bbs;
        while (fp1.next_owned(account)) {
            got.push_back(fp1.entry_start());
            fp1.entry(bbs);
            EXPECT_TRUE(owned_by(bbs.owner, account)) << "[" << account << "] at " << fp1.entry_start();
        }
        EXPECT_FALSE(fp1.next_owned(account));
        EXPECT_EQ(got, want) << "[" << account << "]";
        if (account == "sam" || account == "ann") {
            EXPECT_FALSE(want.empty()) << account;
        }
    }
}

// The entries (by their start) whose value of the field, read whole and
// folded, holds needle; and those next_holding gives.
std::vector<std::uint64_t> entries_whose_values_hold(const std::string& path, Field which, const std::string& needle) {
    std::vector<std::uint64_t> found;
    ListReader fp1;
    EXPECT_TRUE(fp1.open(path).ok());
    std::string value;
    while (fp1.next_field(which, value)) {
        fold_case(value);
        if (value.find(needle) != std::string::npos) found.push_back(fp1.entry_start());
    }
    return found;
}

std::vector<std::uint64_t> entries_holding(const std::string& path, Field which, const std::string& needle) {
    std::vector<std::uint64_t> found;
    ListReader fp1;
    EXPECT_TRUE(fp1.open(path).ok());
    while (fp1.next_holding(which, needle)) found.push_back(fp1.entry_start());
    return found;
}

// Looking for a folded string in one field's stored lines must find the
// entries whose values, read whole and folded, hold it: random lines around
// the field limits, with bytes next to A-Z, high bytes, stray CR and zero
// bytes, and strings taken from the values, ending in their space too.
TEST(ListReader, NextHoldingFindsWhatTheFoldedValuesHold) {
    const std::string alphabet = std::string("aAzZ@[`{ x\xc1\xe1\r", 14) + std::string(1, '\0');
    std::mt19937 random(11);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<e2e::Entry> entries = varied_entries(3000);
    for (e2e::Entry& e : entries) {
        for (std::string* value : {&e.name, &e.phone, &e.hours, &e.os, &e.software, &e.sysop}) {
            value->clear();
            std::size_t length = pick(8) == 0 ? 20 + pick(20) : pick(12);
            for (std::size_t i = 0; i < length; ++i) *value += alphabet[pick(alphabet.size())];
        }
    }
    e2e::Host host;
    host.write("list", e2e::list_bytes(entries));
    for (int round = 0; round < 60; ++round) {
        Field which = static_cast<Field>(pick(field_count));
        std::string needle;
        if (round % 3 == 0) {
            std::string value;
            ListReader fp1;
            ASSERT_TRUE(fp1.open(host.path("list")).ok());
            for (std::size_t skip = pick(entries.size()); fp1.next_field(which, value) && skip > 0;) --skip;
            std::size_t from = pick(value.size() + 1);
            needle = value.substr(from, pick(round % 2 ? 6 : 16));
        } else {
            for (std::size_t i = pick(4); i > 0; --i) needle += alphabet[pick(alphabet.size() - 2)];
        }
        fold_case(needle);
        EXPECT_EQ(entries_holding(host.path("list"), which, needle),
                  entries_whose_values_hold(host.path("list"), which, needle))
            << "field " << static_cast<int>(which) << " [" << needle << "]";
    }
}

// A search passes over whole runs of entries in which no line can hold the
// text: in a list of many blocks where few entries match, with the text, a
// stray CR or a zero byte planted in any field and at either end of a
// line, it must give the entries that the values read whole give.
TEST(ListReader, NextHoldingPassesOverRunsWithoutAMatch) {
    struct Case {
        const char* what;
        std::string planted;
        std::string needle;
    } cases[] = {
        {"the text", "xyzzy", "xyzzy"},
        {"the text in capitals", "XYZZY", "xyzzy"},
        {"the text cut by a stray CR", "x\ryzzy", "xyzzy"},
        {"the text cut by stray CRs", "x\r\r\ryzzy", "xyzzy"},
        {"the text cut by a zero byte", std::string("xy\0zzy", 6), "xyzzy"},
        {"the text before the line end", "pre xyz", "xyz "},
        {"one byte", "`", "`"},
        {"a high byte", "\xc1\xe1", "\xe1\xc1"},
        {"a stray CR alone", "\r", "qq"},
        {"a zero byte alone", std::string(1, '\0'), "qq"},
        {"a text longer than a field", std::string(90, 'w'), "ww "},
    };
    std::mt19937 random(35);
    for (const Case& c : cases) {
        std::vector<e2e::Entry> entries = varied_entries(6000);
        for (int planted = 0; planted < 12; ++planted) {
            e2e::Entry& e = entries[random() % entries.size()];
            std::string* values[] = {&e.name, &e.phone, &e.hours, &e.os, &e.software, &e.sysop, &e.features1};
            std::string& value = *values[random() % 7];
            value = random() % 2 ? c.planted + value : value + c.planted;
        }
        e2e::Host host;
        host.write("list", e2e::list_bytes(entries));
        for (Field which : {Field::name, Field::phone, Field::hours, Field::os, Field::software, Field::sysop}) {
            EXPECT_EQ(entries_holding(host.path("list"), which, c.needle),
                      entries_whose_values_hold(host.path("list"), which, c.needle))
                << c.what << ", field " << static_cast<int>(which);
        }
    }
}

}  // namespace

// The line-end count that Add and the rewrites use, against a plain count:
// every length and start around its sixteen- and eight-byte steps, runs
// long enough to fill its byte-wide counters, and bytes that differ from a
// line end only in the high bit.
namespace {

std::uint64_t plain_count(const char* data, std::size_t size) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < size; ++i) count += data[i] == '\n';
    return count;
}

TEST(CountLineEnds, AgreesWithAPlainCount) {
    std::mt19937 random(7);
    std::string mixed(9000, ' ');
    const char bytes[] = {'\n', '\r', '\x8a', '\x0b', '\x09', 'a', '\0', '\xff'};
    for (char& c : mixed) c = bytes[random() % sizeof bytes];
    const std::string texts[] = {mixed, std::string(70000, '\n'), std::string(5000, '\x8a'),
                                 std::string(4100, '\n') + std::string(4100, '\x8a')};
    for (const std::string& text : texts) {
        for (std::size_t start = 0; start < 17; ++start) {
            for (std::size_t size :
                 {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{15}, std::size_t{16},
                  std::size_t{17}, std::size_t{4079}, std::size_t{4080}, std::size_t{4096}, text.size() - start}) {
                if (start + size > text.size()) continue;
                EXPECT_EQ(count_line_ends(text.data() + start, size), plain_count(text.data() + start, size))
                    << "start " << start << ", size " << size << " of " << text.size();
            }
        }
    }
}

}  // namespace
