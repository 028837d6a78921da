#include "admin/import_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "admin/block_reader.h"
#include "admin/csv.h"
#include "admin/fields.h"
#include "admin/progress.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

using json = nlohmann::json;

// A name from the file, quoted and escaped for a message.
std::string json_quoted(const std::string& text) {
    // By default dump throws on bytes that are not UTF-8. With replace they become U+FFFD, so a
    // header in another encoding still gets its message.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// The second pass writes once stored reaches 1 MiB. The check comes after a whole entry, so a
// piece ends between entries and overshoots by less than one entry.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Enough UTF-8 bytes for the longest value any field takes (three bytes a
// CP437 character at most); a longer value is refused without being held.
constexpr std::size_t longest_value = 4 * longest_limit;

using EntryValues = std::array<std::string_view, field_count>;

EntryValues values_of(const ImportedEntry& entry) {
    EntryValues values;
    for (int i = 0; i < field_count; ++i) values[i] = entry.values[i];
    return values;
}

bool stored_from(const ImportedEntry& entry, const EntryValues& values, const std::string* owner, std::string& stored,
                 std::string& why);
bool converted_from(const ImportedEntry& entry, const EntryValues& values, const std::string* owner,
                    std::string& stored, std::string& why);

// The fields' names, by field.
const std::array<std::string_view, field_count>& field_names() {
    static const std::array<std::string_view, field_count> names = [] {
        std::array<std::string_view, field_count> all{};
        for (int i = 0; i < field_count; ++i) all[i] = field_name(static_cast<Field>(i));
        return all;
    }();
    return names;
}

// a == b for a field's name, inline: names are a few bytes long.
inline bool same_name(std::string_view a, std::string_view b) {
    std::size_t size = a.size();
    if (size != b.size()) return false;
    if (size >= 8) {
        std::uint64_t x[2], y[2];
        std::memcpy(&x[0], a.data(), 8);
        std::memcpy(&x[1], a.data() + size - 8, 8);
        std::memcpy(&y[0], b.data(), 8);
        std::memcpy(&y[1], b.data() + size - 8, 8);
        return x[0] == y[0] && x[1] == y[1] && (size <= 16 || a.substr(8) == b.substr(8));
    }
    for (std::size_t at = 0; at < size; ++at)
        if (a[at] != b[at]) return false;
    return true;
}

// What every reader of a file does with its entries, read once: the bad
// ones are reported, and the stored form of the good ones goes to the sink
// (when they are to be added), a piece at a time.
struct Collector {
    explicit Collector(const ImportOptions& given, ListSink* stored_to = nullptr) : options(given), sink(stored_to) {}

    const ImportOptions& options;
    ListSink* sink;
    Progress* progress = nullptr;
    const BlockReader* input = nullptr;  // for the progress line
    std::string stored;
    std::uint64_t good = 0;
    std::uint64_t bad = 0;
    bool stopped = false;
    bool muted = false;  // while the file is read again only to say what is wrong with it

    void take(const ImportedEntry& entry) { take(entry, values_of(entry)); }
    // values: the entry's text by field, wherever the reader holds it.
    void take(const ImportedEntry& entry, const EntryValues& values) {
        if (stopped || muted) return;
        if (progress && input) progress->update(good + bad + 1, input->offset());
        std::string why;
        if (stored_from(entry, values, options.by_owner ? &options.owner : nullptr, stored, why)) {
            ++good;
            if (!sink)
                stored.clear();
            else if (stored.size() >= piece_size)
                flush();
            return;
        }
        ++bad;
        std::string where = options.file;
        if (entry.line) where += ":" + std::to_string(entry.line);
        say(Message{{where}, "entry " + std::to_string(entry.number), why, ""});
    }
    void flush() {
        if (sink && !stored.empty() && !sink->write(stored)) stopped = true;
        stored.clear();
    }
};

// The file's bytes for the JSON parser, a block at a time. A string longer
// than any value reaches the parser cut short (at a character's start,
// outside an escape), so that it is never held whole; its length is kept.
class JsonInput {
public:
    JsonInput(BlockReader& reader, std::size_t longest) : reader_(reader), longest_(longest) {}

    bool at_end() {
        if (!held_) fill();
        return !held_;
    }
    // At the end of the input this returns a stale byte, so at_end must be asked first.
    char current() {
        if (!held_) fill();
        return current_;
    }
    // Fills first when nothing is held, so that each call uses up exactly one byte even if nobody
    // looked at it.
    void advance() {
        if (!held_) fill();
        held_ = false;
    }
    /// Of the string the parser has read last: whether it was cut, and its length in bytes.
    bool last_cut() const { return last_cut_; }
    std::uint64_t last_length() const { return length_; }

private:
    bool byte(char& c) {
        while (at_ == size_) {
            if (!reader_.next(data_, size_)) return false;
            at_ = 0;
        }
        c = data_[at_++];
        return true;
    }
    // Tracks where a string's escapes are; false once it has ended.
    bool in_string_after(char c) {
        if (hex_left_ > 0) {
            --hex_left_;
        } else if (escaped_) {
            escaped_ = false;
            if (c == 'u') hex_left_ = 4;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            return false;
        }
        return true;
    }
    // Fetches the next byte for the parser and leaves held_ false when there is none. With a limit
    // of 4, the string "abcdefg" reaches the parser as "abcd": at e the cut begins, e, f and g are
    // counted but not passed on, and the closing quote follows d. last_length() is then 7.
    void fill() {
        char c;
        if (!byte(c)) return;
        if (!in_string_) {
            if (c == '"') {
                in_string_ = true;
                last_cut_ = false;
                length_ = 0;
            }
        } else if (c == '"' && !escaped_ && hex_left_ == 0) {
            in_string_ = false;
        } else if (length_ >= longest_ && !escaped_ && hex_left_ == 0 &&
                   (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Cut where a character or an escape starts; the rest goes by
            // unseen, up to the closing quote the parser gets in its place.
            last_cut_ = true;
            ++length_;
            // The skipped part still goes through the escape tracking, or an escaped quote in it
            // would be taken for the string's end.
            in_string_after(c);
            while (byte(c) && in_string_after(c)) ++length_;
            in_string_ = false;
            c = '"';
        } else {
            // Also reached past the limit, to finish a character or escape already begun: with a
            // limit of 4, "abc" and a two-byte letter pass whole, at five bytes.
            in_string_after(c);
            ++length_;
        }
        current_ = c;
        held_ = true;
    }

    BlockReader& reader_;
    std::size_t longest_;
    const char* data_ = nullptr;
    std::size_t size_ = 0, at_ = 0;
    char current_ = 0;
    // True while current_ is a byte the parser has not yet moved past.
    bool held_ = false;
    bool in_string_ = false, escaped_ = false, last_cut_ = false;
    int hex_left_ = 0;
    std::uint64_t length_ = 0;
};

// JsonInput as the parser's iterator; the end is one without input.
struct JsonIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // Copies of an iterator share this input, so advancing one advances them all; it serves a
    // single pass only.
    JsonInput* input = nullptr;
    char operator*() const { return input->current(); }
    JsonIterator& operator++() {
        input->advance();
        return *this;
    }
    bool ended() const { return !input || input->at_end(); }
    // Compares only whether both have ended, which is all a test against the end iterator needs.
    // Two iterators with input left are equal wherever they stand.
    bool operator==(const JsonIterator& other) const { return ended() == other.ended(); }
    bool operator!=(const JsonIterator& other) const { return !(*this == other); }
};

// Reads an array of objects, one entry each, event by event: memory holds
// one entry at a time.
class JsonEntries : public json::json_sax_t {
public:
    // input must be the one the parser is reading, because string() asks it about the string just
    // read.
    JsonEntries(Collector& collector, const class JsonInput& input) : collector_(collector), input_(input) {}
    const std::string& error() const { return error_; }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("true or false"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    // A cut value leaves only its length in the entry, and stored_entry makes the message from
    // that. The parser lets a handler move from value. At depth 2 a string after an unknown key,
    // or inside an entry that is an array, is passed over.
    bool string(string_t& value) override {
        if (depth_ == 2) {
            if (field_known_) {
                int i = static_cast<int>(field_);
                entry_.present[i] = true;
                if (input_.last_cut())
                    entry_.cut_length[i] = input_.last_length();
                else
                    entry_.values[i] = std::move(value);
            }
            return true;
        }
        return scalar("a text");
    }
    bool start_object(std::size_t) override { return container(true); }
    bool start_array(std::size_t) override {
        // Only the outermost array is opened here. Any later one is either an entry of the wrong
        // kind or a value of the wrong kind, which container() tells apart by depth.
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return container(false);
    }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }
    bool key(string_t& name) override {
        // Keys inside a nested value are ignored, so field_ keeps naming the entry's own field.
        if (depth_ != 2) return true;
        // An unknown name also clears field_known_, so that its value is skipped and not stored
        // under the field before it. A repeated name is noted here, and the entry is refused
        // whatever the second value is.
        field_known_ = field_named(name, field_);
        if (!field_known_)
            entry_.problems.push_back("unknown field " + json_quoted(name));
        else if (entry_.present[static_cast<int>(field_)])
            entry_.problems.push_back(name + " is given twice");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string text = e.what();
        // The library begins its text with a bracketed exception name and number; the message
        // keeps only what follows.
        std::size_t bracket = text.find("] ");
        error_ = "not valid JSON: " + (bracket == std::string::npos ? text : text.substr(bracket + 2));
        return false;
    }

private:
    bool scalar(const char* what) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
            ImportedEntry entry;
            // Takes a number although it is no object, so numbers match positions in the array: in
            // [1, {}] the object is entry 2.
            entry.number = ++number_;
            entry.object = false;
            entry.problems.push_back(std::string("the entry is ") + what + ", not an object");
            collector_.take(entry);
        } else if (depth_ == 2 && field_known_) {
            // Marked present although the value is unusable, or stored_entry would also call the
            // field missing.
            entry_.present[static_cast<int>(field_)] = true;
            entry_.problems.push_back(std::string(field_name(field_)) + " is " + what + ", not a text");
        }
        return true;
    }
    bool container(bool object) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
            // Starts from a fresh entry, so no value or problem of the previous one carries over.
            // Clearing field_known_ matters for an entry that is an array, whose items come
            // without keys.
            entry_ = ImportedEntry();
            entry_.number = ++number_;
            entry_open_ = true;
            field_known_ = false;
            if (!object) {
                entry_.object = false;
                entry_.problems.push_back("the entry is an array, not an object");
            }
        } else if (depth_ == 2) {
            scalar("an object or array");
        }
        // Deeper containers are only counted, so their contents are passed over until the matching
        // end brings the depth back to 2.
        ++depth_;
        return true;
    }
    bool end_container() {
        --depth_;
        if (depth_ == 1 && entry_open_) {
            entry_open_ = false;
            collector_.take(entry_);
        }
        // False makes the parser give up early once the list could not be written.
        return !collector_.stopped;
    }
    bool not_an_array() {
        error_ = "not an array of entries";
        return false;
    }

    Collector& collector_;
    const JsonInput& input_;
    // 0 before the outer array, 1 between entries, 2 inside an entry, 3 or more inside a value
    // that is itself an object or array.
    int depth_ = 0;
    std::uint64_t number_ = 0;
    ImportedEntry entry_;
    bool entry_open_ = false;
    bool field_known_ = false;
    Field field_ = Field::name;
    std::string error_;
};

