// Change and Delete through the real binary: the dialogue, and the list file
// byte for byte afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "e2e.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

// Each test feeds scripted keys to the real binary in a fresh host directory and compares its
// whole output with a transcript assembled from the helpers here. Table rows pair the keys with
// the expected dialogue and list bytes, and run_cases plays them. The keys and the transcript have
// to agree question by question, because a key the command does not take is left for the menu.
// Other tests cover a list that cannot be read as a file and input that ends halfway.
const std::string delete_question = "\n\nDelete this entry? (Y/N, Q to quit) ";
const std::string change_question = "\n\nChange this entry? (Y/N, Q to quit) ";
const std::string deleted = "\n\nEntry Deleted\n";
const std::string changed = "\n\nEntry Changed\n";
const std::string aborted = "\n\nEntry Aborted\n";
const std::string no_list = "\tThere are no BBS entries.\n";
const std::string none_yours = "\tYou have no BBS entries in the list.\n";

using e2e::Question;
using e2e::questions;

// The whole output of a run with one command: menu, command letter, dialogue, then the menu again
// and the final q. The second menu shows that the command returned instead of ending the program.
// Pieces are written with "\n" and converted together by crlf.
std::string session(const std::string& command, const std::string& dialogue) {
    return crlf(menu + command + "\n" + dialogue + menu + "q\n");
}

std::string ask_delete(const Entry& e) { return e2e::layout(e) + delete_question; }
std::string ask_change(const Entry& e) { return e2e::layout(e) + change_question; }

std::string bytes_of(const std::vector<Entry>& entries) { return e2e::list_bytes(entries); }

using e2e::preview;

// Answers to the ten questions, as keys and as echoed. Enter alone (or no
// answer given) keeps a value.
struct Answers {
    // Everything typed for the ten questions, joined into one string; echoes keeps the same
    // answers apart, one per question, so that change_dialogue can place each under its own
    // prompt.
    std::string keys;
    std::vector<std::string> echoes;
};

// Pads the list with "\r" up to ten, so a test names only the leading answers it cares about; an
// eleventh would be cut off. For example "55\n" is sent whole but echoes "55", and "\x1a\r" echoes
// nothing.
Answers answers(std::vector<std::string> keys) {
    keys.resize(10, "\r");
    Answers out;
    for (std::size_t i = 0; i < 10; ++i) {
        out.keys += keys[i];
        // Line ends and other control bytes are not echoed.
        std::string echo;
        // The cast matters where char is signed: a byte from 0x80 up would be negative, compare
        // below 0x20 and be left out of the echo.
        for (char c : keys[i])
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) echo += c;
        out.echoes.push_back(echo);
    }
    return out;
}

// From the question to the confirmation, for an entry now as `now` and
// after the answers as `after`.
std::string change_dialogue(const Entry& now, const Answers& given, const Entry& after) {
    std::string out = "\n\nEnter alone keeps the value shown\n";
    for (int i = 0; i < 10; ++i) {
        const Question& q = questions[i];
        // The current value is read through the question's member pointer, so prompt, value and
        // ruler all come from the same table row. The ruler has one dash for each character the
        // field can take.
        out += q.prompt + ("(now: " + now.*q.field + ")") + "\n[" + std::string(q.length, '-') + "]\n " +
               given.echoes[i] + "\n";
    }
    // The preview shows the entry with the answers applied, before anything is confirmed, so
    // aborted changes expect it as well.
    return out + "\n\n This is what your entry will look like:\n" + preview(after) + "\nIs this okay? (Y/N) ";
}

// Takes the entry by value, so the caller's entry keeps its owner.
Entry owned_by(Entry e, const std::string& owner) {
    e.owner = owner;
    return e;
}

// Shared by the tests below, which copy an entry before altering it. The s entries are those the
// account sam is asked about, the a entries are ann's.
const Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2), s3 = e2e::sample_entry(3);
const Entry a1 = e2e::sample_entry(4, "ann"), a2 = e2e::sample_entry(5, "ann");

std::set<std::string> names(const e2e::Host& host) {
    std::set<std::string> out;
    for (const auto& file : host.files()) out.insert(file.first);
    return out;
}

