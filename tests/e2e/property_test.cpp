// Random keys through the real binary, as two callers in turn against a list
// that holds entries of both. After every session: the list is still whole
// eleven-line CR LF entries without a control byte in them, every confirmed
// Add is stored as previewed, and the other caller's entries are all there,
// unchanged and in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "list/entry_layout.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

namespace {

constexpr int seeds_per_shard = 25;
constexpr int shards = 8;
constexpr int sessions_per_seed = 3;

const std::string accounts[2] = {"sam", "ann"};

// std::mt19937 gives the same numbers everywhere; the distributions do not,
// so the draws below use its raw output.
class Draw {
public:
    explicit Draw(std::uint32_t seed) : engine_(seed) {}
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
    char one_of(const std::string& choices) { return choices[below(static_cast<std::uint32_t>(choices.size()))]; }

private:
    std::mt19937 engine_;
};

// Keys as terminals and hosts send them besides plain bytes: erase, Enter in
// its other forms, arrows and function keys, a lone ESC, control keys.
const std::vector<std::string> special_keys = {
    "\x7f",      "\b",       "\r\n",   std::string("\r\0", 2),
    "\x1b[A",    "\x1b[B",   "\x1b[C", "\x1b[D",
    "\x1b[1;5D", "\x1b[15~", "\x1bOP", "\x1b",
    "\t",        "\x04",
};

// Keys biased towards what moves the dialogue on: commands, answers, Enter.
std::string random_keys(Draw& draw) {
    std::string keys;
    std::uint32_t length = 200 + draw.below(201);
    while (keys.size() < length) {
        std::uint32_t roll = draw.below(100);
        if (roll < 30)
            keys += draw.one_of("aAvVsSpPcCdD");
        else if (roll < 45)
            keys += draw.one_of("yY");
        else if (roll < 50)
            keys += draw.one_of("nN");
        else if (roll < 65)
            keys += '\r';
        else if (roll < 68)
            keys += '\n';
        else if (roll < 70)
            keys += draw.one_of("qQ");
        else if (roll < 75)
            keys += draw.one_of("0123456789");
        else if (roll < 88)
            keys += draw.one_of("abcdefghijklmnopqrstuvwxyz ABCXYZ-/.:");
        else if (roll < 94)
            keys += special_keys[draw.below(static_cast<std::uint32_t>(special_keys.size()))];
        else
            keys += static_cast<char>(draw.below(256));
    }
    return keys;
}

std::string escaped(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

using e2e::StoredEntry;

struct ConfirmedAdd {
    std::size_t at;  // where its message stands in the output
    std::string name;
    std::string preview;
};

const std::string menu_prompt = "(C)hange, (D)elete, (Q)uit: ";
const std::string preview_head = e2e::crlf(e2e::preview_heading);
const std::string question = e2e::crlf(e2e::confirm_question);
const std::string adding = "\r\n\r\nAdding entry for ";
const std::string adding_tail = "\r\nOnly you will be able to change or delete this entry\r\n";

// Every Add the output shows confirmed and not reported failed afterwards
// (before the menu came back).
std::vector<ConfirmedAdd> confirmed_adds(const std::string& out) {
    std::vector<ConfirmedAdd> adds;
    for (std::size_t at = out.find(adding); at != std::string::npos; at = out.find(adding, at + 1)) {
        std::size_t name_at = at + adding.size();
        std::size_t tail = out.find(adding_tail, name_at);
        if (tail == std::string::npos) continue;
        std::size_t next_menu = out.find(menu_prompt, tail);
        std::string after = out.substr(tail, next_menu == std::string::npos ? std::string::npos : next_menu - tail);
        if (after.find("\r\n\r\nkelvora: ") != std::string::npos) continue;
        ConfirmedAdd add;
        add.at = at;
        add.name = out.substr(name_at, tail - name_at);
        std::size_t head = out.rfind(preview_head, at);
        if (head != std::string::npos && at >= question.size() &&
            out.compare(at - question.size(), question.size(), question) == 0) {
            std::size_t from = head + preview_head.size();
            add.preview = out.substr(from, at - question.size() - from);
        }
        adds.push_back(add);
    }
    return adds;
}

// Where the output last shows Change or Delete chosen at the menu, or npos.
std::size_t last_change_or_delete(const std::string& out) {
    std::size_t last = std::string::npos;
    for (std::size_t at = out.find(menu_prompt); at != std::string::npos; at = out.find(menu_prompt, at + 1)) {
        std::size_t key = at + menu_prompt.size();
        if (key < out.size() && std::string("cCdD").find(out[key]) != std::string::npos) last = key;
    }
    return last;
}

std::string crlf_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The Add's preview for an entry as stored: the layout of its values as typed.
std::string preview_of(const StoredEntry& entry) {
    BBS bbs;
    for (int i = 0; i < field_count; ++i)
        field_of(bbs, static_cast<Field>(i)) = entry.lines[static_cast<std::size_t>(i)];
    std::string text;
    layout_bbs(bbs, text);
    return crlf_text(text);
}

bool matches(const StoredEntry& entry, const ConfirmedAdd& add, const std::string& account) {
    return entry.owner() == account && entry.lines[0] == add.name && preview_of(entry) == add.preview;
}

std::vector<const StoredEntry*> owned(const std::vector<StoredEntry>& entries, const std::string& account, bool mine) {
    std::vector<const StoredEntry*> out;
    for (const StoredEntry& e : entries)
        if ((e.owner() == account) == mine) out.push_back(&e);
    return out;
}

void check_session(const std::string& before_bytes, const std::string& after_bytes, const std::string& account,
                   const e2e::Result& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;

    std::vector<StoredEntry> before, after;
    std::string why;
    ASSERT_TRUE(e2e::split_entries(before_bytes, before, &why)) << why;
    ASSERT_TRUE(e2e::split_entries(after_bytes, after, &why)) << "the list is no longer whole entries: " << why;
    // No key a caller types puts a control byte into the list.
    for (const StoredEntry& entry : after)
        for (const std::string& line : entry.lines)
            for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte in " << escaped(line);

    // Nobody else's entry was changed, removed, added or moved.
    auto others_before = owned(before, account, false);
    auto others_after = owned(after, account, false);
    ASSERT_EQ(others_after.size(), others_before.size()) << "another caller's entries were added or removed";
    for (std::size_t i = 0; i < others_after.size(); ++i)
        EXPECT_EQ(escaped(others_after[i]->bytes), escaped(others_before[i]->bytes)) << "another caller's entry " << i;

    auto adds = confirmed_adds(result.out);
    for (const ConfirmedAdd& add : adds)
        EXPECT_FALSE(add.preview.empty()) << "no preview before: " << escaped(add.name);
    auto mine_before = owned(before, account, true);
    auto mine_after = owned(after, account, true);
    EXPECT_LE(mine_after.size(), mine_before.size() + adds.size());

    // Adds made after the last Change or Delete stand at the end of the list,
    // in order; without Change or Delete the caller's entries are exactly the
    // old ones and then the new.
    std::size_t last_edit = last_change_or_delete(result.out);
    std::vector<const ConfirmedAdd*> kept;
    for (const ConfirmedAdd& add : adds)
        if (last_edit == std::string::npos || add.at > last_edit) kept.push_back(&add);
    ASSERT_GE(after.size(), kept.size()) << "a confirmed entry is missing";
    std::size_t first = after.size() - kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(matches(after[first + i], *kept[i], account))
            << "confirmed entry " << escaped(kept[i]->name) << " stored as " << escaped(after[first + i].bytes);
    if (last_edit == std::string::npos) {
        ASSERT_EQ(mine_after.size(), mine_before.size() + adds.size());
        for (std::size_t i = 0; i < mine_before.size(); ++i)
            EXPECT_EQ(escaped(mine_after[i]->bytes), escaped(mine_before[i]->bytes))
                << "own entry changed without Change";
    }
}

class DialogueProperty : public ::testing::TestWithParam<int> {};

TEST_P(DialogueProperty, RandomKeysKeepTheListWholeAndOthersUntouched) {
    for (int n = 0; n < seeds_per_shard; ++n) {
        const int seed = GetParam() * seeds_per_shard + n;
        Draw draw(static_cast<std::uint32_t>(seed) * 2654435761u + 1u);
        e2e::Host host;
        host.mkdir("users");
        for (const std::string& account : accounts) host.mkdir("users/" + account);
        host.write("static", "user : " + host.path("users") + "\r\n");
        host.write("list", e2e::list_bytes({e2e::sample_entry(1, "sam"), e2e::sample_entry(2, "ann"),
                                            e2e::sample_entry(3, "sam"), e2e::sample_entry(4, "ann"),
                                            e2e::sample_entry(5, "ann")}));
        for (int session = 0; session < sessions_per_seed; ++session) {
            const std::string& account = accounts[draw.below(2)];
            std::string keys = random_keys(draw);
            e2e::Options options;
            options.args = {"list", account};
            options.env["WAFFLE"] = host.path("static");
            std::string before = host.read("list");
            e2e::Result result = e2e::run(host, keys, options);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", session " + std::to_string(session) + " as " + account +
                         ", keys \"" + escaped(keys) + "\"");
            check_session(before, host.read("list"), account, result);
            // Nothing but the list, its lock and printed lists in the homes.
            for (const auto& file : host.files()) {
                const std::string& path = file.first;
                EXPECT_TRUE(path == "list" || path == "list.lock" || path == "static" ||
                            path.rfind("users/sam/", 0) == 0 || path.rfind("users/ann/", 0) == 0)
                    << "stray file " << path;
            }
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DialogueProperty, ::testing::Range(0, shards));

}  // namespace
