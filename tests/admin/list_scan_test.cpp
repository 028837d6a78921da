// check's raw scanner: each fault at its entry and line, whatever the pieces
// the bytes come in.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "admin/check.h"
#include "admin/list_scan.h"
#include "admin/raw_lines.h"
#include "list/address.h"

namespace {

using namespace std::string_literals;

std::string entry(const std::string& name, const std::string& phone = "555-0101", const std::string& owner = "sam") {
    std::string e;
    for (const std::string& v :
         {name, phone, std::string("2400"), std::string("24 hours"), std::string("Unix"), std::string("Waffle"),
          std::string("Files"), std::string(""), std::string("Sue"), owner, std::string("555-0202")})
        e += v + "\r\n";
    return e;
}

// The problems as check writes them, the bytes fed in pieces of piece bytes.
std::vector<std::string> scan(const std::string& bytes, std::size_t piece = 0) {
    std::vector<std::string> lines;
    // The scanner hands over each problem through this callback, and lines keeps the order in
    // which they come.
    admin::ListScanner scanner([&](const admin::Problem& p) { lines.push_back(admin::describe("list", p)); });
    // Zero means one feed of everything; the one added keeps the step above zero for any input.
    // With empty bytes the loop does not run, and finish is called on a scanner that was fed
    // nothing.
    if (piece == 0) piece = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        scanner.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    // Whether the last entry is partial is known only when no more bytes will come, so finish must
    // run before lines is returned.
    scanner.finish();
    return lines;
}

TEST(ListScanner, EachFaultAtItsEntryAndLine) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> problems;
    } cases[] = {
        {"whole entries", entry("A") + entry("B", "555-0102"), {}},
        {"an empty list", "", {}},
        {"a DOS end-of-file mark", entry("A") + "\x1a", {}},
        // Three lines that came into the entry would read the same as an
        // entry cut short after it: it is not kept.
        {"a partial entry",
         entry("A") + "B\r\n555\r\n9600\r\n",
         {"list:1: entry 1: the entry in lines 1 to 11 stands before the partial entry at the end, where lines that "
          "came in would read the same: repair gives it up whole",
          "list:12: entry 2: a partial entry at the end, 3 of 11 lines: the door does not show it"}},
        // A last line without its line end says the data was cut there.
        {"a partial line",
         entry("A") + "B\r\n55",
         {"list:12: entry 2: a partial entry at the end, 2 of 11 lines, the last without a line end: the door does "
          "not show it"}},
        {"the last line end missing",
         entry("A").substr(0, entry("A").size() - 2),
         {"list:1: entry 1: the entry's last line has no line end, so the door does not show the entry"}},
        {"a long name",
         entry("Twenty-five characters!!!"),
         {"list:1: entry 1, name: the line holds 25 bytes, more than the field's 19: the door keeps the first 19 and "
          "drops 6; repair gives the entry up whole"}},
        {"CR bytes do not count in the length",
         entry("Nineteen characters\r\r"),
         {"list:1: entry 1, name: 2 stray CRs inside the line (the door drops them); repair gives the entry up whole"}},
        {"a line without CR",
         "A\r\n555\n" + entry("x").substr(3 + 10),
         {"list:2: entry 1, phone: the line ends without CR"}},
        {"a stray CR",
         entry("A\rB"),
         {"list:1: entry 1, name: a stray CR inside the line (the door drops them); repair gives the entry up whole"}},
        {"a NUL",
         entry("AB",
               "55\0"
               "5-01"s),
         {"list:2: entry 1, phone: a NUL byte at column 3: the door cuts the value there; repair gives the entry up "
          "whole"}},
        {"control bytes",
         entry("A\tB\x07"),
         {"list:1: entry 1, name: 2 control bytes, the first 0x09 at column 2; repair gives the entry up whole"}},
        {"an escape sequence",
         entry("\x1b[1;31mRed\x1b[0m"),
         {"list:1: entry 1, name: 2 escape sequences, the first ESC[1;31m at column 1; repair gives the entry up "
          "whole"}},
        {"a lone escape",
         entry("x\x1b"),
         {"list:1: entry 1, name: an escape sequence ESC at column 2; repair gives the entry up whole"}},
        {"data after a Ctrl-Z",
         entry("A") + "\x1a" + entry("B"),
         {"list:12: entry 2: 72 bytes after the Ctrl-Z at offset 72: no reader sees them"}},
        {"a Ctrl-Z inside an entry",
         entry("A").substr(0, 20) + "\x1a"
                                    "xyz",
         {"list:1: entry 1: a partial entry at the end, 4 of 11 lines, the last without a line end: the door does not "
          "show it",
          "list:4: entry 1: 3 bytes after the Ctrl-Z at offset 20: no reader sees them"}},
        {"an empty owner",
         entry("A", "1", ""),
         {"list:10: entry 1, owner: the owner is empty: no caller owns the entry"}},
        {"an owner cut at once by a NUL",
         entry("A", "1", "\0sam"s),
         {"list:10: entry 1, owner: a NUL byte at column 1: the door cuts the value there; repair gives the entry up "
          "whole",
          "list:10: entry 1, owner: the owner is empty: no caller owns the entry"}},
        {"the same name",
         entry("The Keep", "1") + entry("B", "2") + entry("the  KEEP ", "3"),
         {"list:23: entry 3, name: looks like a duplicate of entry 1: the same name, case and blanks ignored"}},
        {"the same phone digits",
         entry("A", "555-0101") + entry("B", "(555) 01 01"),
         {"list:13: entry 2, phone: looks like a duplicate of entry 1: the same data phone digits 5550101"}},
        {"no digits are no phone", entry("A", "none") + entry("B", "n/a"), {}},
        // An entry repair gives up stands in no list once repaired: it is no
        // earlier entry of a look-alike, and the entries after it count on.
        {"an entry damaged in place is no earlier entry",
         entry("Nineteen characters and more") + entry("Nineteen characters", "2") + entry("B", "3") +
             entry("nineteen CHARACTERS", "4"),
         {"list:1: entry 1, name: the line holds 28 bytes, more than the field's 19: the door keeps the first 19 and "
          "drops 9; repair gives the entry up whole",
          "list:34: entry 3, name: looks like a duplicate of entry 1: the same name, case and blanks ignored"}},
    };
    for (const Case& c : cases) EXPECT_EQ(scan(c.bytes), c.problems) << c.what;
}

