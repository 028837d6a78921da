/*
 * Asks the caller for a new BBS entry and appends it to the list. getentry fills a BBS from
 * entry_questions, shows it for confirmation, sets the owner and passes it to writetolist, which
 * formats it, appends it and reports a failure.
 */
#include "bbs_list.h"
#include "commands.h"
#include "console.h"
#include "entry_preview.h"
#include "entry_questions.h"
#include "get_input.h"
#include "list_file_write.h"
#include "waffle.h"

namespace {

// Each answer as it will be stored, so the preview shows what is stored.
std::string ask(const char* prompt, std::size_t length) {
    console::print(prompt);
    return stored_value(getinput(length));
}

}  // namespace

void writetolist(const BBS& bbs) {
    std::string entry;
    // A value that cannot be formatted becomes an error status here, so nothing is appended for
    // it.
    Status status = format_entry(bbs, entry) ? append_entries(listname, entry)
                                             : Status{Status::Kind::io_error, "a value holds a line end"};
    if (status.ok()) return;
    if (status.kind == Status::Kind::cannot_open) {
        do_error("\nCouldn't open file to write\n");
        return;
    }
    if (status.kind == Status::Kind::changed) status.text = "the list file changed, try again";
    do_error("Couldn't add the entry", &status.text);
}

int getentry() {
    BBS bbs;
    for (const EntryQuestion& question : entry_questions)
        field_of(bbs, question.field) = ask(question.prompt, question.length);

    // A refusal also returns 0, so the result does not tell whether an entry was added.
    if (!preview_confirmed(bbs)) return 0;
    console::print("\n\nAdding entry for " + bbs.name + "\nOnly you will be able to change or delete this entry\n");
    console::flush();  // seen while the write waits for the lock
    // Set after the questions, so no answer can decide who owns the entry.
    bbs.owner = u_account;
    writetolist(bbs);
    return 0;
}
