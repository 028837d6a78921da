#include "owned_walk.h"

#include <cstdint>

#include "commands.h"
#include "console.h"
#include "list_file_write.h"
#include "waffle.h"

std::string without_line_end(const std::string& value) {
    if (!value.empty() && value.back() == ' ') return value.substr(0, value.size() - 1);
    return value;
}

namespace {

// Replaces the entry shown (at its offset in the list as the walk opened it)
// by replacement; delta is how far the rewrites of this walk have moved the
// entries after it. False, with the caller told, when nothing was written.
bool replace_entry(const OwnedWalkTexts& texts, ShownEntry shown, const std::string& replacement, std::int64_t& delta) {
    ListLock lock(listname);
    Status status = lock.status();
    if (lock.held()) {
        shown.offset += static_cast<std::uint64_t>(delta);
        status = rewrite_list(lock, {ListEdit{shown.offset, &shown, replacement}}, &u_account);
        if (status.ok()) {
            delta += static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(shown.length);
            return true;
        }
        if (status.kind == Status::Kind::changed) status.text = "another caller changed the list meanwhile, try again";
    }
    do_error(texts.failed, &status.text);
    return false;
}

}  // namespace

void walk_owned(const OwnedWalkTexts& texts, OwnedEntryAction act) {
    ListStream fp1;
    if (!fp1.open(listname)) {
        console::print("\tThere are no BBS entries.\n");
        return;
    }
    // The walk reads the list as it was opened; rewrites put a new file in
    // its place, in which later entries stand delta bytes further on.
    std::int64_t delta = 0;
    bool owns_any = false;
    BBS bbs;
    while (!fp1.at_end()) {
        // Values are taken out only of the caller's own entries.
        read_bbs_lines(fp1);
        if (fp1.at_end() || !last_entry_owned_by(fp1, u_account)) continue;
        owns_any = true;
        display_last_entry(fp1);
        ShownEntry shown = fp1.shown_entry();
        console::print(texts.question);
        unsigned char key = console::key();
        if (key == 'Q' || key == 'q') return;
        if (key != 'Y' && key != 'y') continue;
        last_bbs(fp1, bbs);
        std::string replacement;
        if (!act(bbs, replacement)) continue;
        if (!replace_entry(texts, shown, replacement, delta)) return;
        console::print(texts.done);
    }
    if (!owns_any) console::print("\tYou have no BBS entries in the list.\n");
}
