/*
 * Shows the list one entry at a time, waiting for a key after each, until Q or the last entry.
 */
#include "door/commands.h"
#include "door/console.h"
#include "door/display.h"
#include "door/sysop_log.h"
#include "list/list_reader.h"

void viewlist(const CommandLine& args) {
    ListReader fp1;
    Status opened = fp1.open(args.listname);
    if (!opened.ok()) {
        // Logged first, because the caller gets the same text for a missing list and an unreadable
        // one.
        log_unreadable_list(args.u_account, args.listname, opened);
        console::print("\tThere are no BBS entries.\n");
        return;
    }
    while (fp1.next()) {
        display_entry(fp1);
        console::print("\n\n   Hit \"Q\" to quit, any other key to continue ...");
        unsigned char inkey = console::key();
        if (inkey == 'q' || inkey == 'Q') return;
    }
}
