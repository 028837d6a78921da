// check and repair decide by evidence alone, over lists the door's Add could
// store: any bytes a caller can type within each field's limit, empty
// values, one entry or many. A list as stored is left alone whatever its
// values look like; after one damage of any kind at any place (lines added,
// lost or joined, a value damaged in place, line ends changed), repair keeps
// only entries the list held, byte for byte and in order (line ends given
// their CR LF), and every other byte goes to LIST.rejected, or it refuses
// and writes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "admin/check.h"
#include "admin/list_scan.h"
#include "admin/repair.h"
#include "admin/repair_fixture.h"
#include "list/list_format.h"
#include "list/list_writer.h"
#include "support/entries.h"
#include "support/fault_file_system.h"

namespace {

struct Random {
    std::mt19937 engine;
    explicit Random(unsigned seed) : engine(seed) {}
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); }
};

// A byte a caller can type: the door takes nothing below a blank.
char typed_byte(Random& r) {
    std::size_t b = r.below(0x7F - 0x20 + 0x80);
    return static_cast<char>(b < 0x7F - 0x20 ? 0x20 + b : 0x80 + (b - (0x7F - 0x20)));
}

std::string typed_value(Random& r, std::size_t limit) {
    if (r.below(4) == 0) return "";
    std::string value(1 + r.below(limit), ' ');
    for (char& c : value) c = typed_byte(r);
    return value;
}

const char* const accounts[] = {"sam", "tom7", "x", "sysop", "feed:board-a"};

// An entry as Add stores it: ten answers and the caller's account.
std::vector<std::string> stored_entry(Random& r) {
    std::vector<std::string> values;
    for (int f = 0; f < field_count; ++f) {
        Field field = static_cast<Field>(f);
        values.push_back(field == Field::owner ? accounts[r.below(5)] : typed_value(r, limit_of(field)));
    }
    return values;
}

std::vector<std::vector<std::string>> stored_list(Random& r, std::size_t entries) {
    std::vector<std::vector<std::string>> list;
    for (std::size_t e = 0; e < entries; ++e) list.push_back(stored_entry(r));
    return list;
}

std::vector<std::string> lines_of(const std::vector<std::vector<std::string>>& list) {
    std::vector<std::string> lines;
    for (const auto& entry : list) lines.insert(lines.end(), entry.begin(), entry.end());
    return lines;
}

std::string bytes_of(const std::vector<std::string>& lines, const char* end = "\r\n") {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
}

std::vector<std::string> entry_bytes(const std::vector<std::vector<std::string>>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(bytes_of(entry));
    return out;
}

using Outcome = admin_test::RepairOutcome;
using admin_test::repaired;

std::vector<std::string> damage_found(const std::string& bytes) {
    std::vector<std::string> found;
    admin::ListScanner scanner([&](const admin::Problem& p) {
        if (admin::is_damage(p.kind)) found.push_back(admin::describe("list", p));
    });
    scanner.feed(bytes.data(), bytes.size());
    scanner.finish();
    return found;
}

TEST(Evidence, AListAsTheDoorStoresItIsSoundWhateverItsValues) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        Random r(seed);
        auto list = stored_list(r, seed == 300 ? 10000 : 1 + r.below(12));
        std::string bytes = bytes_of(lines_of(list));
        std::string where = "seed " + std::to_string(seed);
        EXPECT_EQ(damage_found(bytes), std::vector<std::string>{}) << where;
        Outcome out = repaired(bytes);
        EXPECT_EQ(out.status, admin::exit_ok) << where;
        EXPECT_TRUE(out.list == bytes) << where << ": repair changed a sound list";
        EXPECT_EQ(out.rejected, "") << where;
    }
}

// What a hand, an editor or a broken tool does to a list's lines.
struct Damaged {
    std::string bytes;
    std::string what;
    bool unseen = false;  ///< it leaves no evidence: the list reads as whole entries
    /// Lines whose line end it changed: repair may give each its CR LF back.
    std::size_t line_ends = 0;
    /// Damage in one value that moves no line: that entry goes whole, every other stays.
    bool in_place = false;
    std::size_t entry = 0;  ///< the entry it is in
};

// Bytes put into a value where they keep it within limit: inserted, or in
// place of as many of its bytes.
std::string put_in(Random& r, std::string value, const std::string& bytes, std::size_t limit) {
    if (value.size() + bytes.size() <= limit) return value.insert(r.below(value.size() + 1), bytes);
    return value.replace(r.below(value.size() - bytes.size() + 1), bytes.size(), bytes);
}

// A control byte other than the line ends, the Ctrl-Z that ends the data and ESC.
char control_byte(Random& r) {
    const char controls[] = {'\x01', '\x07', '\x08', '\t', '\x0b', '\x0c', '\x1c', '\x1f', '\x7f'};
    return controls[r.below(sizeof controls)];
}

