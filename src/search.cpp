/*
 * Asks for a field and a string, then reads the list from its start and shows the entries whose
 * chosen field contains the string, ASCII case ignored. The menu key stays in chrs for the whole
 * search: selected_field turns it into a field of each entry read, and getstop may replace it with
 * Q, after which no field is selected and the loop reads on without showing anything.
 */
#include <string>
#include <string_view>

#include "bbs_list.h"
#include "commands.h"
#include "console.h"

namespace {

// Only A to Z change; bytes above 127 stay as they are, so accented letters match only themselves.
void fold(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The field that a selection tests; none for any other key.
std::string* selected_field(BBS& bbs, unsigned char chrs) {
    switch (chrs) {
        case 'a': return &bbs.software;
        case 'b': return &bbs.os;
        case 'c': return &bbs.name;
        case 'd': return &bbs.phone;
        case 'e': return &bbs.hours;
        case 'f': return &bbs.sysop;
        default: return nullptr;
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

int search() {
    console::print("\nSelect one:\n\n");
    console::print("A) Search by Software   B) Search by Operating System  C) Search by Name\n");
    console::print("D) Search by Phone #    E) Search by Hours             F) Search by Sysop\n");
    console::print("\n\nEnter your selection here or \"Q\" to quit: ");
    unsigned char chrs = console::key();
    if (chrs >= 'A' && chrs <= 'Z') chrs = static_cast<unsigned char>(chrs - 'A' + 'a');

    std::string instring;
    if (chrs != 'q') {
        console::print("\n\nInput search string (20 Chars Max):\n[--------------------]\n ");
        instring = console::line(20);
        // The string is a terminated text: a zero byte ends it.
        std::string::size_type zero = instring.find('\0');
        if (zero != std::string::npos) instring.resize(zero);
        fold(instring);
    }

    ListStream fp1;
    if (!fp1.open(listname)) {
        console::print("\tThere are no BBS entries.\n");
        return 0;
    }
    BBS bbs;
    while (!fp1.at_end()) {
        read_bbs(fp1, bbs);
        // The end can turn up during the read itself, so bbs is used only after this second check.
        if (fp1.at_end()) break;
        std::string* field = selected_field(bbs, chrs);
        if (!field) continue;
        fold(*field);
        // An empty instring is found in any text, so it matches whatever the field holds.
        if (std::string_view(*field).find(instring) == std::string_view::npos) continue;
        display_bbs(bbs);
        chrs = getstop(chrs);
    }
    return 0;
}
