// The entry layout on the caller's screen.
#ifndef KELVORA_DOOR_DISPLAY_H
#define KELVORA_DOOR_DISPLAY_H

#include "list/list_format.h"
#include "list/list_reader.h"

/// Shows bbs in the entry layout.
void display_bbs(const BBS& bbs);
/// Shows the entry fp1 read last, as display_bbs would show its values.
void display_entry(const ListReader& fp1);
/// display_entry with the value of folded in lower case.
void display_entry(const ListReader& fp1, Field folded);

#endif
