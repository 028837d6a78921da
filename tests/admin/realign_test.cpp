// Lines added or lost: random lists like the benchmark's, random damages of
// each kind at random places; repair keeps only entries the list held, byte
// for byte and in order, every entry more than two entries away from a
// damage among them, loses no byte and records none twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "admin/check.h"
#include "admin/list_scan.h"
#include "admin/raw_lines.h"
#include "admin/realign.h"
#include "admin/repair.h"
#include "admin/repair_fixture.h"
#include "base/fd.h"
#include "support/entries.h"
#include "support/fault_file_system.h"

namespace {

// The benchmark's generator (bench/make_list.py), in C++.
const std::vector<std::string> words = {"Rusty",      "Anchor", "Keep",    "Night",  "Owl",    "Data",
                                        "Barn",       "Moon",   "Base",    "Silver", "Dragon", "Cellar",
                                        "Lighthouse", "Harbor", "Prairie", "Static", "Line",   "Attic",
                                        "Castle",     "Orbit",  "Signal",  "Pixel",  "Forge"};
const std::vector<std::string> softwares = {"Waffle 1.65", "Opus 1.73", "RemoteAccess 2", "PCBoard 15", "Maximus 2.0",
                                            "Telegard",    "Renegade",  "Searchlight",    "TBBS 2.2",   "Spitfire 3"};
const std::vector<std::string> systems = {"MS-DOS 5.0", "MS-DOS 6.22", "Unix",    "OS/2 2.1",
                                          "DR-DOS 6",   "Xenix",       "Coherent"};
const std::vector<std::string> bauds = {"1200", "2400", "9600", "14400", "16800", "19200", "28800"};
const std::vector<std::string> hours = {"24 hours", "10pm-6am", "weekends", "6pm-8am", "24 hrs, 7 days"};
const std::vector<std::string> firsts = {"Tom",  "Ann",  "Bill", "Sue",  "Ray",  "Joan",
                                         "Carl", "Edna", "Walt", "Iris", "Hank", "Opal"};
const std::vector<std::string> lasts = {"Harlan", "Ward",   "Stokes", "Finch", "Moreau",
                                        "Lund",   "Okafor", "Brandt", "Quist", "Vance"};
const std::vector<std::string> features = {
    "Files, messages and a few doors",  "FidoNet echoes, big file areas", "Adventure games and an active chat",
    "Usenet news and mail twice a day", "Ham radio, weather maps",        "Programming help, C and Pascal sources",
    "Trade wars, lord, and more doors", "Local echo areas for the county"};

// One seed gives one series of draws, so a failing seed can be run again. This holds for one
// standard library: the engine's numbers are fixed by the standard, the distribution's are not.
struct Random {
    std::mt19937 engine;
    explicit Random(unsigned seed) : engine(seed) {}
    // The distribution includes both bounds, hence n - 1. n must be at least 1, as 0 would wrap
    // round to the largest size.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine); }
    const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }
    // Built digit by digit so that leading zeros stay and the length is always n.
    std::string digits(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
        return s;
    }
};

// Gives the eleven values of an entry in the order they are stored. The damages and checks depend
// on the positions: the name is value 0 and a description, never empty, is value 6.
std::vector<std::string> random_entry(Random& r, int index) {
    // Both groups lie between 200 and 998, so they always have three digits and substr(4) cuts off
    // exactly the first group and its dash: 212-555-0147 leaves 555-0147.
    std::string phone =
        std::to_string(200 + r.below(799)) + "-" + std::to_string(200 + r.below(799)) + "-" + r.digits(4);
    // About one entry in nine has an empty line here, so an empty line is not in itself a sign of
    // damage.
    std::string features2 = r.below(9) == 0 ? "" : r.pick(features);
    // The name is cut to 19 characters: "Lighthouse Lighthouse" becomes "Lighthouse Lighthou".
    return {(r.pick(words) + " " + r.pick(words)).substr(0, 19),
            phone,
            r.pick(bauds),
            r.pick(hours),
            r.pick(systems),
            r.pick(softwares),
            r.pick(features),
            features2,
            r.pick(firsts) + " " + r.pick(lasts),
            "owner" + std::to_string(index % 10),
            phone.substr(4)};
}

