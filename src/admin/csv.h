// CSV as RFC 4180 has it: fields separated by commas, records by CR LF, a
// field quoted when it holds a comma, a quote or a line end.
#ifndef KELVORA_ADMIN_CSV_H
#define KELVORA_ADMIN_CSV_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

/// Appends one field, quoted where it must be.
void add_field(std::string_view value, std::string& out);

struct Record {
    std::vector<std::string> fields;
    std::uint64_t line = 0;  ///< where the record starts, 1-based
};

/// Reads records from bytes fed in pieces of any size. Records end at CR LF
/// or LF; a lone CR outside quotes stays in the field. Empty lines are
/// skipped; a UTF-8 byte order mark at the start is dropped.
class Reader {
public:
    using Sink = std::function<void(Record&)>;
    explicit Reader(Sink sink) : sink_(std::move(sink)) {}

    /// False, with error(), at a quote inside an unquoted field or text
    /// after a closing quote; nothing more is read then.
    bool feed(const char* data, std::size_t size);
    /// After the last piece; false on a quote left open.
    bool finish();
    const std::string& error() const { return error_; }

private:
    enum class State { field_start, unquoted, quoted, quote_in_quoted, cr };
    void end_field();
    void end_record();
    bool fail(const std::string& why);

    Sink sink_;
    State state_ = State::field_start;
    Record record_;
    std::string field_;
    bool quoted_field_ = false;
    std::uint64_t line_ = 1;
    std::uint64_t bom_seen_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace csv

#endif
