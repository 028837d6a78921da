#include "admin/fields.h"

namespace admin {

std::size_t add_length(Field which) { return which == Field::owner ? field_limit::owner - 1 : limit_of(which); }

std::string_view shown_value(const std::string& read_back) {
    std::string_view value = read_back;
    if (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value;
}

BBS shown_entry(const BBS& read_back) {
    BBS shown;
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        field_of(shown, which) = std::string(shown_value(field_of(read_back, which)));
    }
    return shown;
}

void fold_ascii(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace admin