// A line of the damaged list: its text, whether it ends in CR LF, the
// entry it came from (-1: none).
struct Line {
    std::string text;
    // The number travels with the line, so an entry can still be found after earlier damages have
    // moved it.
    int entry = -1;
};

// What a sysop's hand or a broken tool does to the lines.
enum class Damage { stray_inside, stray_between, lost, joined, split, block, twice };
const char* damage_name(Damage d) {
    switch (d) {
        case Damage::stray_inside: return "a stray line inside an entry";
        case Damage::stray_between: return "a stray line between entries";
        case Damage::lost: return "a lost line";
        case Damage::joined: return "two lines joined";
        case Damage::split: return "a value split";
        case Damage::block: return "a block of stray lines";
        // Leaves the switch instead of returning, so that the return below it covers this kind.
        case Damage::twice: break;
    }
    return "part of an entry written twice";
}

std::string stray_text(Random& r) {
    // The empty text is the hard one: it looks just like an entry's empty second features line.
    static const std::vector<std::string> texts = {
        "see you at the meeting on friday", "---", "", "12345", "NOTE: call the sysop", "x", "deleted by hand"};
    return r.pick(texts);
}

// The index in lines of entry e's line k.
std::size_t line_of(const std::vector<Line>& lines, int e, int k) {
    // k counts down only on lines of entry e, because the right side of && runs only when the left
    // side holds. With k = 2, two lines of the entry are passed over and the third is returned.
    // The result is lines.size() when the entry has too few.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].entry == e && k-- == 0) return i;
    return lines.size();
}

// Damages entry e (its neighbours untouched); marks what it touched, and
// the entries beside a stray line between entries: a stray can look like
// their first or last line, and then which of the two is stray cannot be
// told, so they may be given up (whole, never changed).
void damage(Random& r, Damage d, std::vector<Line>& lines, int e, std::vector<bool>& touched, std::vector<bool>& beside,
            std::vector<bool>& unseen) {
    int k = 1 + static_cast<int>(r.below(10));
    std::size_t at = line_of(lines, e, k);
    switch (d) {
        case Damage::stray_inside:
            lines.insert(lines.begin() + static_cast<long>(at), Line{stray_text(r), -1});
            touched[static_cast<std::size_t>(e)] = true;
            break;
        case Damage::stray_between:
            lines.insert(lines.begin() + static_cast<long>(line_of(lines, e, 0)), Line{stray_text(r), -1});
            beside[static_cast<std::size_t>(e)] = beside[static_cast<std::size_t>(e - 1)] = true;
            break;
        case Damage::lost:
            lines.erase(lines.begin() + static_cast<long>(at));
            touched[static_cast<std::size_t>(e)] = true;
            break;
        case Damage::joined:
            lines[at - 1].text += lines[at].text;
            lines.erase(lines.begin() + static_cast<long>(at));
            touched[static_cast<std::size_t>(e)] = true;
            break;
        case Damage::split: {
            std::size_t which = line_of(lines, e, 6);  // a description: always long enough
            std::string text = lines[which].text;
            std::size_t cut = 1 + r.below(text.size() - 1);
            lines[which].text = text.substr(0, cut);
            lines.insert(lines.begin() + static_cast<long>(which) + 1, Line{text.substr(cut), e});
            touched[static_cast<std::size_t>(e)] = true;
            break;
        }
        case Damage::block: {
            std::size_t n = 2 + r.below(15);
            bool inside = r.below(2) == 0;
            std::size_t where = inside ? at : line_of(lines, e, 0);
            for (std::size_t i = 0; i < n; ++i)
                lines.insert(lines.begin() + static_cast<long>(where), Line{"junk line " + std::to_string(i), -1});
            // Eleven lines, or twenty-two, move no frame: nothing proves them
            // stray, and the entry they stand in and the next are lines of
            // whole entries' worth, kept as the door reads them.
            if (n % 11 == 0) unseen[static_cast<std::size_t>(e)] = unseen[static_cast<std::size_t>(e + 1)] = true;
            if (inside) {
                touched[static_cast<std::size_t>(e)] = true;
            } else {
                beside[static_cast<std::size_t>(e)] = beside[static_cast<std::size_t>(e - 1)] = true;
            }
            break;
        }
        case Damage::twice: {
            std::size_t first = line_of(lines, e, 0) + r.below(5);
            std::size_t n = 2 + r.below(6);
            std::vector<Line> copy(lines.begin() + static_cast<long>(first),
                                   lines.begin() + static_cast<long>(first + n));
            for (Line& line : copy) line.entry = -1;
            lines.insert(lines.begin() + static_cast<long>(first + n), copy.begin(), copy.end());
            touched[static_cast<std::size_t>(e)] = true;
            break;
        }
    }
}

