// Change through the real binary: the dialogue, and the list file byte for
// byte afterwards.
#include <gtest/gtest.h>

#include "list/cp437.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"
#include "support/walk_dialogue.h"

namespace {

using namespace walk_dialogue;

const Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2), s3 = e2e::sample_entry(3);
const Entry a1 = e2e::sample_entry(4, "ann"), a2 = e2e::sample_entry(5, "ann");

TEST(Change, KeepsWhatIsLeftEmptyAndReplacesTheRestInPlace) {
    // Answers: a new name; "55\n" ends with Ctrl-J and stores 55; Ctrl-J
    // alone keeps the sysop; Enter keeps the voice number; Ctrl-Z alone keeps
    // the software; a new OS; a 7-character baud ends without Enter; the rest
    // kept but the second description line.
    Answers given =
        answers({"New Name\r", "55\n", "\n", "\r", "\x1a\r", "Linux\r", "1234567", "\r", "\r", "Line two\r"});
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
    spaced.name = "Spacey ";
    spaced.features1 = "";
    std::string tail =
        "\x1a"
        "after\r\n";
    Answers grow = answers({std::string(19, 'G'), "\r", std::string(29, 'S')});
    Entry s3_grown = s3;
    s3_grown.name = std::string(19, 'G');
    s3_grown.sysop = std::string(29, 'S');
    Answers renamed = answers({"Ann's\r"});
    Entry a1_renamed = a1;
    a1_renamed.name = "Ann's";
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

// The list's CP437 text as a UTF-8 terminal shows it.
std::string in_utf8(const std::string& text) {
    std::string out;
    cp437::to_utf8_keeping_ascii(text, out);
    return out;
}

// A UTF-8 caller: each value is shown in UTF-8 beside its question, the
// answers typed in UTF-8 are stored as CP437, and a field's limit counts
// characters.
TEST(Change, AUtf8CallerSeesAndTypesUtf8AndTheListKeepsCp437) {
    Entry before = s1;
    before.name = "Caf\x82 \xc9\xcd\xbb";
    before.sysop = "Ren\202e";  // octal: a hex escape would take the e
    // Answers as CP437, typed as their UTF-8: a new name of 19 characters
    // (38 bytes) that ends without Enter, and a new sysop.
    Answers given = answers({std::string(19, '\x8b'), "\r", "M\x81ller \xdb\r"});
    Entry after = before;
    after.name = std::string(19, '\x8b');
    after.sysop = "M\x81ller \xdb";
    e2e::Host host;
    host.write("list", bytes_of({a1, before}));
    e2e::Options options;
    options.env["KELVORA_CHARSET"] = "utf-8";
    auto result = e2e::run(host, "cy" + in_utf8(given.keys) + "yq", options);
    EXPECT_EQ(result.out, in_utf8(session("c", ask_change(before) + change_dialogue(before, given, after) + changed)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(host.read("list"), bytes_of({a1, after}));
}

}  // namespace
