#include "admin/csv.h"

namespace csv {

void add_field(std::string_view value, std::string& out) {
    bool plain = true;
    for (char c : value) plain &= c != ',' && c != '"' && c != '\r' && c != '\n';
    if (plain) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

bool Reader::fail(const std::string& why) {
    failed_ = true;
    error_ = "line " + std::to_string(line_) + ": " + why;
    return false;
}

void Reader::end_field() {
    record_.fields.push_back(std::move(field_));
    field_.clear();
    quoted_field_ = false;
}

void Reader::end_record() {
    bool quoted = quoted_field_;
    end_field();
    bool empty_line = record_.fields.size() == 1 && record_.fields[0].empty() && !quoted;
    if (!empty_line) sink_(record_);
    record_.fields.clear();
}

bool Reader::feed(const char* data, std::size_t size) {
    if (failed_) return false;
    static const char bom[] = "\xEF\xBB\xBF";
    std::size_t i = 0;
    // The byte order mark, which may come in more than one piece.
    while (bom_seen_ < 3 && i < size) {
        if (data[i] != bom[bom_seen_]) {
            if (bom_seen_ > 0) {
                field_.append(bom, bom_seen_);
                state_ = State::unquoted;
            }
            bom_seen_ = 3;
            break;
        }
        ++bom_seen_;
        ++i;
    }
    if (bom_seen_ < 3) return true;
    for (; i < size; ++i) {
        char c = data[i];
        bool again = true;
        while (again) {
            again = false;
            if (state_ == State::field_start && record_.fields.empty()) record_.line = line_;
            switch (state_) {
                case State::field_start:
                    if (c == '"') {
                        state_ = State::quoted;
                        quoted_field_ = true;
                        continue;
                    }
                    state_ = State::unquoted;
                    [[fallthrough]];
                case State::unquoted:
                    if (c == ',') {
                        end_field();
                        state_ = State::field_start;
                    } else if (c == '\n') {
                        ++line_;
                        end_record();
                        state_ = State::field_start;
                    } else if (c == '\r') {
                        state_ = State::cr;
                    } else if (c == '"') {
                        return fail("a quote inside a field that does not start with one");
                    } else {
                        field_.push_back(c);
                    }
                    break;
                case State::quoted:
                    if (c == '"') {
                        state_ = State::quote_in_quoted;
                    } else {
                        if (c == '\n') ++line_;
                        field_.push_back(c);
                    }
                    break;
                case State::quote_in_quoted:
                    if (c == '"') {
                        field_.push_back('"');
                        state_ = State::quoted;
                    } else if (c == ',') {
                        end_field();
                        state_ = State::field_start;
                    } else if (c == '\n') {
                        ++line_;
                        end_record();
                        state_ = State::field_start;
                    } else if (c == '\r') {
                        state_ = State::cr;
                    } else {
                        return fail("text after a closing quote");
                    }
                    break;
                case State::cr:
                    if (c == '\n') {
                        ++line_;
                        end_record();
                        state_ = State::field_start;
                    } else {
                        // A lone CR belongs to the field; this byte is read again.
                        field_.push_back('\r');
                        state_ = State::unquoted;
                        again = true;
                    }
                    break;
            }
        }
    }
    return true;
}

bool Reader::finish() {
    if (failed_) return false;
    if (bom_seen_ > 0 && bom_seen_ < 3) {
        field_.append("\xEF\xBB\xBF", bom_seen_);
        bom_seen_ = 3;
        state_ = State::unquoted;
    }
    switch (state_) {
        case State::quoted: return fail("a quote that is never closed");
        case State::field_start:
            if (record_.fields.empty()) return true;
            break;
        case State::cr: field_.push_back('\r'); break;
        default: break;
    }
    end_record();
    return true;
}

}  // namespace csv