// The same entries read straight from the file's blocks, for speed: a
// strict parser that takes exactly what the parser above takes, and gives
// the collector the same entries in the same order. At anything it does
// not take it stops, and the parser above, run again on the file, says
// why.
class JsonScan {
public:
    JsonScan(BlockReader& input, Collector& collector, std::size_t longest)
        : input_(input), collector_(collector), longest_(longest) {}

    /// True when the file held valid JSON, an array of entries (or the
    /// collector stopped the reading).
    bool run() {
        if (peek() == 0xEF) {
            // A byte order mark, as the other parser skips it.
            for (int b : {0xEF, 0xBB, 0xBF}) {
                if (peek() != b) return false;
                ++at_;
            }
        }
        enum class State { value, value_or_end, key, key_or_end, colon, after } state = State::value;
        for (;;) {
            int c = next_token();
            switch (state) {
                case State::value_or_end:
                    if (c == ']') {
                        if (!close()) return collector_.stopped;
                        state = State::after;
                        break;
                    }
                    [[fallthrough]];
                case State::value:
                    if (c == '{' && depth() == 1 && plain_object()) {
                        if (collector_.stopped) return true;
                        state = State::after;
                    } else if (c == '{' || c == '[') {
                        ++at_;
                        if (!open(c == '{')) return false;
                        state = c == '{' ? State::key_or_end : State::value_or_end;
                    } else {
                        if (!scalar(c)) return false;
                        state = State::after;
                    }
                    break;
                case State::key_or_end:
                    if (c == '}') {
                        if (!close()) return collector_.stopped;
                        state = State::after;
                        break;
                    }
                    [[fallthrough]];
                case State::key:
                    if (c != '"' || !key()) return false;
                    state = State::colon;
                    break;
                case State::colon:
                    if (c != ':') return false;
                    ++at_;
                    state = State::value;
                    break;
                case State::after:
                    if (open_.empty()) return c == -1 && input_.error() == 0;
                    if (c == ',') {
                        ++at_;
                        state = open_.back() ? State::key : State::value;
                    } else if (c == (open_.back() ? '}' : ']')) {
                        if (!close()) return collector_.stopped;
                    } else {
                        return false;
                    }
                    break;
            }
        }
    }

private:
    int peek() {
        while (at_ == end_) {
            const char* data;
            std::size_t size;
            keep_values();
            if (!input_.next(data, size)) return -1;
            at_ = data;
            end_ = data + size;
        }
        return static_cast<unsigned char>(*at_);
    }
    int get() {
        int c = peek();
        if (c >= 0) ++at_;
        return c;
    }
    int next_token() {
        for (;;) {
            int c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
            ++at_;
        }
    }
    std::size_t depth() const { return open_.size(); }