std::string bytes_of(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& line : lines) out += line.text + "\r\n";
    return out;
}

std::string entry_bytes(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) out += v + "\r\n";
    return out;
}

using Outcome = admin_test::RepairOutcome;
using admin_test::repaired;

std::vector<admin::ProblemKind> damage_found(const std::string& bytes) {
    std::vector<admin::ProblemKind> kinds;
    // The callback drops problems that are not damage, so an empty result does not mean that the
    // scanner had nothing to report.
    admin::ListScanner scanner([&](const admin::Problem& p) {
        if (admin::is_damage(p.kind)) kinds.push_back(p.kind);
    });
    scanner.feed(bytes.data(), bytes.size());
    // Comes before kinds is returned, so that problems reported only at the end of the input count
    // too.
    scanner.finish();
    return kinds;
}

TEST(Realign, EveryUntouchedEntryComesBackExactly) {
    const Damage kinds[] = {Damage::stray_inside, Damage::stray_between, Damage::lost, Damage::joined,
                            Damage::split,        Damage::block,         Damage::twice};
    int runs = 0, refused = 0;
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        Random r(seed);
        int count = 30 + static_cast<int>(r.below(50));
        std::vector<std::vector<std::string>> entries;
        std::vector<Line> lines;
        for (int e = 0; e < count; ++e) {
            entries.push_back(random_entry(r, e));
            for (const std::string& v : entries.back()) lines.push_back(Line{v, e});
        }
        // One damage of each kind in turn, then several far apart.
        std::vector<bool> touched(static_cast<std::size_t>(count), false), beside = touched, unseen = touched;
        std::vector<std::string> what;
        int damages = seed % 3 == 0 ? 3 : 1;
        for (int d = 0; d < damages; ++d) {
            Damage kind = kinds[(seed + static_cast<unsigned>(d)) % 7];
            int e =
                (d * count) / damages + 2 + static_cast<int>(r.below(static_cast<std::size_t>(count / damages - 4)));
            damage(r, kind, lines, e, touched, beside, unseen);
            what.push_back(std::string(damage_name(kind)) + " at entry " + std::to_string(e + 1));
        }
        std::string input = bytes_of(lines);
        std::string where = "seed " + std::to_string(seed) + ": " + testing::PrintToString(what);
        Outcome out = repaired(input);
        if (out.status == admin::exit_problems) {
            // It could not tell where the entries come back into step.
            EXPECT_TRUE(out.list == input && out.rejected.empty()) << where;
            ++refused;
            continue;
        }
        ASSERT_EQ(out.status, admin::exit_ok) << where;
        // Nothing lost, nothing twice.
        EXPECT_EQ(out.list.size() + out.rejected.size(), input.size()) << where;
        std::vector<e2e::StoredEntry> kept;
        std::string why;
        ASSERT_TRUE(e2e::split_entries(out.list, kept, &why)) << where << ": " << why;
        // Every entry kept is one the list held, in order; the entries a
        // damage touched and those beside it go whole, the rest stay.
        // (Evidence places a break no closer than the windows its frames
        // refute, and a line lost moves the frame as ten lines come in: that
        // may reach one entry further on either side.)
        auto near = [&](int e) {
            auto at = [&](int i) { return i >= 0 && i < count && touched[static_cast<std::size_t>(i)]; };
            auto by = [&](int i) { return i >= 0 && i < count && beside[static_cast<std::size_t>(i)]; };
            return at(e - 2) || at(e - 1) || at(e) || at(e + 1) || at(e + 2) || by(e - 1) || by(e) || by(e + 1);
        };
        std::size_t j = 0;
        for (int e = 0; e < count; ++e) {
            if (j < kept.size() && kept[j].bytes == entry_bytes(entries[static_cast<std::size_t>(e)])) {
                ++j;
            } else if (unseen[static_cast<std::size_t>(e)]) {
                // What stands there is lines of whole entries' worth.
                while (j < kept.size() &&
                       (e + 1 == count || kept[j].bytes != entry_bytes(entries[static_cast<std::size_t>(e + 1)])))
                    ++j;
            } else if (!near(e)) {
                ADD_FAILURE() << where << ": untouched entry " << e + 1 << " is not kept";
            }
        }
        EXPECT_EQ(j, kept.size()) << where << ": entries kept that were never in the list";
        EXPECT_TRUE(damage_found(out.list).empty()) << where;
        EXPECT_EQ(repaired(out.list).list, out.list) << where;
        ++runs;
    }
    EXPECT_EQ(runs + refused, 1000);
    EXPECT_LT(refused, 20);
}

