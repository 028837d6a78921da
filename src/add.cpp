#include "bbs_list.h"
#include "commands.h"
#include "console.h"
#include "get_input.h"
#include "list_file_write.h"

namespace {

// Each answer as it will be stored, so the preview shows what is stored.
std::string ask(const char* prompt, std::size_t length) {
    console::print(prompt);
    return stored_value(getinput(length));
}

}  // namespace

int getentry() {
    BBS bbs;
    bbs.name = ask("\nWhat is the name of the BBS? ", 19);
    bbs.phone = ask("\nWhat is the phone number? ", 14);
    bbs.sysop = ask("\nWhat is the SysOp's name? ", 29);
    bbs.voice = ask("\nWhat is a voice phone number to call the sysop? ", 14);
    bbs.software = ask("\nWhat BBS software is used? ", 19);
    bbs.os = ask("\nWhat Operating System is used? ", 19);
    bbs.baud = ask("\nWhat is the max bps (baud)? ", 7);
    bbs.hours = ask("\nWhat are the hours of operation? ", 19);
    bbs.features1 = ask("\nYou now have two lines to describe your BBS:\nEach line may be up to 64 characters long\n", 63);
    bbs.features2 = ask("", 63);

    console::print("\n\n This is what your entry will look like:\n");
    display_bbs(bbs);
    console::print("\nIs this okay? (Y/N) ");
    unsigned char inkey = console::key();
    if (inkey != 'Y' && inkey != 'y') {
        console::print("\n\nEntry Aborted\n");
        return 0;
    }
    console::print("\n\nAdding entry for " + bbs.name + "\nOnly you will be able to change or delete this entry\n");
    console::flush();  // seen while the write waits for the lock
    bbs.owner = u_account;
    writetolist(bbs);
    return 0;
}
