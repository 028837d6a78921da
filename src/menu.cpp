/*
 * Runs the interactive session: it stores the user and list name in globals before any command
 * runs, then shows the menu and runs one command per key while status stays 0. Any nonzero status
 * ends the loop, yet the function still returns 0; only too few arguments give 255.
 */
#include "commands.h"
#include "console.h"
#include "waffle.h"

std::string listname;
std::string u_account;

int kelvora_main(int argc, char** argv) {
    console::start();
    if (argc < 3) {
        console::print("kelvora: usage: kelvora [drive:][\\path\\]<filname> <user>\n");
        console::flush();
        return 255;
    }
    set_waffle_writer(console::print);
    u_account = argv[2];
    listname = argv[1];

    int status = 0;
    while (status == 0) {
        console::print("\n\n\n\tOstrevane\n");
        console::print("\tA shared list of bulletin boards, for every caller\n");
        console::print("\n\n\n(A)dd, (V)iew, (S)earch, (P)rint, (C)hange, (D)elete, (Q)uit: ");
        console::Key pressed = console::read_key();
        // An arrow or function key runs no command: the menu comes back.
        if (pressed.sequence) {
            console::print("\n");
            continue;
        }
        unsigned char hotkey = pressed.byte;
        console::printf("%c\n", hotkey);
        // Folds only A to Z, whatever the locale: 'S' gives 83 - 65 + 97 = 115, which is 's'.
        if (hotkey >= 'A' && hotkey <= 'Z') hotkey = static_cast<unsigned char>(hotkey - 'A' + 'a');
        switch (hotkey) {
            case 'a': status = getentry(); break;
            case 'v': status = viewlist(); break;
            case 'c': status = changelist(); break;
            case 'd': status = del::delete_entry(); break;
            case 's': status = search(); break;
            // Leaves status at 0, so the menu always comes back after this returns.
            case 'p': printlist(); break;
            case 'q': status = -1; break;
            default: break;
        }
    }
    console::flush();
    return 0;
}
