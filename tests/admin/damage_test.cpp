// The damage table, end to end: a list of 29 entries damaged one way each
// (lines added, lost, joined, split, written twice, far apart), what check
// says of it, what repair keeps and moves, and a list it cannot place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::sample_entry;

// The stray line that several cases insert. Repair has to carry it into list.rejected unchanged,
// so the expected values below repeat it with its own CR LF.
const std::string note = "A note typed into the list by hand, far longer than any field but the comments";

// Numbers 3, 6 and so on up to 27 go to ann, the others to sam. The samples are numbered from 1
// but sit in the vector from 0, so index 3 in the tables below is the entry that check calls entry
// 4.
std::vector<Entry> entries() {
    std::vector<Entry> all;
    for (int i = 1; i <= 29; ++i) all.push_back(sample_entry(i, i % 3 ? "sam" : "ann"));
    return all;
}

// The list's lines, CR LF each; entry e's line k is lines[11 * e + k].
std::vector<std::string> lines_of(const std::vector<Entry>& all) {
    // The order of the fields here is their order in the file. Position 9 is the owner, which the
    // last test relies on when it builds its lines by hand.
    std::vector<std::string> lines;
    for (const Entry& e : all)
        for (const std::string* v : {&e.name, &e.phone, &e.baud, &e.hours, &e.os, &e.software, &e.features1,
                                     &e.features2, &e.sysop, &e.owner, &e.voice})
            lines.push_back(*v);
    return lines;
}

