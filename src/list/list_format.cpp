/*
 * Ties the fields of a BBS to their names and to their stored lines. Field numbers drive it:
 * field_of turns one into a member, field_names into a name, and format_entry walks them in order
 * to write one CR LF line each. stored_value cleans an answer so that format_entry will accept it.
 * The rest works on values read back: comparing owners, dropping the line end's space and folding
 * case.
 */
#include "list/list_format.h"

#include "list/line_value.h"

namespace {

// Indexed by the number of a Field, so the order here must follow the enum.
constexpr const char* field_names[field_count] = {"name",      "phone",     "baud",  "hours", "os",   "software",
                                                  "features1", "features2", "sysop", "owner", "voice"};

}  // namespace

std::string& field_of(BBS& bbs, Field which) {
    switch (which) {
        case Field::name: return bbs.name;
        case Field::phone: return bbs.phone;
        case Field::baud: return bbs.baud;
        case Field::hours: return bbs.hours;
        case Field::os: return bbs.os;
        case Field::software: return bbs.software;
        case Field::features1: return bbs.features1;
        case Field::features2: return bbs.features2;
        case Field::sysop: return bbs.sysop;
        case Field::owner: return bbs.owner;
        case Field::voice: break;
    }
    return bbs.voice;
}

// The cast lets both overloads share one switch; the other overload only picks a member and writes
// nothing.
const std::string& field_of(const BBS& bbs, Field which) { return field_of(const_cast<BBS&>(bbs), which); }

const char* field_name(Field which) { return field_names[static_cast<int>(which)]; }

// The match is exact, case included. which is left alone when no name fits.
bool field_named(std::string_view name, Field& which) {
    for (int i = 0; i < field_count; ++i) {
        if (name == field_names[i]) {
            which = static_cast<Field>(i);
            return true;
        }
    }
    return false;
}

// Removed characters leave no gap: "a", CR, LF, "b" becomes "ab".
std::string stored_value(std::string_view answer) {
    std::string value;
    value.reserve(answer.size());
    for (char c : answer)
        if (c != '\r' && c != '\n' && c != ctrl_z) value += c;
    return value;
}

namespace {

bool holds_line_break(const std::string& value) {
    std::size_t i = 0;
#if KELVORA_SSE2
    for (; value.size() - i >= 16; i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
        __m128i breaks = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8(ctrl_z)));
        if (_mm_movemask_epi8(breaks)) return true;
    }
#endif
    for (; i < value.size(); ++i)
        if (value[i] == '\r' || value[i] == '\n' || value[i] == ctrl_z) return true;
    return false;
}

}  // namespace

// All values are checked before the first append, so a refused entry leaves out unchanged. A line
// break inside a value would shift each later field by a line. The 2 added per value is its CR LF.
Status format_entry(const BBS& bbs, std::string& out) {
    std::size_t size = 0;
    for (int i = 0; i < field_count; ++i) {
        const std::string& value = field_of(bbs, static_cast<Field>(i));
        if (holds_line_break(value)) return failure(Status::Kind::not_permitted, "a value holds a line end");
        size += value.size() + 2;
    }
    out.reserve(out.size() + size);
    for (int i = 0; i < field_count; ++i) {
        out += field_of(bbs, static_cast<Field>(i));
        out += "\r\n";
    }
    return Status::success();
}

// Takes the owner line in pieces of any size, since held_, the count of account characters matched
// so far, lasts between calls. CR is skipped, as in put_line_value: "bo", CR, "b" matches three
// characters of "bob". Once ended_ or differs_ is set, further bytes are ignored.
void OwnerLineMatch::add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !ended_ && !differs_; ++i) {
        char c = data[i];
        if (c == '\r') continue;
        if (c == '\0' || held_ == field_limit::owner) {
            ended_ = true;
        } else if (held_ >= account_.size() || account_[held_] != c) {
            differs_ = true;
        } else {
            ++held_;
        }
    }
}

// Drops just the one space that put_line_value writes for the line end, so a value's own trailing
// spaces stay. The result points into the caller's text.
std::string_view shown_value(std::string_view read_back) {
    if (!read_back.empty() && read_back.back() == ' ') read_back.remove_suffix(1);
    return read_back;
}

// Folds ASCII letters only; bytes from 0x80 stay as they are, whatever the locale.
void fold_case(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Only one space is dropped and case counts, so neither "bob  " nor "Bob" belongs to "bob".
bool owned_by(const std::string& owner_value, const std::string& account) {
    std::string_view owner = owner_value;
    if (!owner.empty() && owner.back() == ' ') owner.remove_suffix(1);
    // An owner line at the limit may have been cut: it proves nothing.
    return owner.size() < field_limit::owner && owner == account;
}
