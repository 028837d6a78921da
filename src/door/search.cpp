#include <string>

#include "door/commands.h"
#include "door/console.h"
#include "door/display.h"
#include "door/get_input.h"
#include "door/sysop_log.h"
#include "list/list_reader.h"

namespace {

// The field that a selection tests; false for any other key.
bool selected_field(unsigned char chrs, Field& which) {
    switch (chrs) {
        case 'a': which = Field::software; return true;
        case 'b': which = Field::os; return true;
        case 'c': which = Field::name; return true;
        case 'd': which = Field::phone; return true;
        case 'e': which = Field::hours; return true;
        case 'f': which = Field::sysop; return true;
        default: return false;
    }
}

// The pause after a match: the Q or q typed, or chrs to go on.
unsigned char getstop(unsigned char chrs) {
    console::print("\n  Hit any key to continue or \"Q\" to quit");
    unsigned char inkey = console::key();
    if (inkey == 'q' || inkey == 'Q') return inkey;
    return chrs;
}

}  // namespace

void search(const CommandLine& args) {
    console::print("\nSelect one:\n\n");
    console::print("A) Search by Software   B) Search by Operating System  C) Search by Name\n");
    console::print("D) Search by Phone #    E) Search by Hours             F) Search by Sysop\n");
    console::print("\n\nEnter your selection here or \"Q\" to quit: ");
    unsigned char chrs = console::key();
    if (chrs >= 'A' && chrs <= 'Z') chrs = static_cast<unsigned char>(chrs - 'A' + 'a');

    std::string instring;
    if (chrs != 'q') {
        console::print("\n\nInput search string (20 Chars Max):\n[--------------------]\n ");
        instring = input_line(20);
        fold_case(instring);
    }

    ListReader fp1;
    Status opened = fp1.open(args.listname);
    if (!opened.ok()) {
        log_unreadable_list(args.u_account, args.listname, opened);
        console::print("\tThere are no BBS entries.\n");
        return;
    }
    Field which = Field::name;
    // Entries are passed over unsplit, by a look at their bytes and at the
    // tested field's line; a match is laid out from the read buffer, as View
    // lays out every entry.
    if (!selected_field(chrs, which)) return;
    while (fp1.next_holding(which, instring)) {
        display_entry(fp1, which);
        chrs = getstop(chrs);
        if (!selected_field(chrs, which)) return;
    }
}
