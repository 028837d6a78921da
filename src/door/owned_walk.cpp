#include "door/owned_walk.h"

#include <waffle/waffle.h>

#include <cstdint>

#include "door/console.h"
#include "door/display.h"
#include "door/sysop_log.h"
#include "list/list_reader.h"
#include "list/list_writer.h"

namespace {

// Replaces the entry shown (at its offset in the list as the walk opened it)
// by replacement; delta is how far the rewrites of this walk have moved the
// entries after it. False, with the caller told, when nothing was written;
// a warning, that it was written but may not last, is kept for after the
// command's own text.
bool replace_entry(const CommandLine& args, const OwnedWalkTexts& texts, ShownEntry shown,
                   const std::string& replacement, std::int64_t& delta, Status& written) {
    ListLock lock(args.listname);
    Status status = lock.status();
    if (lock.held()) {
        shown.offset += static_cast<std::uint64_t>(delta);
        status = rewrite_list(lock, {ListEdit{shown.offset, &shown, replacement}}, &args.u_account);
        if (status.ok()) {
            delta += static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(shown.length);
            written = status;
            return true;
        }
        if (status.kind == Status::Kind::changed) status.text = "another caller changed the list meanwhile, try again";
    }
    if (status.kind != Status::Kind::changed)
        log_for_sysop(args.u_account, args.listname, std::string(texts.failed) + ": " + status.described());
    std::string why = status.described();
    do_error(texts.failed, &why);
    return false;
}

}  // namespace

void walk_owned(const CommandLine& args, const OwnedWalkTexts& texts, OwnedEntryAction act) {
    ListReader fp1;
    Status opened = fp1.open(args.listname);
    if (!opened.ok()) {
        log_unreadable_list(args.u_account, args.listname, opened);
        console::print("\tThere are no BBS entries.\n");
        return;
    }
    // The walk reads the list as it was opened; rewrites put a new file in
    // its place, in which later entries stand delta bytes further on.
    std::int64_t delta = 0;
    bool owns_any = false;
    BBS bbs;
    // Values are taken out only of the caller's own entries, and an entry
    // is digested only when the caller chooses it.
    while (fp1.next_owned(args.u_account)) {
        owns_any = true;
        display_entry(fp1);
        console::print(texts.question);
        unsigned char key = console::key();
        if (key == 'Q' || key == 'q') return;
        if (key != 'Y' && key != 'y') continue;
        ShownEntry shown = fp1.shown_entry();
        fp1.entry(bbs);
        std::string replacement;
        if (!act(bbs, replacement)) continue;
        Status written;
        if (!replace_entry(args, texts, shown, replacement, delta, written)) return;
        console::print(texts.done);
        report_done_with_warning(args.u_account, args.listname, texts.done_how, written);
    }
    if (!owns_any) console::print("\tYou have no BBS entries in the list.\n");
}