// An entry with a description only a description's field holds, which
// tells its lines' places apart.
std::string described(const std::string& name, const std::string& phone = "555-0101",
                      const std::string& owner = "sam") {
    std::string e = entry(name, phone, owner);
    e.replace(e.find("Files\r\n"), 5, "Files and messages, mail twice a day");
    return e;
}

// Every fault at once, for the tests of pieces and prefixes.
std::string damaged() {
    std::string third = described("the keep", "5550103", "");
    third.replace(third.find("5550103\r\n"), 9, "55501\r03\n");
    // (The lines of a partial entry at the end go whole: its own faults are
    // not told. Entries damaged in place are no earlier entries of look-alikes.)
    return described("The Keep") + described("\x1b[1mBold\tName that is long") + third + described("La\0st"s) +
           described("THE KEEP") + described("N\0UL"s).substr(0, 30) + "\r\x1a" + "after";
}

TEST(ListScanner, PiecesDoNotChangeTheProblems) {
    std::string bytes = damaged();
    std::vector<std::string> whole = scan(bytes);
    // Collecting the kinds proves that damaged() still causes the faults this test is about;
    // without it, a change there could quietly weaken the comparisons below.
    std::set<admin::ProblemKind> kinds;
    admin::ListScanner scanner([&](const admin::Problem& p) { kinds.insert(p.kind); });
    scanner.feed(bytes.data(), bytes.size());
    scanner.finish();
    EXPECT_EQ(kinds.size(), 11u);  // all but the leftover new list, which is beside the list
    for (std::size_t piece : {1, 2, 3, 5, 8, 13, 64}) EXPECT_EQ(scan(bytes, piece), whole) << piece;
    // Two feeds with the border at each possible byte, so it falls between a CR and its LF, inside
    // an escape sequence and right at the Ctrl-Z. At both ends one of the feeds has length 0,
    // which must change nothing.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::vector<std::string> lines;
        admin::ListScanner scanner([&](const admin::Problem& p) { lines.push_back(admin::describe("list", p)); });
        scanner.feed(bytes.data(), cut);
        scanner.feed(bytes.data() + cut, bytes.size() - cut);
        scanner.finish();
        EXPECT_EQ(lines, whole) << cut;
    }
}

// Lines added and lost, in pieces of any size: the same regions, the same
// problems, and the realigned entries numbered the same.
TEST(ListScanner, PiecesDoNotChangeWhereEntriesGoOutOfStep) {
    std::string bytes;
    for (int i = 0; i < 12; ++i) bytes += described("Board " + std::to_string(i), "555-01" + std::to_string(10 + i));
    const std::string note = "A note typed into the list, longer than any field but the comments\r\n";
    bytes.insert(bytes.find("Board 3"), note);
    bytes.erase(bytes.find("24 hours", bytes.find("Board 8")), 10);
    std::vector<std::string> whole = scan(bytes);
    // The entries beside each damage go with it.
    EXPECT_EQ(whole,
              (std::vector<std::string>{
                  "list:23: entry 3: from line 23 the entries are one line out of step: a line was added near line 23 "
                  "(lines 23 to 45 do not form whole entries)",
                  "list:79: entry 6: from line 79 the entries are one line out of step: a line was lost near line 79 "
                  "(lines 79 to 110 do not form whole entries)"}));
    for (std::size_t piece : {1, 2, 3, 7, 11, 64, 4096}) EXPECT_EQ(scan(bytes, piece), whole) << piece;
}

