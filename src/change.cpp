/*
 * Runs the Change command by handing walk_owned a callback that builds one entry's replacement:
 * answers and kept values fill a fresh BBS, which is previewed and then formatted into the string
 * walk_owned passed in.
 */
#include "bbs_list.h"
#include "commands.h"
#include "console.h"
#include "entry_preview.h"
#include "entry_questions.h"
#include "get_input.h"
#include "list_file_write.h"
#include "owned_walk.h"
#include "waffle.h"

namespace {

// Add's questions again, each showing the value it would keep; then Add's
// preview. The owner stays as it was.
bool ask_changes(const BBS& current, std::string& replacement) {
    BBS changed;
    console::print("\n\nEnter alone keeps the value shown\n");
    for (const EntryQuestion& question : entry_questions) {
        // The line end comes off first because a kept value goes into changed as it is, and a line
        // end inside a value makes format_entry fail.
        std::string kept = without_line_end(field_of(current, question.field));
        console::print(question.prompt);
        console::print("(now: " + kept + ")");
        std::string answer = stored_value(getinput(question.length));
        field_of(changed, question.field) = answer.empty() ? kept : answer;
    }
    changed.owner = without_line_end(current.owner);

    // Declining the preview returns before replacement is touched.
    if (!preview_confirmed(changed)) return false;
    if (!format_entry(changed, replacement)) {
        std::string why = "a value holds a line end";
        do_error("Couldn't change the entry", &why);
        return false;
    }
    return true;
}

}  // namespace

int changelist() {
    static const OwnedWalkTexts texts = {"\n\nChange this entry? (Y/N, Q to quit) ", "\n\nEntry Changed\n",
                                         "Couldn't change the entry"};
    walk_owned(texts, ask_changes);
    return 0;
}
