#include "fields.h"

namespace admin {

namespace {

constexpr const char* names[field_count] = {"name",      "phone",     "baud",  "hours", "os",   "software",
                                            "features1", "features2", "sysop", "owner", "voice"};

}  // namespace

const char* field_name(Field which) { return names[static_cast<int>(which)]; }

bool field_from_name(std::string_view text, Field& which) {
    for (int i = 0; i < field_count; ++i) {
        if (text == names[i]) {
            which = static_cast<Field>(i);
            return true;
        }
    }
    return false;
}

std::size_t kept_length(Field which) {
    switch (which) {
        case Field::name: return field_limit::name;
        case Field::phone: return field_limit::phone;
        case Field::baud: return field_limit::baud;
        case Field::hours: return field_limit::hours;
        case Field::os: return field_limit::os;
        case Field::software: return field_limit::software;
        case Field::features1:
        case Field::features2: return field_limit::features;
        case Field::sysop: return field_limit::sysop;
        case Field::owner: return field_limit::owner;
        case Field::voice: break;
    }
    return field_limit::voice;
}

std::size_t add_length(Field which) { return which == Field::owner ? field_limit::owner - 1 : kept_length(which); }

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
