/*
 * Supplies walk_owned with the texts and the callback for changing an entry; the callback asks for
 * each field, confirms the result on a preview and returns true only once format_entry has
 * succeeded.
 */
#include <waffle/waffle.h>

#include "door/commands.h"
#include "door/console.h"
#include "door/entry_preview.h"
#include "door/entry_questions.h"
#include "door/get_input.h"
#include "door/owned_walk.h"

namespace {

// Add's questions again, each showing the value it would keep; then Add's
// preview. The owner stays as it was.
bool ask_changes(const BBS& current, std::string& replacement) {
    BBS changed;
    console::print("\n\nEnter alone keeps the value shown\n");
    for (const EntryQuestion& question : entry_questions) {
        std::string kept(shown_value(field_of(current, question.field)));
        console::print(question.prompt);
        console::print("(now: " + kept + ")");
        std::string answer = stored_value(getinput(question.length));
        // An empty answer can't blank a field: with "Foo" stored, Enter alone gives "" and "Foo"
        // goes into changed.
        field_of(changed, question.field) = answer.empty() ? kept : answer;
    }
    // Copied after the loop, so no answer can replace the owner that current holds.
    changed.owner = std::string(shown_value(current.owner));

    if (!preview_confirmed(changed)) return false;
    Status stored = format_entry(changed, replacement);
    if (!stored.ok()) {
        std::string why = stored.described();
        do_error("Couldn't change the entry", &why);
    }
    return stored.ok();
}

}  // namespace

void changelist(const CommandLine& args) {
    static const OwnedWalkTexts texts = {"\n\nChange this entry? (Y/N, Q to quit) ", "\n\nEntry Changed\n",
                                         "Couldn't change the entry", "changed"};
    walk_owned(args, texts, ask_changes);
}
