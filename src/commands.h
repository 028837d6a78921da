// The menu's commands and the values they share. Each command runs to its
// end and gives 0, which brings the menu back; Print gives nothing.
#ifndef KELVORA_COMMANDS_H
#define KELVORA_COMMANDS_H

#include <string>

/// The list file's path and the caller's account, from the command line;
/// set once before the menu is first shown.
extern std::string listname;
extern std::string u_account;

#include "bbs_list.h"

/// Appends bbs to the list file; a failure is reported to the caller.
void writetolist(const BBS& bbs);

int viewlist();
int getentry();
int search();
void printlist();
int changelist();
// "delete" is a keyword in C++: the Delete command lives in a namespace.
namespace del {
int delete_entry();
}

/// The whole program: command line, banner, menu. Gives the exit status.
int kelvora_main(int argc, char** argv);

#endif