TEST(ListScanner, EveryPrefixEndsInAPartialEntryOrNone) {
    std::string bytes = damaged();
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        std::string prefix = bytes.substr(0, length);
        std::vector<std::string> lines = scan(prefix);
        EXPECT_EQ(scan(prefix, 7), lines) << length;
        std::size_t lf = 0;
        for (char c : prefix.substr(0, prefix.find('\x1a'))) lf += c == '\n';
        bool ends_whole = prefix.substr(0, prefix.find('\x1a')).size() == 0 ||
                          (lf % 11 == 0 && prefix.substr(0, prefix.find('\x1a')).back() == '\n');
        // A cut is told as a partial entry, or as lines that form no whole
        // entries where a damage before it leaves several explanations.
        bool partial = false;
        for (const std::string& line : lines)
            for (const char* told : {"partial entry", "has no line end", "do not form whole entries",
                                     "belongs to no entry", "cannot be told"})
                partial |= line.find(told) != std::string::npos;
        EXPECT_EQ(partial, !ends_whole) << length;
    }
}

TEST(ListScanner, JsonHasTheSameProblems) {
    admin::Problem p;
    p.kind = admin::ProblemKind::long_line;
    p.line = 3;
    p.entry = 1;
    p.field = Field::baud;
    p.count = 9;
    p.limit = 7;
    EXPECT_EQ(admin::problem_json(p),
              R"({"kind":"long-line","entry":1,"line":3,"field":"baud","length":9,"kept":7,"dropped":2,)"
              R"("message":"the line holds 9 bytes, more than the field's 7: the door keeps the first 7 and drops 2; )"
              R"(repair gives the entry up whole"})");
}

}  // namespace

namespace {

std::vector<admin::Problem> scan_problems(const std::string& bytes, admin::LookAlikeMode mode,
                                          admin::RepeatedKeys* repeated) {
    // Returns the problems themselves, not their text, so that fields such as other_entry can be
    // compared. The caller keeps repeated: a counted reading fills it, and a resolved reading of
    // the same bytes then uses it.
    std::vector<admin::Problem> problems;
    admin::ListScanner scanner([&](const admin::Problem& p) { problems.push_back(p); }, mode, repeated);
    scanner.feed(bytes.data(), bytes.size());
    scanner.finish();
    return problems;
}

std::vector<std::string> described(const std::vector<admin::Problem>& problems) {
    std::vector<std::string> lines;
    for (const admin::Problem& p : problems) lines.push_back(admin::describe("list", p));
    return lines;
}

// A second reading that numbers only the keys the first saw twice names the
// same earlier entries as one that numbers every key; the first reading's
// own reports are the same but for the numbers.
TEST(ListScanner, EveryLookAlikeModeFindsTheSameLookAlikes) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        // Every seventh name is borrowed from an earlier number: i = 10 gives "Board 5", the name
        // already used at i = 5. Phones do the same every eleventh time: i = 27 gives 555-0119,
        // the phone of i = 9. At i = 150 the name repeats "Board 7" in another case and with an
        // extra blank.
        std::string name = i % 7 == 3 ? "Board " + std::to_string(i / 2) : "Board " + std::to_string(i);
        std::string phone = i % 11 == 5 ? "555-01" + std::to_string(10 + i / 3) : "555-01" + std::to_string(10 + i);
        bytes += entry(i == 150 ? "BOARD  7" : name, phone);
        // The extra line puts the entries out of step after the first 101, so the modes must also
        // agree on entry numbers past a realignment.
        if (i == 100) bytes += "a line typed here by hand\r\n";
    }
    std::vector<admin::Problem> numbered = scan_problems(bytes, admin::LookAlikeMode::numbered, nullptr);
    admin::RepeatedKeys repeated;
    // This reading must come before the resolved one, which depends on the keys it leaves in
    // repeated.
    std::vector<admin::Problem> counted = scan_problems(bytes, admin::LookAlikeMode::counted, &repeated);
    std::vector<admin::Problem> resolved = scan_problems(bytes, admin::LookAlikeMode::resolved, &repeated);
    std::size_t look_alikes = 0;
    for (const admin::Problem& p : numbered) look_alikes += admin::is_look_alike(p.kind);
    // Guards against a test that passes because there was little to find.
    EXPECT_GT(look_alikes, 40u);
    // Each key that repeats once at least, never one that does not.
    std::size_t keys = repeated.names.keys() + repeated.phones.keys();
    EXPECT_GT(keys, 0u);
    // A key that repeats is reported once for each repeat, so there cannot be more repeated keys
    // than reports.
    EXPECT_LE(keys, look_alikes);
    EXPECT_EQ(described(resolved), described(numbered));
    // Must stop on a difference, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(counted.size(), numbered.size());
    for (std::size_t i = 0; i < counted.size(); ++i) {
        EXPECT_EQ(counted[i].kind, numbered[i].kind) << i;
        EXPECT_EQ(counted[i].line, numbered[i].line) << i;
        // The counted reading knows that a key came before but not where, so it leaves 0 for
        // look-alikes; for other kinds the number must match.
        EXPECT_EQ(counted[i].other_entry, admin::is_look_alike(numbered[i].kind) ? 0 : numbered[i].other_entry) << i;
    }
}