    bool open(bool object) {
        if (depth() == 0 && object) return false;  // not an array of entries
        if (depth() == 1) {
            entry_.number = ++number_;
            entry_.object = object;
            entry_.present.fill(false);
            entry_.cut_length.fill(0);
            values_.fill(std::string_view());
            entry_.problems.clear();
            if (!object) entry_.problems.push_back("the entry is an array, not an object");
            field_known_ = false;
        } else if (depth() == 2) {
            not_text("an object or array");
        }
        open_.push_back(object);
        return true;
    }
    bool close() {
        ++at_;
        open_.pop_back();
        if (depth() == 1) collector_.take(entry_, values_);
        return !collector_.stopped;
    }
    // Where the bytes from at stop being plain text: a quote, a backslash,
    // a control byte, a byte from 0x80, or the block's end.
    const char* plain_run(const char* at) const {
#if defined(__SSE2__)
        while (end_ - at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            if (mask) return at + __builtin_ctz(mask);
            at += 16;
        }
#endif
        while (at < end_ && plain(*at)) ++at;
        return at;
    }
    // An entry as export writes it, taken in one go when it lies whole in
    // the block: keys and values of plain text alone, without blanks, each
    // key once. At anything else nothing is read, and the parser takes the
    // entry from its '{' byte by byte.
    bool plain_object() {
        const char* at = at_ + 1;
        std::uint32_t seen = 0;
        int next = 0;
        for (;;) {
            if (at == end_ || *at != '"') return false;
            const char* name = ++at;
            at = plain_run(at);
            if (at == end_ || *at != '"') return false;
            std::string_view key(name, static_cast<std::size_t>(at - name));
            Field which;
            if (next < field_count && same_name(key, field_names()[next]))
                which = static_cast<Field>(next);
            else if (!field_named(key, which))
                return false;
            int i = static_cast<int>(which);
            if (seen & (1u << i)) return false;
            if (end_ - at < 3 || at[1] != ':' || at[2] != '"') return false;
            const char* value = at += 3;
            at = plain_run(at);
            if (at == end_ || *at != '"' || static_cast<std::size_t>(at - value) > longest_) return false;
            values_[i] = std::string_view(value, static_cast<std::size_t>(at - value));
            seen |= 1u << i;
            next = i + 1;
            if (++at == end_) return false;
            if (*at == '}') break;
            if (*at++ != ',') return false;
        }
        at_ = at + 1;
        entry_.number = ++number_;
        entry_.object = true;
        for (int i = 0; i < field_count; ++i) entry_.present[i] = (seen >> i) & 1;
        entry_.cut_length.fill(0);
        entry_.problems.clear();
        collector_.take(entry_, values_);
        return true;
    }
    // The values still in the block go to the entry's own strings before
    // the next block takes its place.
    void keep_values() {
        for (int i = 0; i < field_count; ++i) {
            std::string_view& value = values_[i];
            if (value.empty() || value.data() == entry_.values[i].data()) continue;
            entry_.values[i].assign(value.data(), value.size());
            value = entry_.values[i];
        }
    }
    void not_text(const char* what) {
        if (depth() == 2 && field_known_) {
            entry_.present[static_cast<int>(field_)] = true;
            entry_.problems.push_back(std::string(field_name(field_)) + " is " + what + ", not a text");
        }
    }
    bool scalar(int c) {
        const char* what = "a text";
        if (c == '"') {
            bool wanted = depth() == 2 && field_known_;
            int i = static_cast<int>(field_);
            bool cut = false;
            std::uint64_t length = 0;
            std::string_view skipped;
            if (wanted) values_[i] = std::string_view();
            if (!(wanted ? string(entry_.values[i], values_[i], cut, length) : string(scratch_, skipped, cut, length)))
                return false;
            if (wanted) {
                entry_.present[i] = true;
                if (cut) entry_.cut_length[i] = length;
                return true;
            }
        } else if (c == 't' || c == 'f') {
            if (!literal(c == 't' ? "true" : "false")) return false;
            what = "true or false";
        } else if (c == 'n') {
            if (!literal("null")) return false;
            what = "null";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!number()) return false;
            what = "a number";
        } else {
            return false;
        }
        if (depth() == 0) return false;  // not an array of entries
        if (depth() == 1) {
            ImportedEntry entry;
            entry.number = ++number_;
            entry.object = false;
            entry.problems.push_back(std::string("the entry is ") + what + ", not an object");
            collector_.take(entry);
            return true;
        }
        not_text(what);
        return true;
    }
    bool key() {
        bool cut = false;
        std::uint64_t length = 0;
        std::string_view name;
        if (!string(scratch_, name, cut, length)) return false;
        if (depth() != 2) return true;
        // Export writes the fields in their order: the next one is tried first.
        int next = field_known_ ? static_cast<int>(field_) + 1 : 0;
        if (next < field_count && same_name(name, field_names()[next])) {
            field_known_ = true;
            field_ = static_cast<Field>(next);
        } else {
            field_known_ = field_named(name, field_);
        }
        if (!field_known_)
            entry_.problems.push_back("unknown field " + json_quoted(std::string(name)));
        else if (entry_.present[static_cast<int>(field_)])
            entry_.problems.push_back(std::string(name) + " is given twice");
        return true;
    }
    bool literal(const char* word) {
        for (const char* w = word; *w; ++w)
            if (get() != static_cast<unsigned char>(*w)) return false;
        return true;
    }
    bool digits(std::string& token) {
        std::size_t before = token.size();
        for (int c = peek(); c >= '0' && c <= '9'; c = peek()) token.push_back(static_cast<char>(get()));
        return token.size() > before;
    }
    // A number as the other parser reads it, which refuses one too large
    // for a double.
    bool number() {
        std::string& token = scratch_;
        token.clear();
        if (peek() == '-') token.push_back(static_cast<char>(get()));
        if (peek() == '0') {
            token.push_back(static_cast<char>(get()));
        } else if (!digits(token)) {
            return false;
        }
        bool integer = true;
        if (peek() == '.') {
            token.push_back(static_cast<char>(get()));
            if (!digits(token)) return false;
            integer = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            token.push_back(static_cast<char>(get()));
            if (peek() == '+' || peek() == '-') token.push_back(static_cast<char>(get()));
            if (!digits(token)) return false;
            integer = false;
        }
        if (integer && token.size() < 19) return true;
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
    bool hex4(unsigned& code) {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int c = get();
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            code = code * 16 + digit;
        }
        return true;
    }
    static void put_utf8(unsigned code, std::string& out) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    // One escape after its backslash; length counts its bytes.
    bool escape(std::string& out, std::uint64_t& length) {
        int c = get();
        ++length;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        unsigned code;
        if (!hex4(code)) return false;
        length += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The low half must follow, and the other parser is shown it
            // only when the string was not cut before it.
            unsigned low;
            if (length >= longest_ || get() != '\\' || get() != 'u' || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            length += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(code, out);
        return true;
    }
    // One UTF-8 character from its first byte c, which is 0x80 or more.
    bool character(int c, std::string& out, std::uint64_t& length) {
        int more;
        int low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        out.push_back(static_cast<char>(c));
        for (int i = 0; i < more; ++i) {
            int next = get();
            if (next < low || next > high) return false;
            low = 0x80;
            high = 0xBF;
            out.push_back(static_cast<char>(next));
        }
        length += static_cast<std::uint64_t>(more) + 1;
        return true;
    }
    // A string after its opening quote, decoded into out, text its bytes
    // (in the block when it lies there whole and unescaped, else out). Past
    // longest bytes it is cut where a character or escape starts, as the
    // other parser is given it: the rest is only passed over to the closing
    // quote, and length is then the whole string's, in bytes as stored.
    bool string(std::string& out, std::string_view& text, bool& cut, std::uint64_t& length) {
        ++at_;  // the quote
        out.clear();
        length = 0;
        cut = false;
        for (bool first = true;; first = false) {
            if (peek() < 0) return false;
            // Plain bytes in one run, as far as the block and the limit go.
            const char* run = at_;
            std::size_t room = longest_ > length ? static_cast<std::size_t>(longest_ - length) : 0;
            const char* stop = end_ - run > static_cast<std::ptrdiff_t>(room) ? run + room : end_;
#if defined(__SSE2__)
            // Sixteen bytes at a time while they are all plain: no quote, no
            // backslash, nothing below 0x20 or from 0x80 (signed, below 0x20).
            while (stop - run >= 16) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
                __m128i special = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                    _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
                if (mask) {
                    run += __builtin_ctz(mask);
                    break;
                }
                run += 16;
            }
#endif
            while (run < stop && plain(*run)) ++run;
            if (first && run < end_ && *run == '"') {
                text = std::string_view(at_, static_cast<std::size_t>(run - at_));
                length = text.size();
                at_ = run + 1;
                return true;
            }
            if (run > at_) {
                out.append(at_, static_cast<std::size_t>(run - at_));
                length += static_cast<std::uint64_t>(run - at_);
                at_ = run;
                continue;
            }
            int c = peek();
            if (c == '"') {
                ++at_;
                text = out;
                return true;
            }
            if (length >= longest_) {
                if (c >= 0x80 && c < 0xC0) return false;  // a byte no character starts with
                cut = true;
                text = out;
                return pass_over(length);
            }
            ++at_;
            ++length;
            if (c == '\\') {
                if (!escape(out, length)) return false;
            } else if (c >= 0x80) {
                --length;
                if (!character(c, out, length)) return false;
            } else {
                return false;  // a control byte
            }
        }
    }
    static bool plain(char c) {
        unsigned char b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    }
    // The rest of a cut string, up to and past its closing quote; escapes
    // are followed only so far as to find it.
    bool pass_over(std::uint64_t& length) {
        bool escaped = false;
        int hex_left = 0;
        for (;;) {
            int c = get();
            if (c < 0) return false;
            if (hex_left > 0) {
                --hex_left;
            } else if (escaped) {
                escaped = false;
                if (c == 'u') hex_left = 4;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                return true;
            }
            ++length;
        }
    }

    BlockReader& input_;
    Collector& collector_;
    std::size_t longest_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::vector<bool> open_;  // the containers open, true for an object
    std::uint64_t number_ = 0;
    ImportedEntry entry_;
    EntryValues values_;
    bool field_known_ = false;
    Field field_ = Field::name;
    std::string scratch_;
};