std::vector<Damaged> damages_of(Random& r, const std::vector<std::string>& lines) {
    std::vector<Damaged> out;
    std::size_t n = lines.size();
    for (std::size_t i = 0; i <= n; ++i) {
        auto at = [&](const char* kind) { return std::string(kind) + " at line " + std::to_string(i + 1); };
        std::vector<std::string> v = lines;
        v.insert(v.begin() + static_cast<long>(i), typed_value(r, 63));
        out.push_back({bytes_of(v), at("a stray line")});
        if (i == n) break;
        std::size_t limit = limit_of(static_cast<Field>(i % lines_per_entry));
        if (static_cast<Field>(i % lines_per_entry) == Field::owner) --limit;  // an owner the door stores is shorter
        std::size_t entry = i / lines_per_entry;
        for (const std::string& bytes :
             {std::string(1, '\0'), std::string(1, control_byte(r)), std::string("\x1b[1m"), std::string(1, '\r')}) {
            v = lines;
            v[i] = bytes == "\r" ? v[i].insert(r.below(v[i].size() + 1), bytes) : put_in(r, v[i], bytes, limit);
            const char* kind = bytes == "\r"        ? "a stray CR"
                               : bytes[0] == '\0'   ? "a NUL"
                               : bytes[0] == '\x1b' ? "an escape sequence"
                                                    : "a control byte";
            out.push_back({bytes_of(v), at(kind), false, 0, true, entry});
        }
        v = lines;
        v[i].resize(limit_of(static_cast<Field>(i % lines_per_entry)) + 1 + r.below(20), 'x');
        out.push_back({bytes_of(v), at("a value past its limit")});
        {
            std::string ends = bytes_of(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(i)));
            ends += lines[i] + "\n";
            ends += bytes_of(std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end()));
            out.push_back({ends, at("a line ended in LF alone"), false, 1});
        }
        v = lines;
        v.erase(v.begin() + static_cast<long>(i));
        out.push_back({bytes_of(v), at("a lost line")});
        if (i + 1 < n) {
            v = lines;
            v[i] += v[i + 1];
            v.erase(v.begin() + static_cast<long>(i) + 1);
            out.push_back({bytes_of(v), at("two lines joined")});
        }
        if (lines[i].size() >= 2) {
            v = lines;
            std::size_t cut = 1 + r.below(lines[i].size() - 1);
            v.insert(v.begin() + static_cast<long>(i) + 1, lines[i].substr(cut));
            v[i].resize(cut);
            out.push_back({bytes_of(v), at("a value split")});
        }
        std::size_t run = 1 + r.below(11);
        if (i + run <= n) {
            v = lines;
            v.insert(v.begin() + static_cast<long>(i + run), lines.begin() + static_cast<long>(i),
                     lines.begin() + static_cast<long>(i + run));
            // Eleven lines repeated keep every later entry in step: nothing
            // tells them from entries.
            out.push_back({bytes_of(v), at(("a run of " + std::to_string(run) + " lines repeated").c_str()),
                           run == static_cast<std::size_t>(lines_per_entry)});
        }
        if (i % lines_per_entry == 0) {
            // One entry saved by an editor that ends lines in CR alone.
            std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(i));
            std::vector<std::string> entry(lines.begin() + static_cast<long>(i),
                                           lines.begin() + static_cast<long>(i + lines_per_entry));
            std::vector<std::string> after(lines.begin() + static_cast<long>(i + lines_per_entry), lines.end());
            out.push_back({bytes_of(before) + bytes_of(entry, "\r") + bytes_of(after), at("CR-only line ends"), false,
                           static_cast<std::size_t>(lines_per_entry)});
        }
    }
    std::string whole = bytes_of(lines);
    for (std::size_t size = 0; size < whole.size(); size += 1 + r.below(9))
        out.push_back({whole.substr(0, size), "cut at byte " + std::to_string(size)});
    return out;
}

// Whether every entry of kept is one of originals, in their order.
bool kept_in_order(const std::vector<e2e::StoredEntry>& kept, const std::vector<std::string>& originals) {
    std::size_t j = 0;
    for (const e2e::StoredEntry& entry : kept) {
        while (j < originals.size() && originals[j] != entry.bytes) ++j;
        if (j == originals.size()) return false;
        ++j;
    }
    return true;
}

