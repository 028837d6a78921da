// The eleven fields as the admin tool names them, and their values as the
// door shows them. To move into the list library's format unit.
#ifndef KELVORA_ADMIN_FIELDS_H
#define KELVORA_ADMIN_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "bbs_list.h"

namespace admin {

/// The field's name in exports, imports and --match: name, phone, baud,
/// hours, os, software, features1, features2, sysop, owner, voice.
const char* field_name(Field which);
/// False when text names no field.
bool field_from_name(std::string_view text, Field& which);

/// The most bytes the door keeps of the field's line (field_limit).
std::size_t kept_length(Field which);
/// The longest text Add takes for the field; the owner takes what the door
/// can own (fewer than field_limit::owner bytes).
std::size_t add_length(Field which);

/// A value read back by read_bbs, as the door shows it: without the one
/// trailing space that stands for its line end.
std::string_view shown_value(const std::string& read_back);

/// The record with every value as shown_value gives it.
BBS shown_entry(const BBS& read_back);

/// Folds A to Z to a to z, as the door's Search does; nothing else changes.
void fold_ascii(std::string& text);

}  // namespace admin

#endif
