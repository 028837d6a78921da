// View, and the list file as every command reads it, through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;
using e2e::view_pause;

namespace {

// Gives the expected output for a view: each entry in its stored case, followed by the view's own
// pause text.
std::string shown(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) out += e2e::layout(e) + view_pause;
    return out;
}

// The second entry has an owner of its own, which must neither hide it nor appear in the output.
TEST(View, ShowsEveryEntryInFileOrderWithAPauseAfterEach) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2, "ann"), e2e::sample_entry(3)};
    host.write("list", e2e::list_bytes(entries));
    // The pause keys are not echoed; the last pause brings the menu back.
    auto result = e2e::run(host, "vabcq");
    // The keys a, b and c answer the three pauses. Were one pause missing, c would reach the menu,
    // where it stands for Change.
    EXPECT_EQ(result.out, crlf(menu + "v\n" + shown(entries) + menu + "q\n"));
    EXPECT_EQ(result.status, 0);
}

TEST(View, QAtAPauseEndsTheView) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2)};
    host.write("list", e2e::list_bytes(entries));
    for (std::string key : {"q", "Q"}) {
        // The first key stops the view after one entry and the second answers the menu. If the
        // first only moved on, the second entry would appear.
        auto result = e2e::run(host, "v" + key + "q");
        EXPECT_EQ(result.out, crlf(menu + "v\n" + shown({entries[0]}) + menu + "q\n"));
    }
}

// At a pause each byte counts by itself: the zero byte, H and x answer three pauses and q is left
// for the menu. The explicit length of 5 keeps the zero byte from ending the input.
TEST(View, AKeyOfSeveralBytesAnswersAsManyPauses) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2), e2e::sample_entry(3)};
    host.write("list", e2e::list_bytes(entries));
    auto result = e2e::run(host, std::string("v\0Hxq", 5));
    EXPECT_EQ(result.out, crlf(menu + "v\n" + shown(entries) + menu + "q\n"));
}

TEST(View, NoEntriesWhenTheListCannotBeOpened) {
    e2e::Host host;
    host.mkdir("adir");
    // The file has valid content, so only its permissions can make the open fail. Mode 0 does not
    // hinder the cleanup, because removing a file depends on its directory's permissions.
    host.write("locked", e2e::list_bytes({e2e::sample_entry(1)}));
    ::chmod(host.path("locked").c_str(), 0);
    std::vector<std::string> lists = {"missing", "adir"};
    if (::geteuid() != 0) lists.push_back("locked");  // root reads it anyway
    for (const auto& list : lists) {
        // No pause follows the message, so q goes directly to the menu.
        auto result = e2e::run(host, "vq", std::vector<std::string>{list, "sam"});
        EXPECT_EQ(result.out, crlf(menu + "v\n" + e2e::no_entries + menu + "q\n")) << list;
    }
}

// With no key to answer the first pause, the second entry must not appear and the menu must not
// return; the program ends with status 1.
TEST(View, EndOfInputAtAPauseEndsTheProgram) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2)};
    host.write("list", e2e::list_bytes(entries));
    auto result = e2e::run(host, "v");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, crlf(menu + "v\n" + shown({entries[0]})));
    EXPECT_EQ(host.read("list"), e2e::list_bytes(entries));
}

// How a list file's bytes read back: which entries are whole, and what they hold.
struct ListCase {
    const char* what;
    std::string bytes;
    // The entries View should show, with values as they read back, which may be shorter than those
    // stored in bytes.
    std::vector<Entry> whole;
};

