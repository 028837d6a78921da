// The eleven fields' values as the admin tool takes them: the lengths Add
// takes and the record as the door shows it. The names, the limits and the
// shown value of a field are the list library's (list/list_format.h).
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

/// The record with every value as shown_value gives it.
BBS as_shown(const BBS& read_back);

}  // namespace admin

#endif
