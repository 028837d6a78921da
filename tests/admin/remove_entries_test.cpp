// kelvora-admin remove, end to end: what it selects, when it asks, and what
// happens when the list changes meanwhile.
#include <gtest/gtest.h>

#include <functional>

#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;

// Entries 1 to 5 by sam, ann, sam, ann, sam; entry 5 is seed 10.
std::vector<Entry> five() {
    // Entry numbers start at 1 and vector indexes at 0, so entry 4 is five()[3].
    return {sample_entry(1, "sam"), sample_entry(2, "ann"), sample_entry(3, "sam"), sample_entry(4, "ann"),
            sample_entry(10, "sam")};
}

std::vector<Entry> without(std::vector<Entry> entries, std::vector<int> numbers) {
    // Erases from the highest number down, because each erase moves the later entries. With {2,
    // 4}, entry 4 goes first and then entry 2; the other way round, the second erase would hit
    // what was entry 5. The numbers must therefore be in ascending order. The list is taken by
    // value, so the caller's stays whole.
    for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) entries.erase(entries.begin() + (*n - 1));
    return entries;
}

std::string shown(int number, const Entry& e) {
    // Builds the text the program prints for an entry, with the empty line before it, so that
    // expected outputs can be put together in order.
    return "\nEntry " + std::to_string(number) + ", owner " + e.owner + e2e::preview(e);
}

TEST(AdminRemove, WhatItSelects) {
    const std::vector<Entry> entries = five();
    // The removed numbers serve twice, for the expected output and for the expected list. The
    // selections also cover both ways to give an option its value: as the next argument, or after
    // an equals sign, where --match=hours=10PM still has hours as its field.
    struct Case {
        std::vector<std::string> selection;
        std::vector<int> removed;
    } cases[] = {
        {{"--owner", "ann"}, {2, 4}},
        {{"--entry", "3"}, {3}},
        {{"--match", "name=KEEP"}, {1}},
        {{"--match=hours=10PM"}, {3}},
        // As Search finds it: the value's trailing space counts, so "number 1 " is not in "Number 10 ".
        {{"--match", "sysop=number 1 "}, {1}},
        {{"--match", "owner=sam"}, {1, 3, 5}},
    };
    for (const Case& c : cases) {
        // Each case needs a list of its own, since a removal changes it.
        e2e::Host host;
        host.write("list", list_bytes(entries));
        // This run has no terminal to ask on, so without --yes nothing would be removed.
        std::vector<std::string> args{"remove", "list", "--yes"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        admin_e2e::Run run = admin(host, args);
        std::string out;
        for (int n : c.removed) out += shown(n, entries[n - 1]);
        out += "Removed " + std::to_string(c.removed.size()) + (c.removed.size() == 1 ? " entry" : " entries") +
               " from list.\n";
        EXPECT_EQ(run.out, out) << c.selection[0];
        EXPECT_EQ(run.err, "") << c.selection[0];
        EXPECT_EQ(run.status, 0) << c.selection[0];
        EXPECT_EQ(host.read("list"), list_bytes(without(entries, c.removed))) << c.selection[0];
    }
}

TEST(AdminRemove, NothingIsRemovedWithoutAYes) {
    // The last line is no complete entry. It has to survive as it stands, whatever becomes of the
    // entries before it.
    const std::string list = list_bytes(five()) + "Partial\r\n";
    // The two reasons for removing nothing have different statuses: 1 when no entry matches, 2
    // when there is no terminal to ask on. In the second case the matching entries are still
    // printed first.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"--owner", "bob", "--yes"}, "", "list: no entry matches; nothing removed", 1},
        {{"--entry", "6", "--yes"}, "", "list: no entry matches; nothing removed", 1},
        {{"--owner", "ann"},
         shown(2, five()[1]) + shown(4, five()[3]),
         "no terminal to ask on: nothing removed (--yes removes without asking)",
         2},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list);
        std::vector<std::string> args{"remove", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The "y" given here must not pass for consent: the last case still ends with no terminal
        // to ask on.
        admin_e2e::Run run = admin(host, args, "y\n");
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n");
        EXPECT_EQ(run.status, c.status);
        // Compares every file of the host and not just the list, so a temporary or rejected file
        // left behind fails the test too.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", list}}));
    }
}