// The search for a line's end that also notes bytes from 0x80 up agrees
// with a byte at a time, wherever it starts and stops.
TEST(ListScanner, TheSearchForALinesEndNotesHighBytesAsEachByteDoes) {
    std::mt19937 engine(7);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); };
    for (int run = 0; run < 20000; ++run) {
        std::string bytes(below(80), 'a');
        for (char& c : bytes) {
            std::size_t kind = below(20);
            c = static_cast<char>(kind == 0   ? below(0x20)
                                  : kind == 1 ? 0x7F
                                  : kind == 2 ? 0x80 + below(0x80)
                                              : 0x20 + below(0x5F));
        }
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t from = bytes.empty() ? 0 : below(bytes.size() + 1);
        std::size_t expected = from;
        bool expected_high = false;
        for (; expected < bytes.size() && b[expected] >= 0x20 && b[expected] != 0x7F; ++expected)
            if (b[expected] >= 0x80) expected_high = true;
        bool high = false;
        ASSERT_EQ(admin::next_special(b, from, bytes.size(), high), expected) << run;
        ASSERT_EQ(high, expected_high) << run;
        ASSERT_EQ(admin::next_special(b, from, bytes.size()), expected) << run;
    }
}

// A line said to hold no high byte holds none, and one said plain is, in
// any pieces (most lines come whole from the piece, the rest byte by byte).
TEST(ListScanner, ALinesShortcutsAgreeWithItsBytes) {
    std::mt19937 engine(11);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); };
    for (int run = 0; run < 300; ++run) {
        std::string bytes;
        for (std::size_t lines = below(40); lines > 0; --lines) {
            for (std::size_t n = below(30); n > 0; --n) {
                std::size_t kind = below(30);
                bytes += static_cast<char>(kind == 0   ? 0x80 + below(0x80)
                                           : kind == 1 ? below(0x20)
                                                       : 0x20 + below(0x5F));
            }
            bytes += below(10) == 0 ? "\n" : "\r\n";
        }
        std::size_t piece = 1 + below(64), seen = 0, said_none = 0;
        admin::LineTokenizer tokenizer([&](const admin::RawLine& line) {
            ++seen;
            EXPECT_EQ(line.plain, line.terminated && line.cr_before_end &&
                                      (line.stray_crs | line.nuls | line.controls | line.escapes) == 0)
                << run << " line " << line.number;
            if (line.high_bytes) return;
            ++said_none;
            for (std::size_t i = 0; i < line.held(); ++i)
                ASSERT_LT(static_cast<unsigned char>(line.value[i]), 0x80) << run << " line " << line.number;
        });
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            tokenizer.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        tokenizer.finish();
        EXPECT_EQ(seen, tokenizer.lines()) << run;
        EXPECT_LE(said_none, seen);
    }
}

// check parses a data phone for an address only where it has a letter:
// without one, digits, blanks, punctuation and any other bytes hold none.
TEST(ListScanner, APhoneWithoutALetterHoldsNoAddress) {
    std::mt19937 engine(5);
    const std::string others = "0123456789 \t-+()./:@#*,;[]{}<>\"'`~!$%^&=?|\\_";
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); };
    const std::vector<std::string> fixed = {"",          "555-0101",   "://", ":///", "1.2.3.4",      "10.0.0.1:23",
                                            "127.0.0.1", "[::1]:2323", "@",   "..",   "\x81\xE9.\xA4"};
    auto check = [](const std::string& value) {
        EXPECT_EQ(field_address(Field::phone, value).kind, AddressKind::none) << testing::PrintToString(value);
    };
    for (const std::string& value : fixed) check(value);
    for (int run = 0; run < 20000; ++run) {
        std::string value;
        for (std::size_t n = below(24); n > 0; --n)
            value += below(6) == 0 ? static_cast<char>(0x80 + below(0x80)) : others[below(others.size())];
        check(value);
    }
}

}  // namespace