// The parser that names what is wrong with a file.
bool parse_json(BlockReader& input, Collector& collector, std::string& why) {
    JsonInput bytes(input, longest_value);
    JsonEntries entries(collector, bytes);
    bool ok = false;
    try {
        ok = json::sax_parse(JsonIterator{&bytes}, JsonIterator{}, &entries);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    if (!ok && !collector.stopped) why = entries.error().empty() ? "not valid JSON" : entries.error();
    return ok || collector.stopped;
}

bool read_json(BlockReader& input, Collector& collector, std::string& why) {
    // A stream cannot be read again for the message: the other parser
    // reads it.
    if (!input.rewind()) return parse_json(input, collector, why);
    JsonScan scan(input, collector, longest_value);
    if (scan.run()) return true;
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    input.rewind();
    collector.muted = true;
    if (parse_json(input, collector, why) && why.empty()) why = "not valid JSON";
    collector.muted = false;
    return false;
}

// The valid column names, for a message.
std::string column_names() {
    std::string names;
    for (int i = 0; i < field_count; ++i) names += (i ? ", " : "") + std::string(field_name(static_cast<Field>(i)));
    return names;
}

// A header name as a spreadsheet may write it: any case, blanks around it.
bool column_named(std::string name, Field& which) {
    // Works on a copy, so the error message can still quote the name as the file has it. Only
    // ASCII letters are lowered: " Owner " is looked up as "owner", and a name of blanks only as
    // an empty one.
    std::size_t first = name.find_first_not_of(" \t");
    std::size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return field_named(name, which);
}

bool read_csv(BlockReader& input, const ImportOptions& options, Collector& collector, std::string& why) {
    std::vector<int> columns;  // the field of each column
    bool header_done = false;
    std::uint64_t number = 0;
    std::string header_error;
    ImportedEntry entry;
    EntryValues values;
    csv::Reader reader(
        [&](csv::Record& record) {
            if (!header_error.empty()) return;
            if (!header_done) {
                header_done = true;
                bool seen[field_count] = {};
                for (std::string_view value : record.values) {
                    std::string name(value);
                    Field which;
                    if (!column_named(name, which)) {
                        header_error = "line " + std::to_string(record.line) + ": unknown column " + json_quoted(name) +
                                       " (the columns are " + column_names() + ")";
                        return;
                    }
                    if (seen[static_cast<int>(which)]) {
                        header_error =
                            "line " + std::to_string(record.line) + ": column " + field_name(which) + " is given twice";
                        return;
                    }
                    seen[static_cast<int>(which)] = true;
                    columns.push_back(static_cast<int>(which));
                }
                std::string missing;
                for (int i = 0; i < field_count; ++i) {
                    if (seen[i] || (i == static_cast<int>(Field::owner) && options.by_owner)) continue;
                    missing += (missing.empty() ? "" : ", ") + std::string(field_name(static_cast<Field>(i)));
                }
                if (!missing.empty()) {
                    header_error = "line " + std::to_string(record.line) + ": no column " + missing;
                    if (!seen[static_cast<int>(Field::owner)] && !options.by_owner)
                        header_error += " (--owner gives every entry one)";
                }
                return;
            }
            // One entry's room for every record: only what the record gives is set.
            entry.number = ++number;
            entry.line = record.line;
            entry.object = true;
            entry.present.fill(false);
            entry.cut_length.fill(0);
            entry.problems.clear();
            if (record.values.size() != columns.size()) {
                entry.object = false;  // no value can be placed: this is all there is to say
                entry.problems.push_back("holds " + std::to_string(record.values.size()) + " values, the header " +
                                         std::to_string(columns.size()));
            } else {
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    entry.present[columns[i]] = true;
                    if (record.lengths[i] > record.values[i].size()) {
                        entry.cut_length[columns[i]] = record.lengths[i];
                        continue;
                    }
                    values[columns[i]] = record.values[i];
                    if (!record.values[i].empty() && record.values[i][0] == '\'') csv::unguard(values[columns[i]]);
                }
            }
            collector.take(entry, values);
        },
        longest_value, true);
    const char* data;
    std::size_t size;
    while (input.next(data, size)) {
        if (!reader.feed(data, size)) break;
        if (!header_error.empty()) break;
        if (collector.stopped) return true;
    }
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    if (header_error.empty() && reader.error().empty()) reader.finish();
    if (!header_error.empty()) {
        why = header_error;
        return false;
    }
    if (!reader.error().empty()) {
        why = reader.error();
        return false;
    }
    if (!header_done) {
        why = "no header line";
        return false;
    }
    return true;
}