TEST(Evidence, AfterOneDamageRepairKeepsOnlyEntriesTheListHeldAndEveryOtherByte) {
    std::size_t refused = 0, runs = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Random r(seed);
        auto list = stored_list(r, 1 + r.below(12));
        std::vector<std::string> originals = entry_bytes(list);
        for (const Damaged& d : damages_of(r, lines_of(list))) {
            std::string where = "seed " + std::to_string(seed) + ", " + d.what;
            Outcome out = repaired(d.bytes);
            ++runs;
            if (d.unseen) {
                EXPECT_EQ(damage_found(d.bytes), std::vector<std::string>{}) << where;
                EXPECT_TRUE(out.status == admin::exit_ok && out.list == d.bytes && out.rejected.empty()) << where;
                continue;
            }
            if (out.status == admin::exit_problems) {
                // Refused: nothing written.
                ++refused;
                EXPECT_TRUE(out.list == d.bytes) << where;
                EXPECT_EQ(out.rejected, "") << where;
                continue;
            }
            ASSERT_EQ(out.status, admin::exit_ok) << where;
            std::vector<e2e::StoredEntry> kept;
            std::string why;
            ASSERT_TRUE(e2e::split_entries(out.list, kept, &why)) << where << ": " << why;
            EXPECT_TRUE(kept_in_order(kept, originals)) << where << ": an entry kept that the list never held";
            // Every byte is kept or moved; line ends mended gain their CR or LF.
            std::size_t held = out.list.size() + out.rejected.size();
            EXPECT_TRUE(held >= d.bytes.size() && held <= d.bytes.size() + d.line_ends)
                << where << ": " << held << " bytes for " << d.bytes.size();
            if (d.in_place) {
                std::string others, damaged_entry;
                for (std::size_t e = 0; e < originals.size(); ++e)
                    if (e != d.entry) others += originals[e];
                std::size_t from = 0;
                for (std::size_t e = 0; e < d.entry; ++e) from += originals[e].size();
                damaged_entry = d.bytes.substr(from, d.bytes.size() - others.size());
                EXPECT_TRUE(out.list == others) << where << ": not every other entry kept";
                EXPECT_TRUE(out.rejected == damaged_entry) << where << ": the entry did not go whole";
            }
            if (d.line_ends == 1) {
                // A line's CR given back changes no value: every entry stays.
                EXPECT_TRUE(out.list == bytes_of(lines_of(list)) && out.rejected.empty()) << where;
            }
            EXPECT_EQ(damage_found(out.list), std::vector<std::string>{}) << where;
            Outcome again = repaired(out.list);
            EXPECT_TRUE(again.list == out.list && again.rejected.empty()) << where << ": a second repair changed it";
        }
    }
    // Refusing is for what cannot be told, not the rule.
    EXPECT_LT(refused * 4, runs);
}

}  // namespace

namespace {

std::vector<std::string> plain_entry(const std::string& name, const std::string& phone, const std::string& sysop,
                                     const std::string& owner) {
    return {name,
            phone,
            "2400",
            "24 hours",
            "MS-DOS",
            "Waffle",
            "Files, doors and mail",
            "",
            sysop,
            owner,
            phone.substr(0, 4) + "9999"};
}

std::vector<std::vector<std::string>> plain_list() {
    return {
        plain_entry("The Pit", "555-2000", "Joe Smith", "joe"), plain_entry("Dark Side", "555-1002", "Ann Lee", "ann"),
        plain_entry("Night Owl", "555-3003", "Bo Dean", "bo"),  plain_entry("Harbor BBS", "555-4004", "Cy Ward", "cy"),
        plain_entry("Moonbase", "555-5005", "Di Hart", "di"),   plain_entry("Static Line", "555-6006", "Ed Moss", "ed"),
        plain_entry("Attic", "555-7007", "Flo Park", "flo"),    plain_entry("Forge", "555-8008", "Gus Kay", "gus")};
}

// The lines of plain_list() with one change.
std::string plain_with(const std::function<void(std::vector<std::string>&)>& change) {
    std::vector<std::string> lines = lines_of(plain_list());
    change(lines);
    return bytes_of(lines);
}

}  // namespace

