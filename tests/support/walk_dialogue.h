// What Change and Delete say and do, for their tests: the texts, the
// dialogue of a change, and a table runner over the real binary.
#ifndef KELVORA_TESTS_SUPPORT_WALK_DIALOGUE_H
#define KELVORA_TESTS_SUPPORT_WALK_DIALOGUE_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "support/entries.h"
#include "support/host.h"

namespace walk_dialogue {

using e2e::Entry;

using e2e::change_question;
using e2e::delete_question;
inline const std::string& deleted = e2e::entry_deleted;
inline const std::string& changed = e2e::entry_changed;
inline const std::string& aborted = e2e::entry_aborted;
inline const std::string& no_list = e2e::no_entries;
inline const std::string& none_yours = e2e::none_of_yours;

/// The whole output of a session: the command's letter, what it says, Quit.
std::string session(const std::string& command, const std::string& dialogue);
/// An entry shown by the walk, and its question.
std::string ask_delete(const Entry& e);
std::string ask_change(const Entry& e);
std::string bytes_of(const std::vector<Entry>& entries);

/// Answers to the ten questions, as keys and as echoed. Enter alone (or no
/// answer given) keeps a value.
struct Answers {
    std::string keys;
    std::vector<std::string> echoes;
};
Answers answers(std::vector<std::string> keys);

/// From the question to the confirmation, for an entry now as `now` and
/// after the answers as `after`.
std::string change_dialogue(const Entry& now, const Answers& given, const Entry& after);

Entry owned_by(Entry e, const std::string& owner);
std::set<std::string> names(const e2e::Host& host);
mode_t mode_of(const e2e::Host& host, const std::string& name);

struct DialogueCase {
    const char* what;
    std::string account;
    std::string before;
    std::string keys;      // after the command's letter; "q" at the menu follows
    std::string dialogue;  // what the command says
    std::string after;
};

/// Runs each case on a list of mode 0640: the output, the status, the list
/// after, its mode kept, and no file left but the list and its lock.
void run_cases(const std::string& command, const std::vector<DialogueCase>& cases);

}  // namespace walk_dialogue

#endif
