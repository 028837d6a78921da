/*
 * Prints the entry through display_bbs and takes one key as the answer; the refusal text is
 * printed here, so callers just return.
 */
#include "door/entry_preview.h"

#include "door/console.h"
#include "door/display.h"

bool preview_confirmed(const BBS& bbs) {
    console::print("\n\n This is what your entry will look like:\n");
    display_bbs(bbs);
    console::print("\nIs this okay? (Y/N) ");
    unsigned char inkey = console::key();
    if (inkey == 'Y' || inkey == 'y') return true;
    console::print("\n\nEntry Aborted\n");
    return false;
}
