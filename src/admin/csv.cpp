/*
 * Writes CSV fields and reads CSV records from data that arrives in pieces of any size.
 * Reader::feed first settles the byte order mark, then tries whole_record on each line and falls
 * back to a state machine, byte by byte, for whatever that refuses. Both paths fill the same
 * record_ and call sink_, and held_ marks fields left over from the quick path, which must be
 * released before the slow one builds a record. Strings pass between record_ and spare_ to keep
 * their room. After the last feed, finish must be called, or a last record without a line end is
 * lost.
 */
#include "admin/csv.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace csv {

namespace {

bool formula_like(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

}  // namespace

// Appends one field without a separator. It is quoted only if it holds a comma, a quote, CR or LF,
// and quotes inside are doubled: a"b becomes "a""b".
void add_field(std::string_view value, std::string& out, bool guard) {
    bool plain = true;
    for (char c : value) plain &= c != ',' && c != '"' && c != '\r' && c != '\n';
    // A leading apostrophe is guarded as well, so that unguard can tell a guard from data: =1 is
    // written '=1 and '=1 is written ''=1, and each comes back as it was.
    bool guarded = guard && !value.empty() && (formula_like(value[0]) || value[0] == '\'');
    if (plain) {
        if (guarded) out.push_back('\'');
        out.append(value);
        return;
    }
    out.push_back('"');
    if (guarded) out.push_back('\'');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Takes off one apostrophe, and only where add_field would have put it: '=1 gives =1, while 'tis
// stays whole.
void unguard(std::string& value) {
    if (value.size() >= 2 && value[0] == '\'' && (formula_like(value[1]) || value[1] == '\'')) value.erase(0, 1);
}

// The same rule for a view, which only moves its start; the two must stay alike.
void unguard(std::string_view& value) {
    if (value.size() >= 2 && value[0] == '\'' && (formula_like(value[1]) || value[1] == '\'')) value.remove_prefix(1);
}

// The failure is final: feed and finish return false from then on. The line is the one reached,
// which inside a quoted field may lie after the record's first.
bool Reader::fail(const std::string& why) {
    failed_ = true;
    error_ = "line " + std::to_string(line_) + ": " + why;
    return false;
}

bool Reader::is_separator(char c) {
    // Until one is set, the first comma or semicolon outside quotes decides: in a;b,c the
    // semicolon separates and b,c is one field.
    if (separator_) return c == separator_;
    if (c != ',' && c != ';') return false;
    separator_ = c;  // only on the header line: it ends with one set
    return true;
}

// clear() drops the old text, but the string keeps its room, so a later field of similar length
// needs no new allocation.
std::string Reader::spare_field() {
    if (spare_.empty()) return std::string();
    std::string field = std::move(spare_.back());
    spare_.pop_back();
    field.clear();
    return field;
}

// length_ is the field's full length, which may exceed what field_ kept of it.
void Reader::end_field() {
    record_.fields.push_back(std::move(field_));
    record_.lengths.push_back(length_);
    field_ = spare_field();
    length_ = 0;
    quoted_field_ = false;
}

void Reader::end_record() {
    // Saved first, because end_field resets the flag. It tells a line holding only "" from an
    // empty one: the first is a record with one empty field, the second is skipped.
    bool quoted = quoted_field_;
    end_field();
    bool empty_line = record_.fields.size() == 1 && record_.fields[0].empty() && !quoted;
    // A header of a single column shows no separator, so the comma is taken from here on.
    if (!empty_line && !separator_) separator_ = ',';
    if (!empty_line) {
        // Filled only when the last field is in place, and cleared again below, so the sink must
        // copy whatever it wants to keep.
        record_.values.assign(record_.fields.begin(), record_.fields.end());
        sink_(record_);
    }
    for (std::string& field : record_.fields) spare_.push_back(std::move(field));
    record_.fields.clear();
    record_.lengths.clear();
    record_.values.clear();
}

namespace {

// Where the bytes that end or quote a field lie in data (the separator,
// LF, CR and the quote), sixty-four at a time: each field of a record is
// then a step to the next of them.
class Specials {
public:
    // base_ starts at end, so the first call to next lies before it and has to scan.
    Specials(const char* end, char separator) : end_(end), base_(end), separator_(separator) {}

    /// The first of them at or after at; end when none is there.
    const char* next(const char* at) {
        for (;;) {
            if (end_ - at <= 0) return end_;
            // The mask covers 64 bytes from base_. A position outside them starts a new scan,
            // which also keeps the shift below under 64.
            if (at < base_ || at - base_ >= 64) scan(at);
            std::uint64_t mask = mask_ >> (at - base_);
            // With bits 5 and 9 set and at on byte 6, the shift leaves bit 3, and 6 + 3 gives byte
            // 9.
            if (mask) return at + __builtin_ctzll(mask);
            if (end_ - base_ <= 64) return end_;
            at = base_ + 64;
        }
    }

private:
    void scan(const char* base) {
        base_ = base;
        mask_ = 0;
#if defined(__SSE2__)
        // Only a full 64 bytes are loaded this way, so no load passes end; a shorter rest goes
        // through the loop below.
        if (end_ - base >= 64) {
            const __m128i separator = _mm_set1_epi8(separator_), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                          quote = _mm_set1_epi8('"');
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * k));
                __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, separator), _mm_cmpeq_epi8(bytes, lf)),
                                             _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, quote)));
                // Each load gives 16 bits: byte 37 is bit 5 of the third load, shifted by 32 to
                // bit 37.
                mask_ |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(found))) << (16 * k);
            }
            return;
        }