// An empty match text matches every entry, as an unset shell variable gives
// it: refused unless --all says so; --quiet keeps the entries from the output.
TEST(AdminRemove, EveryEntryOnlyWithAllAndQuietShowsOnlyTheSummary) {
    const std::string list = list_bytes(five()) + "Partial\r\n";
    const std::string refused =
        "kelvora-admin: remove: --match name= matches every entry: give --all with it to remove them all\n"
        "Try 'kelvora-admin remove --help'.\n";
    // What is left when all five entries go: the incomplete line is not an entry, so even --all
    // keeps it.
    const std::string all_gone = "Partial\r\n";
    // A refusal has status 2 and leaves the list as it was, even with --yes. The single space
    // after sysop= is refused like an empty text, so being non-empty is not enough to pass; its
    // message has two spaces in a row, the first being the match text itself.
    struct Case {
        std::vector<std::string> args;
        std::string out, err, after;
        int status;
    } cases[] = {
        {{"--match", "name=", "--yes"}, "", refused, list, 2},
        {{"--match=name=", "--yes", "--quiet"}, "", refused, list, 2},
        {{"--match", "sysop= ", "--yes"},
         "",
         "kelvora-admin: remove: --match sysop=  matches every entry: give --all with it to remove them all\n"
         "Try 'kelvora-admin remove --help'.\n",
         list,
         2},
        {{"--match", "name=", "--all", "--yes", "--quiet"}, "Removed 5 entries from list.\n", "", all_gone, 0},
        {{"--all", "--yes", "--quiet"}, "Removed 5 entries from list.\n", "", all_gone, 0},
        {{"--all", "--yes"},
         shown(1, five()[0]) + shown(2, five()[1]) + shown(3, five()[2]) + shown(4, five()[3]) + shown(5, five()[4]) +
             "Removed 5 entries from list.\n",
         "",
         all_gone,
         0},
        {{"--owner", "ann", "--yes", "--quiet"},
         "Removed 2 entries from list.\n",
         "",
         list_bytes(without(five(), {2, 4})) + "Partial\r\n",
         0},
        {{"--owner", "ann", "--all", "--yes"},
         "",
         "kelvora-admin: remove: --all goes alone or with --match\nTry 'kelvora-admin remove --help'.\n",
         list,
         2},
        {{"--owner", "ann", "--quiet"},
         "",
         "kelvora-admin: no terminal to ask on: nothing removed (--yes removes without asking)\n",
         list,
         2},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list);
        std::vector<std::string> args{"remove", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        admin_e2e::Run run = admin(host, args);
        // Every case has at least two arguments, so both indexes exist.
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(run.out, c.out) << what;
        EXPECT_EQ(run.err, c.err) << what;
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_EQ(host.read("list"), c.after) << what;
    }
}