// Gives 0 when the file cannot be examined, so a list that has vanished fails the comparison with
// 0640. The mask drops the file type bits and keeps the permission and special bits.
mode_t mode_of(const e2e::Host& host, const std::string& name) {
    struct stat info;
    if (::stat(host.path(name).c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// One row for run_cases: the list is set to before, the account's keys are played, and the output
// and the list must match dialogue and after. The text in what labels failures.
struct DialogueCase {
    const char* what;
    std::string account;
    std::string before;
    std::string keys;      // after the command's letter; "q" at the menu follows
    std::string dialogue;  // what the command says
    std::string after;
};

// Each list is given mode 0640 first: a rewrite keeps it, and leaves no
// file but the list and its lock.
void run_cases(const std::string& command, const std::vector<DialogueCase>& cases) {
    for (const DialogueCase& test : cases) {
        // A new host for each row, so a file left by one row cannot show up in the next.
        e2e::Host host;
        host.write("list", test.before);
        ASSERT_EQ(::chmod(host.path("list").c_str(), 0640), 0);
        // The closing q must reach the menu for the run to end with status 0. If the command took
        // one key more or fewer than the row plans, the rest would shift and the transcript would
        // differ.
        auto result = e2e::run(host, command + test.keys + "q", std::vector<std::string>{"list", test.account});
        EXPECT_EQ(result.out, session(command, test.dialogue)) << test.what;
        EXPECT_EQ(result.status, 0) << test.what;
        // Compared inside EXPECT_TRUE, so a mismatch prints the row's label and not two long
        // strings of raw bytes.
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        EXPECT_EQ(mode_of(host, "list"), 0640u) << test.what;
        // The lock file is allowed but not required, since a row that changes nothing need not
        // leave one.
        std::set<std::string> allowed = {"list", "list.lock"};
        for (const std::string& name : names(host)) EXPECT_TRUE(allowed.count(name)) << test.what << ": " << name;
    }
}

// The keys hold one answer for each entry the account owns, in list order; other owners' entries
// use up no key. With "yny" on s1, a1, s2, a2, s3, sam deletes s1, keeps s2 and deletes s3, which
// leaves a1, s2, a2.
TEST(Delete, RemovesExactlyTheEntriesTheOwnerAgreesTo) {
    // The s2 behind the Ctrl-Z is whole and belongs to sam, so a walk that read past the Ctrl-Z
    // would ask about it and break the transcript.
    std::string tail_after_ctrl_z = "\x1a" + bytes_of({s2}) + "junk\r\n";
    // Two lines, the second without a line end: too short for an entry of eleven values, yet it
    // has to survive the rewrite byte for byte.
    std::string partial = "Half\r\nan entry";
    // An entry stored by hand: LF line ends and stray CR bytes; it reads
    // back as s3 and goes whole.
    std::string by_hand;
    // Counts the eleven values from 0. Even ones get a CR in front and an extra CR behind, odd
    // ones end in a bare LF, so both forms occur within one entry.
    int line = 0;
    for (const std::string* value : {&s3.name, &s3.phone, &s3.baud, &s3.hours, &s3.os, &s3.software, &s3.features1,
                                     &s3.features2, &s3.sysop, &s3.owner, &s3.voice})
        by_hand += line++ % 2 ? *value + "\n" : "\r" + *value + "\r\r\n";
    // Owners that differ from "abcdefg" by one character more, one fewer, or a trailing space. The
    // eight-character owner comes first in the list, so a comparison of only the first seven
    // characters would ask about the wrong entry at once.
    Entry seven = owned_by(e2e::sample_entry(6), "abcdefg"), eight = owned_by(e2e::sample_entry(7), "abcdefgh"),
          six = owned_by(e2e::sample_entry(8), "abcdef"), spaced = owned_by(e2e::sample_entry(9), "abcdefg ");
    std::string owners = bytes_of({eight, seven, six, spaced});
    // A kept entry adds only its question to the dialogue, while a deleted one adds the
    // confirmation too, so the next question follows directly after a "no".
    std::vector<DialogueCase> cases = {
        {"the first entry", "sam", bytes_of({s1, a1, a2}), "y", ask_delete(s1) + deleted, bytes_of({a1, a2})},
        {"the middle entry", "sam", bytes_of({a1, s1, a2}), "y", ask_delete(s1) + deleted, bytes_of({a1, a2})},
        {"the last entry", "sam", bytes_of({a1, a2, s1}), "Y", ask_delete(s1) + deleted, bytes_of({a1, a2})},
        {"the only entry", "sam", bytes_of({s1}), "y", ask_delete(s1) + deleted, ""},
        {"two deletes in one walk, one kept between", "sam", bytes_of({s1, a1, s2, a2, s3}), "yny",
         ask_delete(s1) + deleted + ask_delete(s2) + ask_delete(s3) + deleted, bytes_of({a1, s2, a2})},
        {"any other key keeps an entry", "sam", bytes_of({s1, a1, s2}), "\r\x1b", ask_delete(s1) + ask_delete(s2),
         bytes_of({s1, a1, s2})},
        {"Q ends the walk", "sam", bytes_of({s1, s2}), "Q", ask_delete(s1), bytes_of({s1, s2})},
        {"q after a delete ends the walk", "sam", bytes_of({s1, s2, s3}), "yq",
         ask_delete(s1) + deleted + ask_delete(s2), bytes_of({s2, s3})},
        {"sam sees and deletes only sam's", "sam", bytes_of({a1, s1, a2, s2}), "yy",
         ask_delete(s1) + deleted + ask_delete(s2) + deleted, bytes_of({a1, a2})},
        {"ann sees and deletes only ann's", "ann", bytes_of({a1, s1, a2, s2}), "yy",
         ask_delete(a1) + deleted + ask_delete(a2) + deleted, bytes_of({s1, s2})},
        {"an owner of 7 characters matches exactly", "abcdefg", owners, "y", ask_delete(seven) + deleted,
         bytes_of({eight, six, spaced})},
        {"the bytes after a Ctrl-Z stay, and what is behind it is not shown", "sam",
         bytes_of({a1, s1}) + tail_after_ctrl_z, "y", ask_delete(s1) + deleted, bytes_of({a1}) + tail_after_ctrl_z},
        {"a trailing partial entry stays", "sam", bytes_of({s1, a1}) + partial, "y", ask_delete(s1) + deleted,
         bytes_of({a1}) + partial},
        {"an entry with LF line ends and stray CR goes whole", "sam", bytes_of({a1}) + by_hand + bytes_of({a2}), "y",
         ask_delete(s3) + deleted, bytes_of({a1, a2})},
        {"no entry of the caller's", "bob", bytes_of({s1, a1}), "", none_yours, bytes_of({s1, a1})},
        {"an empty list", "sam", "", "", none_yours, ""},
    };
    run_cases("d", cases);
}

TEST(DeleteAndChange, NoListFileIsNoEntriesAndCreatesNothing) {
    for (std::string command : {"d", "c"}) {
        e2e::Host host;
        host.mkdir("adir");
        // A missing file and a directory in the list's place must both give the message for no
        // list, which differs from the one for a list without the caller's entries.
        for (std::string list : {"missing", "adir"}) {
            auto result = e2e::run(host, command + "q", std::vector<std::string>{list, "sam"});
            EXPECT_EQ(result.out, session(command, no_list)) << command << " " << list;
        }
        // Checked after both names were tried: neither run may have created a list or a lock file.
        EXPECT_EQ(names(host), std::set<std::string>{}) << command;
    }
}

TEST(Change, KeepsWhatIsLeftEmptyAndReplacesTheRestInPlace) {
    // Answers: a new name; "55\n" ends with Ctrl-J and stores 55; Ctrl-J
    // alone keeps the sysop; Enter keeps the voice number; Ctrl-Z alone keeps
    // the software; a new OS; a 7-character baud ends without Enter; the rest
    // kept but the second description line.
    Answers given =
        answers({"New Name\r", "55\n", "\n", "\r", "\x1a\r", "Linux\r", "1234567", "\r", "\r", "Line two\r"});
    // Answers follow the order of the questions, not of the stored lines: "Linux\r" is the sixth
    // answer, while the system is the fifth value in the file.
    Entry s1_changed = s1;
    s1_changed.name = "New Name";
    s1_changed.phone = "55";
    s1_changed.os = "Linux";
    s1_changed.baud = "1234567";
    s1_changed.features2 = "Line two";
    Answers keep_all = answers({});
    // A value stored with a space of its own keeps it; the list's trailing
    // Ctrl-Z region stays.
    Entry spaced = s2;
    // The trailing space and the empty description line would be lost if keeping a value meant
    // trimming it or asking for it again.
    spaced.name = "Spacey ";
    spaced.features1 = "";
    std::string tail =
        "\x1a"
        "after\r\n";
    // Both long answers fill their fields and so need no Enter. The "\r" between them answers the
    // phone question and keeps its value.
    Answers grow = answers({std::string(19, 'G'), "\r", std::string(29, 'S')});
    Entry s3_grown = s3;
    s3_grown.name = std::string(19, 'G');
    s3_grown.sysop = std::string(29, 'S');
    Answers renamed = answers({"Ann's\r"});
    Entry a1_renamed = a1;
    a1_renamed.name = "Ann's";
    // In the keys, the first "y" accepts the entry, ten answers follow, and the last letter
    // answers the confirmation. After an abort, the second "n" belongs to the next entry's
    // question. When s3 grows, s1 moves to a later offset, and its change must still land on the
    // right bytes.
    std::vector<DialogueCase> cases = {
        {"some answers kept, some replaced", "sam", bytes_of({a1, s1, a2}), "y" + given.keys + "y",
         ask_change(s1) + change_dialogue(s1, given, s1_changed) + changed, bytes_of({a1, s1_changed, a2})},
        {"everything kept writes the entry back as it was", "sam", bytes_of({spaced}) + tail, "y" + keep_all.keys + "y",
         ask_change(spaced) + change_dialogue(spaced, keep_all, spaced) + changed, bytes_of({spaced}) + tail},
        {"no at the confirmation aborts, and the walk goes on", "sam", bytes_of({s1, a1, s2}),
         "y" + given.keys + "n" + "n",
         ask_change(s1) + change_dialogue(s1, given, s1_changed) + aborted + ask_change(s2), bytes_of({s1, a1, s2})},
        {"two changes in one walk, the first one longer", "sam", bytes_of({s3, a1, s1, a2}),
         "y" + grow.keys + "y" + "y" + given.keys + "y",
         ask_change(s3) + change_dialogue(s3, grow, s3_grown) + changed + ask_change(s1) +
             change_dialogue(s1, given, s1_changed) + changed,
         bytes_of({s3_grown, a1, s1_changed, a2})},
        {"ann changes only ann's, and the owner stays", "ann", bytes_of({s1, a1}), "y" + renamed.keys + "y",
         ask_change(a1) + change_dialogue(a1, renamed, a1_renamed) + changed, bytes_of({s1, a1_renamed})},
        {"Q at the question ends it", "sam", bytes_of({s1, s2}), "q", ask_change(s1), bytes_of({s1, s2})},
        {"no entry of the caller's", "bob", bytes_of({s1}), "", none_yours, bytes_of({s1})},
    };
    run_cases("c", cases);
}

TEST(DeleteAndChange, EndOfInputAtAnyPointWritesNothing) {
    std::string before = bytes_of({s1, a1, s2});
    Answers keep_all = answers({});
    // No q at the end, so input runs out at a chosen point: at the first or second entry's
    // question, at the first of the ten questions, inside the second answer, or at the
    // confirmation with all ten answers given.
    std::vector<std::string> inputs = {
        "d", "dn", "c", "cy", "cyNew\r55", "cy" + keep_all.keys, "cn",
    };
    for (const std::string& keys : inputs) {
        e2e::Host host;
        host.write("list", before);
        auto result = e2e::run(host, keys);
        EXPECT_FALSE(result.timed_out) << keys;
        EXPECT_EQ(result.status, 1) << keys;
        // Compares every file with its contents, so even a leftover lock file fails here, unlike
        // in run_cases.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}})) << keys;
    }
}

}  // namespace
