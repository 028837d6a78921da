// The eleven fields' values as the admin tool takes them: the lengths Add
// takes, and the values as the door shows them. The names and the limits of
// the fields are the list library's (list/list_format.h).
#ifndef KELVORA_ADMIN_FIELDS_H
#define KELVORA_ADMIN_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "list/list_format.h"

namespace admin {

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