// Everything a realignment gives out, in order, as text.
class Transcript : public admin::RealignSink {
public:
    void region(const admin::Region& g) override {
        text += "region " + std::to_string(g.first_line) + "-" + std::to_string(g.last_line) + " bytes " +
                std::to_string(g.start) + "-" + std::to_string(g.end) + " strays " + std::to_string(g.strays) +
                " lost " + std::to_string(g.lost) + " broken " + std::to_string(g.broken_entries) + " flags " +
                std::to_string(g.cannot_tell) + std::to_string(g.partial_end) + std::to_string(g.unsettled) +
                std::to_string(g.unterminated) + "\n";
    }
    void line(const admin::LineInfo& l, admin::Placement placement, Field field) override {
        text += std::to_string(l.number) + " " + std::to_string(static_cast<int>(placement)) + " " +
                (placement == admin::Placement::kept ? std::to_string(static_cast<int>(field)) : "-") + " " +
                std::to_string(l.chars) + " " + std::string(l.head, l.head_length) + "\n";
    }
    std::string text;
};

// Damaged lists as above, and lines of any length at any place: the window
// state carried from line to line decides as each window's own lines do.
TEST(Realign, TheRunningWindowsDecideAsEachWindowsLines) {
    const Damage kinds[] = {Damage::stray_inside, Damage::stray_between, Damage::lost, Damage::joined,
                            Damage::split,        Damage::block,         Damage::twice};
    for (unsigned seed = 1; seed <= 600; ++seed) {
        Random r(seed);
        int count = 24 + static_cast<int>(r.below(40));
        std::vector<Line> lines;
        for (int e = 0; e < count; ++e)
            for (const std::string& v : random_entry(r, e)) lines.push_back(Line{v, e});
        // Up to three damages, each to an entry of its own, none at the ends.
        std::vector<bool> touched(static_cast<std::size_t>(count), false), beside = touched, unseen = touched;
        int damages = static_cast<int>(r.below(4));
        for (int d = 0; d < damages; ++d) {
            int e =
                (d * count) / damages + 2 + static_cast<int>(r.below(static_cast<std::size_t>(count / damages - 4)));
            damage(r, kinds[r.below(7)], lines, e, touched, beside, unseen);
        }
        // Lines of random lengths, a long one now and then, and runs of them.
        for (std::size_t n = seed % 4 == 0 ? r.below(30) : 0; n > 0; --n) {
            std::size_t length = r.below(8) == 0 ? 60 + r.below(1100) : r.below(40);
            std::size_t at = r.below(lines.size() + 1);
            lines.insert(lines.begin() + static_cast<long>(at), Line{std::string(length, 'a' + r.below(26)), -1});
        }
        std::string input = bytes_of(lines);
        if (seed % 5 == 0) input.resize(input.size() - r.below(40));  // cut at the end
        Transcript running, each;
        admin::Realigner fast(running), general(each, false);
        admin::LineTokenizer tokenizer([&](const admin::RawLine& line) {
            fast.add(line);
            general.add(line);
        });
        tokenizer.feed(input.data(), input.size());
        tokenizer.finish();
        fast.finish();
        general.finish();
        ASSERT_EQ(running.text, each.text) << "seed " << seed;
        EXPECT_EQ(fast.gave_up(), general.gave_up()) << "seed " << seed;
    }
}

}  // namespace
