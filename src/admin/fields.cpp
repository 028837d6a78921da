/*
 * Applies the list library's limits and shown values to the admin tool's fields, one field at a
 * time.
 */
#include "admin/fields.h"

namespace admin {

// field_limit::owner is an exclusive bound, hence the one less.
std::size_t add_length(Field which) { return which == Field::owner ? field_limit::owner - 1 : limit_of(which); }

BBS as_shown(const BBS& read_back) {
    BBS shown;
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        field_of(shown, which) = std::string(shown_value(field_of(read_back, which)));
    }
    return shown;
}

}  // namespace admin
