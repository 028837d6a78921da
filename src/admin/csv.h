// CSV as RFC 4180 has it: fields separated by commas, records by CR LF, a
// field quoted when it holds a comma, a quote or a line end. A file
// from a spreadsheet may use ';' instead: the header line tells.
#ifndef KELVORA_ADMIN_CSV_H
#define KELVORA_ADMIN_CSV_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

/// Appends one field, quoted where it must be. With guard, a value that a
/// spreadsheet would take for a formula (one starting with =, +, -, @, a tab
/// or a CR) gets a leading ', and so does one starting with ' already, so
/// that unguard gives every value back as it was.
void add_field(std::string_view value, std::string& out, bool guard = false);

/// Takes off the leading ' that add_field's guard put before a value.
void unguard(std::string& value);
void unguard(std::string_view& value);

struct Record {
    std::vector<std::string> fields;     ///< each at most Reader's longest bytes
    std::vector<std::uint64_t> lengths;  ///< each field's whole length in bytes
    std::uint64_t line = 0;              ///< where the record starts, 1-based
    /// Each field's bytes as kept, in fields or where the bytes fed lie;
    /// valid in the sink only.
    std::vector<std::string_view> values;
};

/// Reads records from bytes fed in pieces of any size. Records end at CR LF
/// or LF; a lone CR outside quotes stays in the field. Empty lines are
/// skipped; a UTF-8 byte order mark at the start is dropped. The separator
/// is the first ',' or ';' outside quotes on the first line (',' when it has
/// neither). A field keeps its first `longest` bytes, so that a huge value
/// takes no memory; its length says how long it was. With values_only, a
/// record that lies whole in one piece fed leaves fields empty: a sink
/// that reads values alone is spared the copy.
class Reader {
public:
    using Sink = std::function<void(Record&)>;
    explicit Reader(Sink sink, std::size_t longest = std::size_t(-1), bool values_only = false)
        : sink_(std::move(sink)), longest_(longest), values_only_(values_only) {}

    /// False, with error(), at a quote inside an unquoted field or text
    /// after a closing quote; nothing more is read then.
    bool feed(const char* data, std::size_t size);
    /// After the last piece; false on a quote left open.
    bool finish();
    const std::string& error() const { return error_; }
    /// The separator found (',' until the first line has shown one).
    char separator() const { return separator_ ? separator_ : ','; }

private:
    enum class State { field_start, unquoted, quoted, quote_in_quoted, cr };
    void add(char c) {
        if (field_.size() < longest_) field_.push_back(c);
        ++length_;
    }
    bool is_separator(char c);
    std::size_t whole_record(const char* data, std::size_t size);
    void release_record();
    std::string spare_field();
    void end_field();
    void end_record();
    bool fail(const std::string& why);

    Sink sink_;
    std::size_t longest_;
    bool values_only_;
    State state_ = State::field_start;
    Record record_;
    std::vector<std::string> spare_;  // fields of records gone, kept for their room
    bool held_ = false;               // record_ holds the last record read whole, no open one
    std::string field_;
    std::uint64_t length_ = 0;
    bool quoted_field_ = false;
    char separator_ = 0;  // 0 until the first line shows it
    std::uint64_t line_ = 1;
    std::uint64_t bom_seen_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace csv

#endif
