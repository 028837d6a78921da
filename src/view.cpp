/*
 * Pages through the list one entry at a time, waiting for a key after each, until Q or the end; a
 * list that cannot be opened gives only a message.
 */
#include "bbs_list.h"
#include "commands.h"
#include "console.h"

int viewlist() {
    ListStream fp1;
    if (!fp1.open(listname)) {
        console::print("\tThere are no BBS entries.\n");
        return 0;
    }
    while (!fp1.at_end()) {
        read_bbs_lines(fp1);
        if (fp1.at_end()) break;
        display_last_entry(fp1);
        console::print("\n\n   Hit \"Q\" to quit, any other key to continue ...");
        unsigned char inkey = console::key();
        if (inkey == 'q' || inkey == 'Q') return 0;
    }
    return 0;
}