std::string entries_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

std::string account_problem(const std::string& account) {
    if (account.empty()) return "the owner is empty";
    for (char c : account) {
        // Plain char may be signed, and a CP437 letter such as 0x81 would then be negative and
        // pass for a control byte. As unsigned, all bytes from 0x80 up are accepted.
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return "the owner holds a control byte";
    }
    if (account.size() >= field_limit::owner)
        return "the owner is " + std::to_string(account.size()) + " bytes, more than " +
               std::to_string(field_limit::owner - 1);
    return "";
}

bool stored_entry(const ImportedEntry& entry, const std::string* owner, std::string& stored, std::string& why) {
    return stored_from(entry, values_of(entry), owner, stored, why);
}

bool stored_entry_converted(const ImportedEntry& entry, const std::string* owner, std::string& stored,
                            std::string& why) {
    return converted_from(entry, values_of(entry), owner, stored, why);
}

namespace {

// How many bytes of text are no printable ASCII (which CP437 stores as it
// is); the text is one entry's stored lines.
std::size_t not_printable(const char* at, const char* end) {
    std::size_t count = 0;
#if defined(__SSE2__)
    // A count in each byte: an entry's lines, each within its length, are
    // fewer than 255 pieces of sixteen bytes.
    __m128i counts = _mm_setzero_si128();
    for (; end - at >= 16; at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Below 0x20 (bytes from 0x80 are negative) or 0x7F; -1 each.
        __m128i other =
            _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
        counts = _mm_sub_epi8(counts, other);
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#endif
    for (; at < end; ++at) count += static_cast<unsigned>(static_cast<unsigned char>(*at) - 0x20) >= 0x5F;
    return count;
}

// memcpy for the short values of most fields, inline: overlapping pieces
// of fixed size, none reaching past either end.
inline void copy_value(char* out, const char* in, std::size_t size) {
    if (size >= 16) {
        for (std::size_t at = 0; at + 16 < size; at += 16) std::memcpy(out + at, in + at, 16);
        std::memcpy(out + size - 16, in + size - 16, 16);
    } else if (size >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + size - 8, in + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + size - 4, in + size - 4, 4);
    } else {
        for (std::size_t at = 0; at < size; ++at) out[at] = in[at];
    }
}

// The longest value each field takes, by field.
const std::array<std::size_t, field_count>& add_lengths() {
    static const std::array<std::size_t, field_count> lengths = [] {
        std::array<std::size_t, field_count> all{};
        for (int i = 0; i < field_count; ++i) all[i] = add_length(static_cast<Field>(i));
        return all;
    }();
    return lengths;
}

// The entry as most files hold them: every value printable ASCII and within
// its length, so that its lines are its values as they stand. False, with
// nothing appended, for any other entry.
bool stored_as_given(const ImportedEntry& entry, const EntryValues& values, const std::string* owner,
                     std::string& stored) {
    if (!entry.object || !entry.problems.empty()) return false;
    const std::array<std::size_t, field_count>& longest = add_lengths();
    std::size_t total = 0;
    for (int i = 0; i < field_count; ++i) {
        if (i == static_cast<int>(Field::owner) && owner) {
            total += owner->size() + 2;
            continue;
        }
        std::size_t size = values[i].size();
        if (!entry.present[i] || entry.cut_length[i] > 0 || size > longest[i] ||
            (i == static_cast<int>(Field::owner) && size == 0))
            return false;
        total += size + 2;
    }
    std::size_t at = stored.size();
    stored.resize(at + total);
    char* start = &stored[at];
    char* out = start;
    for (int i = 0; i < field_count; ++i) {
        std::string_view value = i == static_cast<int>(Field::owner) && owner ? *owner : values[i];
        copy_value(out, value.data(), value.size());
        out += value.size();
        *out++ = '\r';
        *out++ = '\n';
    }
    // The eleven line ends are the only bytes of the lines that are no
    // printable ASCII when every value is.
    if (not_printable(start, out) == std::size_t{2} * lines_per_entry) return true;
    stored.resize(at);
    return false;
}

bool stored_from(const ImportedEntry& entry, const EntryValues& values, const std::string* owner, std::string& stored,
                 std::string& why) {
    return stored_as_given(entry, values, owner, stored) || converted_from(entry, values, owner, stored, why);
}

bool converted_from(const ImportedEntry& entry, const EntryValues& values, const std::string* owner,
                    std::string& stored, std::string& why) {
    if (!entry.object) {
        why = joined(entry.problems);
        return false;
    }
    // Each value is converted straight behind the stored bytes; a bad entry
    // takes its lines back out.
    const std::size_t start = stored.size();
    std::vector<std::string> problems;  // after the entry's own
    std::string missing;
    bool line_end = false;
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        if (which == Field::owner && owner) {
            stored += *owner;
            stored += "\r\n";
            continue;
        }
        if (!entry.present[i]) {
            missing += (missing.empty() ? "" : ", ") + std::string(field_name(which));
            continue;
        }
        if (entry.cut_length[i] > 0) {
            problems.push_back(std::string(field_name(which)) + " is " + std::to_string(entry.cut_length[i]) +
                               " bytes, more than " + std::to_string(add_length(which)) + " characters");
            continue;
        }
        std::string reason;
        const std::size_t at = stored.size();
        if (!cp437::from_utf8(values[i], stored, reason)) {
            problems.push_back(std::string(field_name(which)) + ": " + reason);
            stored.resize(at);
            continue;
        }
        std::size_t length = stored.size() - at;
        if (which == Field::owner) {
            std::string problem = account_problem(stored.substr(at));
            if (!problem.empty()) problems.push_back(problem);
        } else if (length > add_length(which)) {
            problems.push_back(std::string(field_name(which)) + " is " + std::to_string(length) +
                               " characters, more than " + std::to_string(add_length(which)));
        }
        // CP437 draws characters at the bytes of CR, LF and Ctrl-Z; text of
        // printable ASCII alone (as long as its UTF-8) holds none of them.
        if (length != values[i].size())
            for (std::size_t k = at; k < stored.size(); ++k)
                line_end = line_end || stored[k] == '\r' || stored[k] == '\n' || stored[k] == ctrl_z;
        stored += "\r\n";
    }
    if (!entry.present[static_cast<int>(Field::owner)] && !owner) problems.push_back("--owner gives every entry one");
    if (problems.empty() && entry.problems.empty() && missing.empty() && !line_end) return true;
    stored.resize(start);
    std::vector<std::string> all;
    if (!missing.empty()) all.push_back("no " + missing);
    all.insert(all.end(), entry.problems.begin(), entry.problems.end());
    all.insert(all.end(), problems.begin(), problems.end());
    if (all.empty()) all.push_back("a value holds a line end");
    why = joined(all);
    return false;
}

