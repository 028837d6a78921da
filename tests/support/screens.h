// The door's own screen texts as the tests expect them, each kept once, in
// "\n" form (pass the screen through e2e::crlf to compare with output).
// Inline, so that they are made before any test's own constants built from
// them.
#ifndef KELVORA_TESTS_SUPPORT_SCREENS_H
#define KELVORA_TESTS_SUPPORT_SCREENS_H

#include <cstddef>
#include <string>

namespace e2e {

/// The banner and menu as the program prints them before every key.
inline const std::string menu =
    "\n\n\n\tOstrevane\n"
    "\tA shared list of bulletin boards, for every caller\n"
    "\n\n\n(A)dd, (V)iew, (S)earch, (P)rint, (C)hange, (D)elete, (Q)uit: ";

/// The ruler under a question, as long as its answer may be, and the blank
/// before the echo.
inline std::string ruler(std::size_t length) { return "\n[" + std::string(length, '-') + "]\n "; }

/// Search: the field selection, then the prompt of the string.
inline const std::string search_selection =
    "\nSelect one:\n\n"
    "A) Search by Software   B) Search by Operating System  C) Search by Name\n"
    "D) Search by Phone #    E) Search by Hours             F) Search by Sysop\n"
    "\n\nEnter your selection here or \"Q\" to quit: ";
inline const std::string search_prompt = "\n\nInput search string (20 Chars Max):" + ruler(20);

/// The pauses after an entry: Search's, and View's.
inline const std::string search_pause = "\n  Hit any key to continue or \"Q\" to quit";
inline const std::string view_pause = "\n\n   Hit \"Q\" to quit, any other key to continue ...";

/// Print's question for the file name, with its ruler.
inline const std::string print_question = "What file name would you like to print to?\n" + ruler(12);

/// Before the preview of an entry, and the question after it.
inline const std::string preview_heading = "\n\n This is what your entry will look like:\n";
inline const std::string confirm_question = "\nIs this okay? (Y/N) ";

/// The answers to the question: stored, or not.
inline std::string entry_added(const std::string& name) {
    return "\n\nAdding entry for " + name + "\nOnly you will be able to change or delete this entry\n";
}
inline const std::string entry_aborted = "\n\nEntry Aborted\n";

/// Change and Delete: their questions and reports.
inline const std::string delete_question = "\n\nDelete this entry? (Y/N, Q to quit) ";
inline const std::string change_question = "\n\nChange this entry? (Y/N, Q to quit) ";
inline const std::string entry_deleted = "\n\nEntry Deleted\n";
inline const std::string entry_changed = "\n\nEntry Changed\n";

/// What View, Search, Change and Delete say of an empty or missing list, and
/// Change and Delete of a list without the caller's entries.
inline const std::string no_entries = "\tThere are no BBS entries.\n";
inline const std::string none_of_yours = "\tYou have no BBS entries in the list.\n";

/// The error forms: a write of an entry that failed (verb: "add", "change"
/// or "delete"), and a list that Add could not open.
inline std::string not_written(const std::string& verb, const std::string& why) {
    return "\n\nkelvora: Couldn't " + verb + " the entry: " + why + "\n\n";
}
inline const std::string changed_meanwhile = "another caller changed the list meanwhile, try again";
inline const std::string cannot_open_to_write = "\n\nkelvora: \nCouldn't open file to write\n\n";

}  // namespace e2e

#endif