#endif
        for (std::ptrdiff_t i = 0; i < 64 && base + i < end_; ++i) {
            char c = base[i];
            if (c == separator_ || c == '\n' || c == '\r' || c == '"') mask_ |= std::uint64_t{1} << i;
        }
    }

    const char* end_;
    const char* base_ = nullptr;
    std::uint64_t mask_ = 0;
    char separator_;
};

// The first byte from at that is one of the five, or end; a field's bytes
// between them are many in a long value.
const char* first_of(const char* at, const char* end, char a, char b, char c, char d, char e) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d),
                  ve = _mm_set1_epi8(e);
    // Steps of 16 while that many bytes remain; the plain loop finishes the rest.
    for (; end - at >= 16; at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)),
                                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, vc), _mm_cmpeq_epi8(bytes, vd)),
                                                  _mm_cmpeq_epi8(bytes, ve)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(found));
        if (mask) return at + __builtin_ctz(mask);
    }
#endif
    while (at < end && *at != a && *at != b && *at != c && *at != d && *at != e) ++at;
    return at;
}

}  // namespace

void Reader::release_record() {
    // Without held_ the fields may be a record the byte path is still building, which must not be
    // thrown away.
    if (!held_) return;
    for (std::string& field : record_.fields) spare_.push_back(std::move(field));
    record_.fields.clear();
    record_.lengths.clear();
    record_.values.clear();
    held_ = false;
}

// A record that lies whole in data, on one line, each field short enough
// to keep and either unquoted or quoted without a quote inside: taken in
// one go, its length given. 0 for anything else, with nothing taken. The
// record's fields are held after it, their room kept for the next one.
std::size_t Reader::whole_record(const char* data, std::size_t size) {
    const char* end = data + size;
    const char* at = data;
    if (at == end || *at == '\n' || *at == '\r') return 0;  // an empty line, or a lone CR
    // Set before any field is taken, so that release_record can undo a try that fails halfway.
    held_ = true;
    record_.values.clear();
    Specials specials(end, separator_);
    std::size_t count = 0;
    bool whole = false;
    while (!whole) {
        const char* start;
        const char* stop;
        if (*at == '"') {
            start = at + 1;
            // Separators and CR inside the quotes are passed over. A line feed gives the record
            // up, as it then spans lines.
            stop = specials.next(start);
            while (stop < end && *stop != '"' && *stop != '\n') stop = specials.next(stop + 1);
            if (stop == end || *stop != '"') break;
            at = stop + 1;
        } else {
            start = at;
            at = specials.next(at);
            // A quote inside an unquoted field is left to the byte path, which reports it.
            if (at < end && *at == '"') break;
            stop = at;
        }
        std::size_t length = static_cast<std::size_t>(stop - start);
        // The byte path cuts an overlong field while still counting its full length.
        if (length > longest_) break;
        if (count == record_.lengths.size()) record_.lengths.push_back(0);
        record_.lengths[count] = length;
        record_.values.emplace_back(start, length);
        if (!values_only_) {
            // Slots left by the last record are assigned over, so their strings keep their room.
            // With values_only_ no fields are filled here, and the sink has to use values.
            if (count == record_.fields.size()) record_.fields.push_back(spare_field());
            record_.fields[count].assign(start, length);
        }
        ++count;
        if (at == end) break;
        if (*at == separator_) {
            // After a separator at the end of the data, the next field has not arrived yet.
            if (++at == end) break;
            continue;
        }
        if (*at == '\r') ++at;
        // Also catches a doubled quote and text after a closing quote, since neither is a
        // separator or a line end.
        if (at == end || *at != '\n') break;
        ++at;
        whole = true;
    }
    if (!values_only_) record_.fields.resize(count);
    record_.lengths.resize(count);
    if (!whole) {
        // Empties the record, so that the byte path can read the same bytes from the start.
        release_record();
        return 0;
    }
    record_.line = line_++;
    sink_(record_);
    return static_cast<std::size_t>(at - data);
}

