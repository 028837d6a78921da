/*
 * Checks the argument count, the host's settings and the account in that order, then shows the
 * menu and runs one command per key until Q. A refusal is printed, flushed and returned as an exit
 * status before the menu appears. The list name and account go into one CommandLine that every
 * command receives.
 */
#include <cstdlib>

#include <waffle/waffle.h>

#include "door/commands.h"
#include "door/console.h"
#include "door/exit_status.h"
#include "door/host_settings.h"

int kelvora_main(int argc, char** argv) {
    console::start();
    if (argc < 3) {
        console::print("kelvora: usage: kelvora [drive:][\\path\\]<filname> <user>\n");
        console::flush();
        return door_exit::usage;
    }
    // A session the door cannot run as the host meant ends before the list
    // is touched.
    HostSettings settings;
    std::string refused;
    // On false, read_host_settings has left its reason in refused; on true, refused takes the
    // account's verdict instead. Still empty after both, it lets the session go on.
    if (read_host_settings(std::getenv("KELVORA_CHARSET"), std::getenv("KELVORA_IDLE_SECONDS"), settings, refused))
        refused = door_config::account_refusal(argv[2]);
    if (!refused.empty()) {
        console::print("kelvora: " + refused + "\n");
        console::flush();
        return door_exit::failed;
    }
    console::set_charset(settings.charset);
    console::set_idle_limit(settings.idle_seconds);
    set_program_name("kelvora");
    set_waffle_writer(console::print);
    CommandLine args;
    args.u_account = argv[2];
    args.listname = argv[1];

    for (;;) {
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
        // The echo comes before the folding, so the caller sees V as typed while the switch gets v
        // (86 - 65 + 97 = 118).
        console::printf("%c\n", hotkey);
        if (hotkey >= 'A' && hotkey <= 'Z') hotkey = static_cast<unsigned char>(hotkey - 'A' + 'a');
        switch (hotkey) {
            case 'a': getentry(args); break;
            case 'v': viewlist(args); break;
            case 'c': changelist(args); break;
            case 'd': delete_entry(args); break;
            case 's': search(args); break;
            case 'p': printlist(args); break;
            case 'q': console::flush(); return door_exit::done;
            default: break;
        }
    }
}
