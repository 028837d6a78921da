#include "door/commands.h"
#include "door/console.h"
#include "door/display.h"
#include "list/list_reader.h"

void viewlist(const CommandLine& args) {
    ListReader fp1;
    if (!fp1.open(args.listname).ok()) {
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