// A file beside the list (where the import writes anyway), unnamed as soon
// as it is made; what names what it was to hold. The failure, to be said of
// the file or the list whose import it stops.
std::optional<Message> open_spool(FileSystem& fs, const std::string& list, const char* what, Fd& spool) {
    std::string resolved;
    Status status = resolve_list_path(fs, list, resolved);
    if (!status.ok()) return Message{{}, status.path, status.text, ""};
    std::string path =
        directory_of(resolved) + "/." + base_of(resolved) + ".kelvora-import-" + std::to_string(::getpid());
    spool.reset(fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!spool.ok() || fs.unlink(path) != 0)
        return Message{{std::string("cannot hold ") + what + " in " + path}, "", error_text(errno), ""};
    return std::nullopt;
}

// The stored entries of the file, held until they are added.
class StoredSpool : public ListSink {
public:
    explicit StoredSpool(FileSystem& fs) : fs_(fs), fd_(fs) {}
    std::optional<Message> open(const std::string& list) { return open_spool(fs_, list, "the entries read", fd_); }
    bool write(std::string_view bytes) override {
        if (write_all(fs_, fd_.get(), bytes.data(), bytes.size())) {
            size_ += bytes.size();
            return true;
        }
        error_ = errno;
        return false;
    }
    int error() const { return error_; }
    /// Gives what it holds to sink.
    Status copy_to(ListSink& sink) {
        BlockReader input(fs_, fd_.get());
        const char* data;
        std::size_t size;
        std::uint64_t copied = 0;
        while (input.next(data, size) && copied < size_) {
            if (size > size_ - copied) size = static_cast<std::size_t>(size_ - copied);
            if (!sink.write(std::string_view(data, size))) return status_from_errno(errno);
            copied += size;
        }
        if (input.error() != 0) return status_from_errno(input.error());
        if (copied != size_) return status_from_errno(EIO);
        return Status::success();
    }

private:
    FileSystem& fs_;
    Fd fd_;
    std::uint64_t size_ = 0;
    int error_ = 0;
};

