// The entry layout that the screen and the printed list share: five
// formatted lines per entry. Formats only; the caller writes the text out.
#ifndef KELVORA_LIST_ENTRY_LAYOUT_H
#define KELVORA_LIST_ENTRY_LAYOUT_H

#include <cstddef>
#include <string>

#include "list/list_format.h"
#include "list/list_reader.h"

/// Appends the layout of bbs to out, with "\n" line ends.
void layout_bbs(const BBS& bbs, std::string& out);

/// More than layout_entry ever writes, scribbles included (about 500).
constexpr std::size_t layout_size_limit = 1024;

/// Writes the layout of the entry fp1 read last at out, straight from its
/// stored lines, with CR LF line ends; gives the end. out must have room for
/// layout_size_limit bytes.
char* layout_entry(const ListReader& fp1, char* out);
/// layout_entry with the value of folded in lower case, as Search shows the
/// field it searched.
char* layout_entry(const ListReader& fp1, char* out, Field folded);

#endif