// On a terminal it asks once; meanwhile the list may change. The entries
// removed are exactly those shown, or none: one of them changed or moved
// keeps them all; an edit elsewhere that moves none of them, and an entry
// added after them, do not.
TEST(AdminRemove, AsksOnTheTerminal) {
    const std::vector<Entry> entries = five();
    const std::string changed_meanwhile =
        "kelvora-admin: list: the list changed meanwhile; nothing removed; run remove again\n";
    // The index counts from 0: 3 is entry 4, one of those shown, and 0 is entry 1, which is not.
    // For the edit of entry 1 to move nothing, its new text must be as long as the old one.
    auto edited = [](int index, const std::string& features2) {
        std::vector<Entry> list = five();
        list[static_cast<std::size_t>(index)].features2 = features2;
        return list;
    };
    std::vector<Entry> moved = five();
    // An entry put in front leaves the others' contents alone but shifts them all, and that is
    // enough to stop the removal.
    moved.insert(moved.begin(), sample_entry(9));
    std::vector<Entry> one_more = five();
    // Ann's new entry matches the selection but was never shown, so it must stay. The shown ones
    // still go, and status 1 tells that something matching remains.
    one_more.push_back(sample_entry(11, "ann"));
    std::vector<Entry> two_more = one_more;
    two_more.push_back(sample_entry(12, "ann"));
    auto becomes = [](const std::vector<Entry>& list) {
        // Captures the list by value, because the returned function runs long after the parameter
        // has gone.
        return [list](const e2e::Host& host) { host.write("list", list_bytes(list)); };
    };
    // out is what follows the echoed answer and has CR LF, since it passes through the terminal;
    // err is read from a file and has a plain LF. An empty meanwhile leaves the list alone.
    struct Case {
        const char* what;
        std::string answer;
        std::function<void(const e2e::Host&)> meanwhile;
        std::vector<Entry> after;
        std::string out, err;
        int status;
    } cases[] = {
        {"yes", "y\r", nullptr, without(entries, {2, 4}), "Removed 2 entries from list.\r\n", "", 0},
        {"YES", "YES\r", nullptr, without(entries, {2, 4}), "Removed 2 entries from list.\r\n", "", 0},
        {"no", "n\r", nullptr, entries, "", "kelvora-admin: nothing removed\n", 1},
        {"just Enter", "\r", nullptr, entries, "", "kelvora-admin: nothing removed\n", 1},
        {"one shown changed meanwhile", "y\r", becomes(edited(3, "edited by hand")), edited(3, "edited by hand"), "",
         changed_meanwhile, 1},
        {"all moved meanwhile", "y\r", becomes(moved), moved, "", changed_meanwhile, 1},
        {"another changed in place meanwhile", "y\r", becomes(edited(0, "Echomail, DOORS")),
         without(edited(0, "Echomail, DOORS"), {2, 4}), "Removed 2 entries from list.\r\n", "", 0},
        {"one more of ann's added meanwhile", "y\r", becomes(one_more), without(one_more, {2, 4}),
         "Removed 2 entries from list.\r\n",
         "kelvora-admin: list: 1 entry added meanwhile matches too and was kept; run remove again for it\n", 1},
        {"two more of ann's added meanwhile", "y\r", becomes(two_more), without(two_more, {2, 4}),
         "Removed 2 entries from list.\r\n",
         "kelvora-admin: list: 2 entries added meanwhile match too and were kept; run remove again for them\n", 1},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list_bytes(entries));
        e2e::Options options;
        // Standard error into a file: the pty is standard output's.
        options.program = "/bin/sh";
        // The shell takes the first argument after the script as $0, here the program's path. exec
        // puts the program in the shell's place, so the status seen is its own.
        options.args = {"-c", "exec \"$0\" remove list --owner ann 2>err", KELVORA_ADMIN_BIN};
        e2e::PtySession session(host, options);
        // Waiting for the question makes sure that the entries have been chosen and shown before
        // the list changes. A change made earlier would simply be part of what is shown.
        std::string shown_text = session.read_until("from list? (y/N) ");
        EXPECT_EQ(shown_text,
                  e2e::crlf(shown(2, entries[1]) + shown(4, entries[3]) + "\nRemove these 2 entries from list? (y/N) "))
            << c.what;
        // Has to come before the answer is sent, or the removal could be over before the list
        // changes.
        if (c.meanwhile) c.meanwhile(host);
        session.send(c.answer);
        // Begins with the echo, in which the Enter key's CR comes back as CR LF: "y\r" takes three
        // characters, one more than was sent. The min below keeps substr within the text when less
        // arrives.
        std::string rest = session.wait_exit();
        // The answer is echoed by the terminal.
        EXPECT_EQ(rest.substr(std::min(rest.size(), c.answer.size() + 1)), c.out) << c.what;
        EXPECT_EQ(host.read("err"), c.err) << c.what;
        EXPECT_EQ(session.result().status, c.status) << c.what;
        EXPECT_EQ(host.read("list"), list_bytes(c.after)) << c.what;
    }
}

// Door callers add while the sysop removes: every add stays, only the
// matched entries go.
TEST(AdminRemove, WhileDoorCallersAdd) {
    std::vector<Entry> old;
    // Of the indexes 0 to 59, ten divide by 6 (0, 6, up to 54), which gives the 10 entries the
    // summary must name.
    for (int i = 0; i < 60; ++i) old.push_back(sample_entry(i, i % 6 == 0 ? "spam" : "sam"));
    e2e::Host host;
    host.write("list", list_bytes(old));

    constexpr int callers = 4;
    admin_e2e::Run run;
    // The removal runs inside the callback, while the callers are at work. It fills run by
    // reference, so run is looked at only after the helper has returned.
    admin_e2e::DoorCallers door = admin_e2e::door_callers_adding(host, callers, 5, [&] {
        run = admin(host, {"remove", "list", "--owner", "spam", "--yes"});
    });
    const auto& added = door.added;

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Removed 10 entries from list.\n"), std::string::npos) << run;
    for (const e2e::Result& result : door.results) EXPECT_EQ(result.status, 0);
    // The old entries but spam's, in order, then every add, each caller's in its order.
    std::string data = host.read("list");
    std::string kept;
    for (const Entry& e : old)
        if (e.owner != "spam") kept += list_bytes({e});
    // Stops here on a mismatch, since the rest is cut off by the length of this part.
    ASSERT_EQ(data.substr(0, kept.size()), kept);
    std::string rest = data.substr(kept.size());
    // Counts on every caller adding as many bytes as the first. An exact size means no add is
    // missing, doubled or half written.
    EXPECT_EQ(rest.size(), list_bytes(added[0]).size() * callers);
    for (int c = 0; c < callers; ++c) {
        std::size_t at = 0;
        for (const Entry& e : added[c]) {
            // Searches from where the caller's previous entry was found, so its adds must be in
            // order, while those of other callers may lie between them.
            at = rest.find(list_bytes({e}), at);
            EXPECT_NE(at, std::string::npos) << e.name;
        }
    }
    // With the line ends on both sides, only a line that is exactly "spam" counts.
    EXPECT_EQ(data.find("\r\nspam\r\n"), std::string::npos);
}

}  // namespace