// The last line gets its CR LF too, so results can be joined end to end and still match the file
// byte for byte. No lines give an empty string.
std::string bytes_of(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

std::string lines_from(const std::vector<std::string>& lines, std::size_t from, std::size_t count) {
    return bytes_of(std::vector<std::string>(lines.begin() + static_cast<long>(from),
                                             lines.begin() + static_cast<long>(from + count)));
}

// The indexes in gone must ascend. Erasing from the back keeps the ones still to come valid: for
// {3, 4}, index 4 goes first and index 3 still names the same entry.
std::string without(std::vector<Entry> all, std::vector<int> gone) {
    for (auto at = gone.rbegin(); at != gone.rend(); ++at) all.erase(all.begin() + *at);
    return e2e::list_bytes(all);
}

// Every case damages a fresh copy of the same lines and takes it through check, a dry run, the
// real repair and check again. The order matters, since the dry run must find the damaged list
// that check saw and the repair changes it.
TEST(Damage, EachKindNamedOnceAndRepairedKeepingEveryEntryItDidNotTouch) {
    const std::vector<Entry> all = entries();
    const std::vector<std::string> clean = lines_of(all);
    const std::string whole = e2e::list_bytes(all);
    // The expected values follow from the frame of 11 lines. A note put in at index 44, between
    // entries 3 and 4, spoils both: 11 + 1 + 11 = 23 lines, reported as 34 to 56. Put in at 46,
    // inside entry 4, it spoils 3, 4 and 5: 34 lines, reported as 34 to 67.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> damage;
        std::string check;     // check's report of the region
        std::string after;     // the list once repaired
        std::string rejected;  // what repair moved
    } cases[] = {
        // An entry stands only where its frame holds on both sides of it:
        // the entries beside a damage go whole with it.
        {"a stray line between entries", [](std::vector<std::string>& l) { l.insert(l.begin() + 44, note); },
         "list:34: entry 4: from line 34 the entries are one line out of step: a line was added near line 34 (lines "
         "34 to 56 do not form whole entries)",
         without(all, {3, 4}), lines_from(clean, 33, 11) + note + "\r\n" + lines_from(clean, 44, 11)},
        {"a stray line inside an entry", [](std::vector<std::string>& l) { l.insert(l.begin() + 46, note); },
         "list:34: entry 4: from line 34 the entries are one line out of step: a line was added near line 34 (lines "
         "34 to 67 do not form whole entries)",
         without(all, {3, 4, 5}), lines_from(clean, 33, 13) + note + "\r\n" + lines_from(clean, 46, 20)},
        {"a lost line", [](std::vector<std::string>& l) { l.erase(l.begin() + 47); },
         "list:34: entry 4: from line 34 the entries are one line out of step: a line was lost near line 34 (lines "
         "34 to 65 do not form whole entries)",
         without(all, {3, 4, 5}), lines_from(clean, 33, 14) + lines_from(clean, 48, 18)},
        {"two lines joined by a lost line end",
         [](std::vector<std::string>& l) {
             l[48] += l[49];
             l.erase(l.begin() + 49);
         },
         "list:34: entry 4: from line 34 the entries are one line out of step: a line was lost near line 34 (lines "
         "34 to 65 do not form whole entries)",
         without(all, {3, 4, 5}),
         lines_from(clean, 33, 15) + clean[48] + clean[49] + "\r\n" + lines_from(clean, 50, 16)},
        {"a value split by an extra line end",
         [](std::vector<std::string>& l) {
             // The tail is copied out before the resize below cuts it off. In the other order
             // substr(9) would find nothing left to move.
             l.insert(l.begin() + 51, l[50].substr(9));
             l[50].resize(9);
         },
         "list:45: entry 5: from line 45 the entries are one line out of step: a line was added near line 45 (lines "
         "45 to 67 do not form whole entries)",
         without(all, {4, 5}),
         lines_from(clean, 44, 6) + clean[50].substr(0, 9) + "\r\n" + clean[50].substr(9) + "\r\n" +
             lines_from(clean, 51, 15)},
        {"a block of stray lines",
         [](std::vector<std::string>& l) { l.insert(l.begin() + 99, 5, std::string(40, '=')); },
         "list:89: entry 9: from line 89 the entries are 5 lines out of step: 5 lines were added near line 89 "
         "(lines 89 to 115 do not form whole entries)",
         without(all, {8, 9}),
         lines_from(clean, 88, 11) + bytes_of(std::vector<std::string>(5, std::string(40, '='))) +
             lines_from(clean, 99, 11)},
        {"part of an entry written twice",
         [](std::vector<std::string>& l) {
             // The lines are copied first because a vector may not insert a range of its own
             // elements.
             std::vector<std::string> twice(l.begin() + 45, l.begin() + 50);
             l.insert(l.begin() + 50, twice.begin(), twice.end());
         },
         "list:34: entry 4: from line 34 the entries are 5 lines out of step: 5 lines were added near line 34 (lines "
         "34 to 71 do not form whole entries)",
         without(all, {3, 4, 5}), lines_from(clean, 33, 17) + lines_from(clean, 45, 5) + lines_from(clean, 50, 16)},
        {"six lines written twice across an entry boundary",
         [](std::vector<std::string>& l) {
             // Indexes 52 to 57 are the last three lines of entry 4 and the first three of entry
             // 5.
             std::vector<std::string> twice(l.begin() + 52, l.begin() + 58);
             l.insert(l.begin() + 58, twice.begin(), twice.end());
         },
         // (Six lines in, or five out, move the frame alike: the count is told the shorter way.)
         "list:45: entry 5: from line 45 the entries are 5 lines out of step: 5 lines were lost near line 45 (lines "
         "45 to 83 do not form whole entries)",
         without(all, {4, 5, 6}), lines_from(clean, 44, 14) + lines_from(clean, 52, 25)},
        {"two damages far apart",
         [](std::vector<std::string>& l) {
             l.erase(l.begin() + 250);
             l.insert(l.begin() + 44, note);
         },
         "list:34: entry 4: from line 34 the entries are one line out of step: a line was added near line 34 (lines "
         "34 to 56 do not form whole entries)\n"
         "list:233: entry 20: from line 233 the entries are one line out of step: a line was lost near line 233 "
         "(lines 233 to 275 do not form whole entries)",
         without(all, {3, 4, 21, 22, 23, 24}),
         lines_from(clean, 33, 11) + note + "\r\n" + lines_from(clean, 44, 11) + lines_from(clean, 231, 19) +
             lines_from(clean, 251, 24)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = clean;
        c.damage(lines);
        const std::string list = bytes_of(lines);
        e2e::Host host;
        host.write("list", list);

        admin_e2e::Run check = admin(host, {"check", "list"});
        // Only the start of the output is compared, with the line end included so that a longer
        // message cannot pass.
        EXPECT_EQ(check.out.substr(0, c.check.size() + 1), c.check + "\n") << c.what;
        EXPECT_EQ(check.status, 1) << c.what;

        admin_e2e::Run dry = admin(host, {"repair", "list", "--dry-run"});
        EXPECT_EQ(dry.status, 0) << c.what << ": " << dry.err;
        EXPECT_EQ(host.read("list"), list) << c.what;

        admin_e2e::Run run = admin(host, {"repair", "list"});
        // The dry run must tell exactly what the repair tells, but for its verb. The 12 is the
        // length of "Would repair"; if those words were missing, replace would throw.
        EXPECT_EQ(run.out, dry.out.replace(dry.out.find("Would repair"), 12, "Repaired")) << c.what;
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_TRUE(host.read("list") == c.after) << c.what;
        EXPECT_EQ(host.read("list.rejected"), c.rejected) << c.what;
        // No byte may vanish or appear: what is kept and what is moved add up to the damaged list.
        EXPECT_EQ(host.read("list").size() + host.read("list.rejected").size(), list.size()) << c.what;

        admin_e2e::Run after = admin(host, {"check", "list"});
        EXPECT_EQ(after.status, 0) << c.what << ": " << after.out;
    }
}

// Entries with nothing to tell their lines apart: a damage is seen, but
// not where the entries come back into step, however far on the list is
// read. Repair refuses and writes nothing.
TEST(Damage, WhereItCannotTellItRefuses) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i)
        for (int k = 0; k < 11; ++k) lines.push_back(k == 9 ? "sam" : "x");
    lines.insert(lines.begin() + 50, note);
    const std::string list = bytes_of(lines);
    e2e::Host host;
    host.write("list", list);
    const std::string says =
        "list:34: entry 4: from line 34 the entries are out of step, and where they come back "
        "into step cannot be told";
    admin_e2e::Run check = admin(host, {"check", "list"});
    EXPECT_EQ(check.out.substr(0, says.size() + 1), says + "\n");
    EXPECT_EQ(check.status, 1);
    // Both runs share one host, so the real repair starts from the list the dry run left, and
    // neither may write the list or create list.rejected.
    for (bool dry : {true, false}) {
        std::vector<std::string> args{"repair", "list"};
        if (dry) args.push_back("--dry-run");
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, "") << dry;
        EXPECT_EQ(run.err, "kelvora-admin: nothing repaired: " + says + "; the list is as it was\n") << dry;
        EXPECT_EQ(run.status, 1) << dry;
        EXPECT_EQ(host.read("list"), list);
        EXPECT_FALSE(host.exists("list.rejected"));
    }
}

}  // namespace
