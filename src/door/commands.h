// The menu's commands. Each runs to its end and brings the menu back.
#ifndef KELVORA_DOOR_COMMANDS_H
#define KELVORA_DOOR_COMMANDS_H

#include <string>

#include "door/command_line.h"
#include "list/list_format.h"

void getentry(const CommandLine& args);      // Add; getentry.cpp
void viewlist(const CommandLine& args);      // View; viewlist.cpp
void search(const CommandLine& args);        // Search; search.cpp
void printlist(const CommandLine& args);     // Print; printlist.cpp
void changelist(const CommandLine& args);    // Change; changelist.cpp
void delete_entry(const CommandLine& args);  // Delete; delete_entry.cpp ("delete" is a C++ keyword)

/// Appends bbs to the list file at listname; a failure is reported to the
/// caller through do_error. In getentry.cpp.
void writetolist(const std::string& listname, const BBS& bbs);

/// The whole program: command line, banner, menu. Gives the exit status.
int kelvora_main(int argc, char** argv);

#endif