std::vector<ListCase> list_cases() {
    Entry a = e2e::sample_entry(1), b = e2e::sample_entry(2, "ann"), c = e2e::sample_entry(3);
    std::string ab = e2e::list_bytes({a, b});
    std::string lf_only;
    for (char ch : ab)
        if (ch != '\r') lf_only += ch;
    // Puts two CRs after each 'a', so they fall inside values as well as near line ends: "Waffle"
    // is stored as "Wa\r\rffle" and must read back whole.
    std::string cr_everywhere;
    for (char ch : ab) {
        cr_everywhere += ch;
        if (ch == 'a') cr_everywhere += "\r\r";
    }
    // Fills these five fields to the longest value that reads back uncut: 19 for name, 7 for baud,
    // 29 for sysop, 7 for owner and 14 for voice.
    Entry longest = a;
    longest.name = std::string(19, 'N');
    longest.baud = "1234567";
    longest.sysop = std::string(29, 'S');
    longest.owner = "sevench";
    longest.voice = std::string(14, 'V');
    // Lines over the limit lose their tail: 25 N's read back as 19, "123456789" as "1234567" and
    // 500 f's as 63. The rest of each line must be skipped, or it would be read as the next field
    // and shift the entry after it.
    Entry too_long_stored = longest;
    too_long_stored.name = std::string(25, 'N');
    too_long_stored.baud = "123456789";
    too_long_stored.features1 = std::string(500, 'f');
    Entry too_long_read = longest;
    too_long_read.features1 = std::string(63, 'f');
    Entry binary = a;
    binary.name = "\x1b[1mANSI\x1b[0m";
    binary.software = "\xb0\xb1\xb2\xdb box";
    // One line of 300000 bytes must still count as a single field, cut to 63, so that the entry
    // after it is found in its place.
    binary.features2 = std::string(300000, 'x');
    Entry binary_read = binary;
    binary_read.features2 = std::string(63, 'x');
    Entry with_zero = a;
    // The value reads back as "Un", while the bytes after the zero are dropped with the rest of
    // the line and do not become a field of their own.
    with_zero.os = std::string("Un\0ix", 5);
    Entry with_zero_read = a;
    with_zero_read.os = "Un";
    // An entry counts only once its eleventh line has its line end, so taking away the last two
    // bytes loses the whole second entry.
    std::string ab_without_last_crlf = ab.substr(0, ab.size() - 2);
    // 22 bytes make eleven CR LF pairs, one for each field of an entry, so empty lines still form
    // a complete entry.
    std::string empty_values(22, '\0');
    for (std::size_t i = 0; i < 22; i += 2) {
        empty_values[i] = '\r';
        empty_values[i + 1] = '\n';
    }
    return {
        {"empty file", "", {}},
        {"two entries", ab, {a, b}},
        {"LF line ends", lf_only, {a, b}},
        {"CR dropped wherever it stands", cr_everywhere, {a, b}},
        {"last entry without its final line end", ab_without_last_crlf, {a}},
        {"trailing partial entry", ab + "Half\r\n555\r\n", {a, b}},
        {"a trailing empty line", ab + "\r\n", {a, b}},
        {"Ctrl-Z hides the rest", e2e::list_bytes({a}) + "\x1a" + e2e::list_bytes({b}), {a}},
        {"Ctrl-Z inside an entry", e2e::list_bytes({a}) + "Half\x1a\r\n" + e2e::list_bytes({b}), {a}},
        {"values at their longest", e2e::list_bytes({longest, b}), {longest, b}},
        {"longer lines stay aligned", e2e::list_bytes({too_long_stored, c}), {too_long_read, c}},
        {"binary bytes and a huge line", e2e::list_bytes({binary, c}), {binary_read, c}},
        {"a zero byte ends a value", e2e::list_bytes({with_zero, c}), {with_zero_read, c}},
        {"an entry of empty values", empty_values, {Entry{}}},
    };
}

// Reads each case through View, then checks that the file's bytes have not changed.
TEST(ListFile, ReadsBackAsTheReadingLoopSays) {
    for (const ListCase& test : list_cases()) {
        e2e::Host host;
        host.write("list", test.bytes);
        // One space for each whole entry and then q. With an entry too many, q would be used up at
        // its pause and the final menu would be missing.
        std::string keys = "v" + std::string(test.whole.size(), ' ') + "q";
        auto result = e2e::run(host, keys);
        EXPECT_EQ(result.out, crlf(menu + "v\n" + shown(test.whole) + menu + "q\n")) << test.what;
        EXPECT_EQ(host.read("list"), test.bytes) << test.what;
    }
}

}  // namespace