// Standard input is held too, so that a file that is no valid JSON can be
// read again to say why.
std::optional<Message> spool_input(FileSystem& fs, const std::string& list, Fd& spool) {
    if (std::optional<Message> failed = open_spool(fs, list, "standard input", spool)) return failed;
    BlockReader input(0);
    const char* data;
    std::size_t size;
    while (input.next(data, size)) {
        if (!write_all(fs, spool.get(), data, size))
            return Message{{"cannot hold standard input beside the list"}, "", error_text(errno), ""};
    }
    if (input.error() == 0) return std::nullopt;
    return Message{{}, "", error_text(input.error()), ""};
}

bool read_entries(BlockReader& input, const ImportOptions& options, Collector& collector, std::string& why) {
    collector.input = &input;
    return options.format == ImportFormat::json ? read_json(input, collector, why)
                                                : read_csv(input, options, collector, why);
}

}  // namespace

int import_list(const ImportOptions& options, Output& out, FileSystem& fs) {
    if (options.by_owner) {
        std::string problem = account_problem(options.owner);
        if (!problem.empty()) {
            say(Message{{}, "--owner", problem, ""});
            return exit_error;
        }
    }
    // A named file is read through the seam; standard input is held in a
    // spool first when the entries are to be added.
    Fd file(fs);
    std::uint64_t size = 0;
    if (options.file != "-") {
        struct stat info;
        file.reset(open_regular(fs, options.file, O_RDONLY | O_CLOEXEC, 0, info));
        if (!file.ok()) {
            say(status_message(options.file, open_failure(errno)));
            return exit_error;
        }
        size = static_cast<std::uint64_t>(info.st_size);
    }
    Fd spool(fs);
    if (!file.ok() && !options.dry_run) {
        if (std::optional<Message> failed = spool_input(fs, options.list, spool)) {
            failed->before.insert(failed->before.begin(), options.file);
            failed->after = "nothing added";
            say(*failed);
            return exit_error;
        }
        struct stat info;
        if (fs.fstat(spool.get(), info) == 0) size = static_cast<std::uint64_t>(info.st_size);
    }
    int input_fd = file.ok() ? file.get() : spool.get();

    // Read once: the good entries' stored bytes wait beside the list, and
    // are added only when no entry is bad (or --skip-bad).
    StoredSpool stored(fs);
    if (!options.dry_run) {
        if (std::optional<Message> failed = stored.open(options.list)) {
            failed->before.insert(failed->before.begin(), {options.list, "nothing added"});
            say(*failed);
            return exit_error;
        }
    }
    std::string why;
    Collector checked(options, options.dry_run ? nullptr : &stored);
    {
        Progress checking("import", size);
        checked.progress = &checking;
        bool read = false;
        if (input_fd >= 0) {
            BlockReader input(fs, input_fd);
            read = read_entries(input, options, checked, why);
        } else {
            BlockReader input(0);
            read = read_entries(input, options, checked, why);
        }
        if (!read) {
            say(Message{{}, options.file, why, "nothing added"});
            return exit_error;
        }
        checked.flush();
    }
    if (checked.stopped) {
        say(Message{{options.list, "nothing added"}, "", error_text(stored.error()), ""});
        return exit_error;
    }
    if (checked.bad > 0 && !options.skip_bad) {
        say(Message{{},
                    options.file,
                    entries_text(checked.bad) + " cannot be stored",
                    "nothing added (--skip-bad adds the others)"});
        return exit_problems;
    }
    std::string skipped = checked.bad ? "; " + entries_text(checked.bad) + " left out" : "";
    if (options.dry_run) {
        out.add("Would add " + entries_text(checked.good) + " to " + options.list + skipped + ".\n");
        return finish_output(out, exit_ok);
    }
    std::string warning;
    if (checked.good > 0) {
        Status written = append_entries_from(
            options.list, [&](ListSink& sink) { return stored.copy_to(sink); }, fs);
        if (!written.ok()) {
            say(Message{{options.list, "nothing added"}, written.path, written.text, ""});
            return exit_error;
        }
        warning = written.warning;
    }
    out.add("Added " + entries_text(checked.good) + " to " + options.list + skipped + ".\n");
    if (!warning.empty()) say(done_but(options.list, "added", warning));
    return finish_output(out, exit_ok);
}

}  // namespace admin
