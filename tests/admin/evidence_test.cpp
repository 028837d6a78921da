// check and repair decide by evidence alone, over lists the door's Add could
// store: any bytes a caller can type within each field's limit, empty
// values, one entry or many. A list as stored is left alone whatever its
// values look like; after one damage of any kind at any place, repair keeps
// only entries the list held, byte for byte and in order, and every other
// byte goes to LIST.rejected, or it refuses and writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "admin/check.h"
#include "admin/list_scan.h"
#include "admin/repair.h"
#include "base/fd.h"
#include "list/list_format.h"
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

struct Outcome {
    int status = -1;
    std::string list, rejected;
};

Outcome repaired(const std::string& bytes) {
    FaultFileSystem fs("/board");
    fs.put("list", bytes);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    admin::Output quiet(null.get());
    admin::RepairOptions options;
    options.list = "/board/list";
    Outcome outcome;
    outcome.status = admin::repair(options, quiet, fs);
    outcome.list = fs.after_power_loss("list", true, true).value_or("");
    outcome.rejected = fs.after_power_loss("list.rejected", true, true).value_or("");
    return outcome;
}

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
enum class Damage { stray, lost, joined, split, repeated, cr_only, cut };

struct Damaged {
    std::string bytes;
    std::string what;
    bool unseen = false;  ///< it leaves no evidence: the list reads as whole entries
};

std::vector<Damaged> damages_of(Random& r, const std::vector<std::string>& lines) {
    std::vector<Damaged> out;
    std::size_t n = lines.size();
    for (std::size_t i = 0; i <= n; ++i) {
        auto at = [&](const char* kind) { return std::string(kind) + " at line " + std::to_string(i + 1); };
        std::vector<std::string> v = lines;
        v.insert(v.begin() + static_cast<long>(i), typed_value(r, 63));
        out.push_back({bytes_of(v), at("a stray line")});
        if (i == n) break;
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
            out.push_back({bytes_of(before) + bytes_of(entry, "\r") + bytes_of(after), at("CR-only line ends")});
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
            if (d.what.find("CR-only") == std::string::npos) {
                EXPECT_EQ(out.list.size() + out.rejected.size(), d.bytes.size()) << where;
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
