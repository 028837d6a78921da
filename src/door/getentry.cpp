/*
 * Asks for a new entry one field at a time, shows a preview and, once confirmed, appends it to the
 * list file. Answers pass through stored_value before the preview, so what the caller approves is
 * what gets written. writetolist reports the outcome to the caller and logs failures for the
 * sysop.
 */
#include <waffle/waffle.h>

#include "door/commands.h"
#include "door/console.h"
#include "door/entry_preview.h"
#include "door/entry_questions.h"
#include "door/get_input.h"
#include "door/sysop_log.h"
#include "list/list_writer.h"

namespace {

// Each answer as it will be stored, so the preview shows what is stored.
std::string ask(const char* prompt, std::size_t length) {
    console::print(prompt);
    return stored_value(getinput(length));
}

}  // namespace

void writetolist(const std::string& listname, const BBS& bbs) {
    std::string entry;
    Status status = format_entry(bbs, entry);
    // Appending runs only if formatting succeeded, so status keeps the first failure.
    if (status.ok()) status = append_entries(listname, entry);
    if (status.ok()) {
        report_done_with_warning(bbs.owner, listname, "added", status);
        return;
    }
    log_for_sysop(bbs.owner, listname, "an entry could not be added: " + status.described());
    if (status.kind == Status::Kind::cannot_open) {
        do_error("\nCouldn't open file to write\n");
        return;
    }
    std::string why = status.kind == Status::Kind::changed ? "the list file changed, try again" : status.described();
    do_error("Couldn't add the entry", &why);
}

void getentry(const CommandLine& args) {
    BBS bbs;
    for (const EntryQuestion& question : entry_questions)
        field_of(bbs, question.field) = ask(question.prompt, question.length);

    if (!preview_confirmed(bbs)) return;
    console::print("\n\nAdding entry for " + bbs.name + "\nOnly you will be able to change or delete this entry\n");
    console::flush();  // seen while the write waits for the lock
    // No question asks for the owner: the session's account is stored, and Change and Delete look
    // for it later.
    bbs.owner = args.u_account;
    writetolist(args.listname, bbs);
}
