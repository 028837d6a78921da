// What main takes from the command line, passed to every command.
#ifndef KELVORA_DOOR_COMMAND_LINE_H
#define KELVORA_DOOR_COMMAND_LINE_H

#include <string>

/// Set once, before the menu is first shown, and never changed.
struct CommandLine {
    std::string listname;   ///< the list file's path, as given
    std::string u_account;  ///< the caller's account, as given
};

#endif
