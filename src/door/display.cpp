/*
 * Prints an entry in the list's layout, either from a BBS value through a string or from the entry
 * a reader holds through a stack buffer.
 */
#include "door/display.h"

#include <string>
#include <string_view>

#include "door/console.h"
#include "list/entry_layout.h"

void display_bbs(const BBS& bbs) {
    std::string text;
    text.reserve(512);
    layout_bbs(bbs, text);
    console::print(text);
}

void display_entry(const ListReader& fp1) {
    char text[layout_size_limit];
    char* end = layout_entry(fp1, text);
    // The printed length comes from the end pointer layout_entry returns, not from a terminator.
    console::print_crlf(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void display_entry(const ListReader& fp1, Field folded) {
    char text[layout_size_limit];
    char* end = layout_entry(fp1, text, folded);
    console::print_crlf(std::string_view(text, static_cast<std::size_t>(end - text)));
}