// What a sysop met: lists as the door stores them that looked untypical,
// and damages that made repair keep entries no list ever held.
TEST(Evidence, TheCasesASysopMet) {
    auto telnet = [](const std::string& name, const std::string& owner) {
        return std::vector<std::string>{name, "telnet", "", "", "", "", "", "", "", owner, "none"};
    };
    auto empty = [](const std::string& owner) {
        std::vector<std::string> e(lines_per_entry, "");
        e[static_cast<std::size_t>(Field::owner)] = owner;
        return e;
    };
    const std::string plain = bytes_of(lines_of(plain_list()));
    struct Case {
        const char* what;
        std::string list;
        bool sound;            ///< nothing to tell: check and repair leave it as it is
        std::size_t kept = 4;  ///< entries repair keeps at least
    } cases[] = {
        {"one entry of a telnet-only board", bytes_of(telnet("Dark Side", "ann")), true},
        {"three entries whose answers were left empty", bytes_of(lines_of({empty("a"), empty("b"), empty("c")})), true},
        {"four telnet entries, digits in a name",
         bytes_of(lines_of({telnet("Node 7", "a"), telnet("1984", "b"), telnet("2001", "c"), telnet("Node 9", "d")})),
         true},
        {"eleven lines pasted in again partway into an entry, which move no frame",
         plain_with([](std::vector<std::string>& l) {
             std::vector<std::string> again(l.begin() + 15, l.begin() + 26);
             l.insert(l.begin() + 26, again.begin(), again.end());
         }),
         true},
        {"two lines joined", plain_with([](std::vector<std::string>& l) {
             l[1] += l[11];  // the phone and the next name
             l.erase(l.begin() + 11);
         }),
         false},
        {"a value split", plain_with([](std::vector<std::string>& l) {
             l.insert(l.begin() + 9, "Smith");
             l[8] = "Joe ";
         }),
         false},
        {"a lost line", plain_with([](std::vector<std::string>& l) { l.erase(l.begin() + 60); }), false},
        {"a stray line", plain_with([](std::vector<std::string>& l) { l.insert(l.begin() + 75, "x"); }), false},
        {"a stray line in the last entry", plain_with([](std::vector<std::string>& l) { l.insert(l.end() - 1, "x"); }),
         false},
        {"five lines repeated", plain_with([](std::vector<std::string>& l) {
             std::vector<std::string> again(l.begin() + 79, l.begin() + 84);
             l.insert(l.begin() + 84, again.begin(), again.end());
         }),
         false},
        {"an entry whose lines end in CR alone",
         [&] {
             std::string e = bytes_of(plain_list()[0], "\r");
             return e + plain.substr(bytes_of(plain_list()[0]).size());
         }(),
         false, 8},
        {"a list saved with CR alone ending every line", bytes_of(lines_of(plain_list()), "\r"), false, 8},
    };
    std::vector<std::string> originals = entry_bytes(plain_list());
    for (const Case& c : cases) {
        std::vector<std::string> found = damage_found(c.list);
        Outcome out = repaired(c.list);
        if (c.sound) {
            EXPECT_EQ(found, std::vector<std::string>{}) << c.what;
            EXPECT_TRUE(out.status == admin::exit_ok && out.list == c.list && out.rejected.empty()) << c.what;
            continue;
        }
        EXPECT_NE(found, std::vector<std::string>{}) << c.what;
        ASSERT_EQ(out.status, admin::exit_ok) << c.what;
        std::vector<e2e::StoredEntry> kept;
        ASSERT_TRUE(e2e::split_entries(out.list, kept)) << c.what;
        EXPECT_TRUE(kept_in_order(kept, originals)) << c.what << ": an entry kept that the list never held";
        // The entries far from the damage stay.
        EXPECT_GE(kept.size(), c.kept) << c.what;
        EXPECT_EQ(damage_found(out.list), std::vector<std::string>{}) << c.what;
    }
}

// A caller adds an entry to a list that holds a stray line: the door puts
// it before the partial entry that line leaves at the end. Repair keeps the
// entry the door confirmed. (A stray line in the last entry before it
// leaves the door's reading whole: that entry, and the one the door added,
// read as whole entries before a partial one, and only the last goes.)
TEST(Evidence, AnEntryTheDoorAddedNextToDamageStays) {
    for (std::size_t at : {5u, 30u, 60u, 70u}) {
        std::string list = plain_with([&](std::vector<std::string>& l) {
            l.insert(l.begin() + static_cast<long>(at), "A note typed in by hand, longer than most fields");
        });
        FaultFileSystem fs("/board");
        fs.put("list", list);
        std::string added = bytes_of(plain_entry("Late Night", "555-9090", "Hal Ives", "hal"));
        ASSERT_TRUE(append_entries("/board/list", added, fs).ok());
        std::string with_add = fs.read("list");
        ASSERT_NE(with_add.find(added), std::string::npos);
        Outcome out = repaired(with_add);
        ASSERT_EQ(out.status, admin::exit_ok) << at;
        const std::string& after = out.list;
        EXPECT_NE(after.find(added), std::string::npos) << "stray at line " << at + 1 << ": the added entry went";
        std::vector<e2e::StoredEntry> kept;
        ASSERT_TRUE(e2e::split_entries(after, kept)) << at;
        std::vector<std::string> originals = entry_bytes(plain_list());
        originals.push_back(added);
        EXPECT_TRUE(kept_in_order(kept, originals)) << at;
    }
}