bool Reader::feed(const char* data, std::size_t size) {
    if (failed_) return false;
    static const char bom[] = "\xEF\xBB\xBF";
    std::size_t i = 0;
    // The byte order mark, which may come in more than one piece.
    while (bom_seen_ < 3 && i < size) {
        if (data[i] != bom[bom_seen_]) {
            if (bom_seen_ > 0) {
                // Bytes that began like the mark were data after all: EF BB and then n puts both
                // bytes back into the first field, which has thereby started.
                for (std::uint64_t k = 0; k < bom_seen_; ++k) add(bom[k]);
                state_ = State::unquoted;
            }
            bom_seen_ = 3;
            break;
        }
        ++bom_seen_;
        ++i;
    }
    // The piece ended within the mark; the next one decides.
    if (bom_seen_ < 3) return true;
    for (; i < size; ++i) {
        // Once the header has shown the separator, most records are read in one go.
        while (separator_ && state_ == State::field_start && (held_ || record_.fields.empty()) && i < size) {
            std::size_t taken = whole_record(data + i, size - i);
            if (taken == 0) break;
            i += taken;
        }
        if (i == size) break;
        // The byte path appends to record_.fields, so the quick path's last record has to go
        // first.
        release_record();
        // The bytes that change nothing but the field, in one run.
        if (state_ == State::unquoted || state_ == State::quoted) {
            std::size_t run;
            if (state_ == State::quoted) {
                // Stops at LF too, because lines are counted inside quotes; the repeated arguments
                // only fill the five places.
                run = static_cast<std::size_t>(first_of(data + i, data + size, '"', '\n', '"', '\n', '"') - data);
            } else {
                char a = separator_ ? separator_ : ',', b = separator_ ? separator_ : ';';
                run = static_cast<std::size_t>(first_of(data + i, data + size, a, b, '\n', '\r', '"') - data);
            }
            if (run > i) {
                // With longest_ at 10 and 8 bytes kept, a run of 5 adds 2 bytes to the field but 5
                // to length_.
                std::size_t room = field_.size() < longest_ ? longest_ - field_.size() : 0;
                field_.append(data + i, run - i < room ? run - i : room);
                length_ += run - i;
                i = run;
                if (i == size) break;
            }
        }
        char c = data[i];
        bool again = true;
        while (again) {
            again = false;
            // Taken at the first field only, so a record that spans lines carries the number of
            // its first.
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
                    if (is_separator(c)) {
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
                        add(c);
                    }
                    break;
                case State::quoted:
                    if (c == '"') {
                        state_ = State::quote_in_quoted;
                    } else {
                        if (c == '\n') ++line_;
                        add(c);
                    }
                    break;
                case State::quote_in_quoted:
                    if (c == '"') {
                        add('"');
                        state_ = State::quoted;
                    } else if (is_separator(c)) {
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
                        add('\r');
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
    // Otherwise the held fields would pass for an unfinished record and be given to the sink
    // again.
    release_record();
    if (bom_seen_ > 0 && bom_seen_ < 3) {
        // The input ended inside what looked like the mark, so its bytes are data.
        for (std::uint64_t k = 0; k < bom_seen_; ++k) add("\xEF\xBB\xBF"[k]);
        bom_seen_ = 3;
        state_ = State::unquoted;
    }
    switch (state_) {
        case State::quoted: return fail("a quote that is never closed");
        case State::field_start:
            // The input ended after a line end or was empty. With fields present it ended on a
            // separator, as in "a,", and one empty field is still due.
            if (record_.fields.empty()) return true;
            break;
        case State::cr: add('\r'); break;
        default: break;
    }
    end_record();
    return true;
}

}  // namespace csv
