// Delete through the real binary: the dialogue, and the list file byte for
// byte afterwards.
#include <gtest/gtest.h>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"
#include "support/walk_dialogue.h"

namespace {

using namespace walk_dialogue;

// The s entries belong to sam, the owner sample_entry gives when none is named, and the a entries
// to ann.
const Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2), s3 = e2e::sample_entry(3);
const Entry a1 = e2e::sample_entry(4, "ann"), a2 = e2e::sample_entry(5, "ann");

TEST(Delete, RemovesExactlyTheEntriesTheOwnerAgreesTo) {
    // s2 is sam's, so a walk that read past the Ctrl-Z would ask about it.
    std::string tail_after_ctrl_z = "\x1a" + bytes_of({s2}) + "junk\r\n";
    std::string partial = "Half\r\nan entry";
    // An entry stored by hand: LF line ends and stray CR bytes; it reads
    // back as s3 and goes whole.
    std::string by_hand;
    int line = 0;
    // The fields in the order of an entry's eleven lines. Counted from 0, even lines get a CR in
    // front and CR CR LF behind, odd ones a bare LF: CR, name, CR CR LF, then phone, LF.
    for (const std::string* value : {&s3.name, &s3.phone, &s3.baud, &s3.hours, &s3.os, &s3.software, &s3.features1,
                                     &s3.features2, &s3.sysop, &s3.owner, &s3.voice})
        by_hand += line++ % 2 ? *value + "\n" : "\r" + *value + "\r\r\n";
    // The caller will be abcdefg. The other owners are one character longer, one shorter, and the
    // same with a trailing space, so a match on a prefix or on trimmed text would ask about a
    // wrong entry.
    Entry seven = owned_by(e2e::sample_entry(6), "abcdefg"), eight = owned_by(e2e::sample_entry(7), "abcdefgh"),
          six = owned_by(e2e::sample_entry(8), "abcdef"), spaced = owned_by(e2e::sample_entry(9), "abcdefg ");
    // The longer owner stands first, so a prefix match would already go wrong at the first
    // question.
    std::string owners = bytes_of({eight, seven, six, spaced});
    // A row gives the caller, the list before, the keys, the output and the list after. With yny
    // s1 goes, s2 stays and s3 goes, while a1 and a2 are passed over without a question and use up
    // no key.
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
    // The keys in the rows start at the first question, so the d that opens Delete is given here
    // for all of them.
    run_cases("d", cases);
}

}  // namespace
