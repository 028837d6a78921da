// The list file's format, stated once: the entry record and its field order,
// the field names and limits, the Ctrl-Z that ends the data, an entry's
// stored form, and who owns an entry.
//
// A list file is a sequence of entries, each exactly eleven lines in field
// order, each line one field's value; no header, no separator. Lines end in
// CR LF; on reading, CR bytes are dropped wherever they stand and a Ctrl-Z
// ends the data.
#ifndef KELVORA_LIST_LIST_FORMAT_H
#define KELVORA_LIST_LIST_FORMAT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_file.h"
#include "list/list_status.h"

/// One entry; its fields in the order of its lines in the list file.
struct BBS {
    std::string name;
    std::string phone;
    std::string baud;
    std::string hours;
    std::string os;
    std::string software;
    std::string features1;
    std::string features2;
    std::string sysop;
    std::string owner;
    std::string voice;
};

/// The fields in the order of their lines in an entry.
enum class Field { name, phone, baud, hours, os, software, features1, features2, sysop, owner, voice };
constexpr int field_count = 11;
constexpr int lines_per_entry = field_count;

std::string& field_of(BBS& bbs, Field which);
const std::string& field_of(const BBS& bbs, Field which);

/// The field's name as in BBS ("name", "phone", ..., "voice").
const char* field_name(Field which);
/// The field of that name; false when there is none.
bool field_named(std::string_view name, Field& which);

/// The longest text each field takes, as Add asks for it. A longer line in a
/// list file keeps this many bytes; the rest of that line is dropped. The
/// owner line is kept far longer, so that no account name is ever cut short.
namespace field_limit {
constexpr std::size_t name = 19, phone = 14, baud = 7, hours = 19, os = 19, software = 19, features = 63, sysop = 29,
                      voice = 14, owner = 1024;
}
constexpr std::size_t limit_of(Field which) {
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
/// The longest limit of all.
constexpr std::size_t longest_limit = field_limit::owner;

/// An answer as it is stored: without its CR, LF and Ctrl-Z bytes.
std::string stored_value(std::string_view answer);

/// A value read back from the list, as the caller is shown it: without the
/// one trailing space that stands for its line end.
std::string_view shown_value(std::string_view read_back);

/// Folds A to Z to a to z, as Search compares; nothing else changes.
void fold_case(std::string& text);

/// Appends the entry's eleven lines, CR LF each, in field order, to out.
/// not_permitted ("a value holds a line end"), with out untouched, when a
/// value holds CR, LF or Ctrl-Z: such an entry would not read back whole.
Status format_entry(const BBS& bbs, std::string& out);

/// True when an entry whose owner value reads back as owner belongs to
/// account: the value, less its one trailing space, equals the account
/// exactly. An account of field_limit::owner bytes or more owns nothing.
bool owned_by(const std::string& owner, const std::string& account);

/// owned_by for a stored owner line, fed a piece at a time: its value is
/// built as the reader builds it (CR bytes dropped, a zero byte ends it,
/// cut at the limit), in memory bounded whatever the line's length.
class OwnerLineMatch {
public:
    explicit OwnerLineMatch(const std::string& account) : account_(account) {}
    void add(const char* data, std::size_t size);
    bool owned() const { return !differs_ && held_ == account_.size() && held_ < field_limit::owner; }

private:
    const std::string& account_;
    std::size_t held_ = 0;
    bool differs_ = false;
    bool ended_ = false;
};

#endif
