#include "list/list_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "list/needle_starts.h"

namespace {

constexpr std::size_t read_block_size = std::size_t{256} * 1024;
// What the block holds at most (an aligned read after a moved tail), and room
// behind it for a value scan that loads sixteen bytes at a time.
constexpr std::size_t block_capacity = read_block_size + BlockBuffer::page;
constexpr std::size_t scan_slack = 16;

void value_from_line(const char* line, std::size_t length, std::size_t limit, std::string& value) {
    char text[ListReader::value_room];
    char* end = put_line_value(line, length, limit, text);
    value.assign(text, static_cast<std::size_t>(end - text));
}

// Every entry: what next() gives.
struct EveryEntry {
    static constexpr Field which = Field::name;
    bool jumps() const { return false; }
    const char* jump(const char* entry, const char*) const { return entry; }
    bool may_pass(const char*, std::size_t) const { return true; }
    bool passes(const ListReader&) const { return true; }
};

// How a test passes over runs of entries: from entry, to the first entry
// where what it looks for may start in the bytes (an owner line that may
// be the account, or a folded text). The scalar build tests each entry.
class JumpByStarts {
public:
    JumpByStarts([[maybe_unused]] std::string_view text, [[maybe_unused]] bool owner_line)
#if KELVORA_SSE2
        : starts_(owner_line ? NeedleStarts::owner_line(text) : NeedleStarts(text))
#endif
    {
    }
#if KELVORA_SSE2
    /// Where the entry-by-entry test must go on from entry: the entries
    /// before the result cannot pass.
    const char* jump(const char* entry, const char* stop) const { return starts_.first_entry(entry, stop); }
    bool jumps() const { return starts_.usable(); }

private:
    NeedleStarts starts_;
#else
    const char* jump(const char* entry, const char*) const { return entry; }
    bool jumps() const { return false; }
#endif
};

// The entries that account owns. may_pass is false only when the owner
// line (without its LF) alone shows that it cannot hold account, as no
// stray CR or zero byte could change its value.
class OwnerTest : public JumpByStarts {
public:
    static constexpr Field which = Field::owner;

    explicit OwnerTest(const std::string& account) : JumpByStarts(account, true), account_(account) {
#if KELVORA_SSE2
        char padded[16] = {};
        std::copy_n(account.data(), account.size() < 16 ? account.size() : 16, padded);
        padded_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
#endif
    }

    bool may_pass(const char* owner, std::size_t length) const {
        if (length > 0 && owner[length - 1] == '\r') --length;
#if KELVORA_SSE2
        // A short line in one load: it lies in the read block, with room
        // behind it.
        if (length < 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(owner));
            unsigned within = (1u << length) - 1;
            __m128i stray =
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
            if (static_cast<unsigned>(_mm_movemask_epi8(stray)) & within) return true;
            if (length != account_.size()) return false;
            return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, padded_))) & within) == within;
        }
#endif
        if (length == account_.size() && std::memcmp(owner, account_.data(), length) == 0) return true;
        return std::find_if(owner, owner + length, [](char c) { return c == '\r' || c == '\0'; }) != owner + length;
    }

    bool passes(const ListReader& fp1) const { return fp1.owned_by(account_); }

private:
    const std::string& account_;
#if KELVORA_SSE2
    __m128i padded_;
#endif
};

inline char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the first kept bytes of line, folded (A-Z only) and followed by
// one space, may hold needle: true too when a CR or zero byte among them
// leaves it to the value read whole.
bool may_hold_folded(const char* line, std::size_t kept, std::string_view needle) {
    std::size_t k = needle.size();
    auto matches_at = [&](std::size_t start) {
        for (std::size_t j = 1; j < k; ++j) {
            char c = start + j == kept ? ' ' : folded(line[start + j]);
            if (c != needle[j]) return false;
        }
        return true;
    };
#if KELVORA_SSE2
    // Sixteen bytes at a time: the stray bytes and the places of the
    // needle's first byte. Loads past the line stay in the read block's room
    // behind it.
    const __m128i first = _mm_set1_epi8(k ? needle[0] : 0);
    const __m128i cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1), case_bit = _mm_set1_epi8(0x20);
    for (std::size_t base = 0; base < kept; base += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base));
        unsigned within = kept - base < 16 ? (1u << (kept - base)) - 1 : 0xffffu;
        __m128i stray = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, zero));
        if (static_cast<unsigned>(_mm_movemask_epi8(stray)) & within) return true;
        if (k == 0 || k > kept + 1) continue;
        __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, before_a), _mm_cmplt_epi8(bytes, after_z));
        __m128i lower = _mm_or_si128(bytes, _mm_and_si128(upper, case_bit));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lower, first))) & within;
        // A match ends at the space at the latest, and starts before it.
        std::size_t last_start = std::min(kept + 1 - k, kept - 1);
        if (last_start < base) continue;
        if (last_start - base < 15) mask &= (2u << (last_start - base)) - 1;
        for (; mask; mask &= mask - 1)
            if (matches_at(base + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
    }
#else
    for (std::size_t i = 0; i < kept; ++i)
        if (line[i] == '\r' || line[i] == '\0') return true;
    if (k > 0 && k <= kept + 1)
        for (std::size_t start = 0; start + k <= kept + 1 && start < kept; ++start)
            if (folded(line[start]) == needle[0] && matches_at(start)) return true;
#endif
    // What is left: the empty needle, and one that is the space alone.
    return k == 0 || (k == 1 && needle[0] == ' ');
}

// The entries whose value of which, folded, holds a folded needle.
// may_pass decides a line without stray CR or zero bytes; another is
// split, and its value decides.
class FoldedTest : public JumpByStarts {
public:
    FoldedTest(Field field, std::string_view needle)
        : JumpByStarts(needle, false), which(field), needle_(needle), limit_(limit_of(field)) {}

    bool may_pass(const char* line, std::size_t length) const {
        if (length > 0 && line[length - 1] == '\r') --length;
        return may_hold_folded(line, length < limit_ ? length : limit_, needle_);
    }

    bool passes(const ListReader& fp1) const {
        char text[ListReader::value_room];
        char* end = fp1.put_value(which, text);
        std::transform(text, end, text, folded);
        return std::string_view(text, static_cast<std::size_t>(end - text)).find(needle_) != std::string_view::npos;
    }

    const Field which;

private:
    std::string_view needle_;
    std::size_t limit_;
};

// The line ends of a block from a given place on, one after another.
class LineEnds {
public:
    LineEnds(const char* at, const char* stop) : next_(at), stop_(stop) {}

    /// The n-th line end (n > 0) after the last one given, or null when it
    /// is not found before stop (with SSE2: in the whole runs of sixty-four
    /// bytes before stop; the rest is the reader's).
    const char* nth(int n) {
#if KELVORA_SSE2
        while (left_ < n) {
            n -= left_;
            if (stop_ - next_ < 64) return nullptr;
            load();
        }
        left_ -= n;
        for (; n > 1; --n) mask_ &= mask_ - 1;
        const char* newline = window_ + __builtin_ctzll(mask_);
        mask_ &= mask_ - 1;
        return newline;
#else
        const char* newline = nullptr;
        for (; n > 0; --n) {
            newline = static_cast<const char*>(std::memchr(next_, '\n', static_cast<std::size_t>(stop_ - next_)));
            if (!newline) return nullptr;
            next_ = newline + 1;
        }
        return newline;
#endif
    }

private:
#if KELVORA_SSE2
    // Sixty-four bytes, their line ends summed by a SAD (baseline x86-64
    // has no POPCNT).
    void load() {
        const __m128i line_feeds = _mm_set1_epi8('\n');
        const __m128i zero = _mm_setzero_si128();
        auto line_ends = [&](const char* p) {
            return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), line_feeds);
        };
        auto mask_of = [](__m128i ends) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(ends)));
        };
        __m128i a = line_ends(next_), b = line_ends(next_ + 16), c = line_ends(next_ + 32), d = line_ends(next_ + 48);
        __m128i sums = _mm_sad_epu8(_mm_sub_epi8(zero, _mm_add_epi8(_mm_add_epi8(a, b), _mm_add_epi8(c, d))), zero);
        left_ = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
        mask_ = mask_of(a) | mask_of(b) << 16 | mask_of(c) << 32 | mask_of(d) << 48;
        window_ = next_;
        next_ += 64;
    }

    const char* window_ = nullptr;
    std::uint64_t mask_ = 0;  // the line ends of the window not given yet
    int left_ = 0;            // how many
#endif
    const char* next_;
    const char* stop_;
};

// Gives the start of the first entry from at whose line of test.which the
// test may pass (given the line without its LF), or of the first one that
// does not end where this scan looks. The other lines are only counted.
// A test that jumps is asked for the first entry worth a look; when that
// passes over little, as where most entries hold a place, the entries that
// follow are tested one by one for a while, which costs less.
template <class Test>
const char* skip_entries(const char* at, const char* stop, const Test& test) {
    constexpr std::ptrdiff_t short_jump = 1024;
    constexpr int tested_after_short_jump = 64;
    const int wanted = static_cast<int>(test.which);
    const bool jumps = test.jumps();
    int one_by_one = 0;
    for (const char* entry = at;;) {
        if (jumps) {
            const char* to = test.jump(entry, stop);
            one_by_one = to - entry < short_jump ? tested_after_short_jump : 1;
            entry = to;
        }
        LineEnds ends(entry, stop);
        for (;;) {
            const char* start = entry;
            if (wanted > 0) {
                const char* before = ends.nth(wanted);
                if (!before) return entry;
                start = before + 1;
            }
            const char* end = ends.nth(1);
            if (!end) return entry;
            const char* last = wanted + 1 < field_count ? ends.nth(field_count - 1 - wanted) : end;
            if (!last || test.may_pass(start, static_cast<std::size_t>(end - start))) return entry;
            entry = last + 1;
            if (jumps && --one_by_one == 0) break;
        }
    }
}

}  // namespace

ListReader::ListReader() = default;

ListReader::~ListReader() = default;

Status ListReader::open(const std::string& path, FileSystem& fs) {
    fs_ = &fs;
    // Only a regular file: a FIFO would block the open, a device read forever.
    struct stat info;
    fd_ = Fd(fs, open_regular(fs, path, O_RDONLY, 0, info));
    if (!fd_.ok()) return open_failure(errno);
    opened_ = state_of(info);
    block_.reset(new BlockBuffer(block_capacity + scan_slack));
    std::memset(block(), 0, block_->size());  // wide loads may look past the data
    return Status::success();
}

bool ListReader::next() {
    if (eof_) return false;
    if (!split_entry<EveryEntry>(nullptr)) read_entry_by_lines();
    return !eof_;
}

template <class Test>
bool ListReader::next_passing(const Test& test) {
    while (!eof_) {
        if (split_entry(&test)) return true;
        read_entry_by_lines();
        if (!eof_ && test.passes(*this)) return true;
    }
    return false;
}

bool ListReader::next_owned(const std::string& account) { return next_passing(OwnerTest(account)); }

bool ListReader::next_holding(Field which, std::string_view needle) { return next_passing(FoldedTest(which, needle)); }

bool ListReader::next_field(Field which, std::string& value) {
    if (eof_) return false;
    if (split_entry<EveryEntry>(nullptr)) {
        value_from_line(line(which), line_length(which), limit_of(which), value);
        return true;
    }
    read_entry_by_lines();
    value = field_of(*by_lines_, which);
    return !eof_;
}

bool ListReader::read_bbs(BBS& bbs) {
    if (!next()) return false;
    entry(bbs);
    return true;
}

void ListReader::entry(BBS& bbs) const {
    if (!lines_in_block_) {
        if (by_lines_) bbs = *by_lines_;
        return;
    }
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        value_from_line(line(which), line_length(which), limit_of(which), field_of(bbs, which));
    }
}

char* ListReader::put_value_by_lines(Field which, char* out) const {
    if (!by_lines_) return out;
    const std::string& value = field_of(*by_lines_, which);
    return std::copy(value.begin(), value.end(), out);
}

bool ListReader::owned_by(const std::string& account) const {
    if (lines_in_block_) {
        // Most lines hold neither a stray CR nor a zero byte: then the value
        // is the line itself, and a plain comparison decides.
        const char* owner = line(Field::owner);
        std::size_t data = line_length(Field::owner);
        if (data > 0 && owner[data - 1] == '\r') --data;
        std::size_t plain = 0;
        while (plain < data && owner[plain] != '\r' && owner[plain] != '\0') ++plain;
        if (plain == data)
            return data < field_limit::owner && data == account.size() && std::memcmp(owner, account.data(), data) == 0;
    }
    std::string value;
    if (lines_in_block_)
        value_from_line(line(Field::owner), line_length(Field::owner), field_limit::owner, value);
    else if (by_lines_)
        value = by_lines_->owner;
    return ::owned_by(value, account);
}

ShownEntry ListReader::shown_entry() const {
    if (lines_in_block_) {
        const char* first = line(Field::name);
        const char* end = line(Field::voice) + line_length(Field::voice) + 1;
        ShownEntry shown = shown_entry_of(entry_start_, std::string_view(first, static_cast<std::size_t>(end - first)));
        shown.list = opened_;
        shown.seen = true;
        return shown;
    }
    ShownEntry shown;
    shown.offset = entry_start_;
    shown.length = entry_end_ - entry_start_;
    shown.head = by_lines_head_;
    shown.digest = by_lines_digest_.value();
    shown.list = opened_;
    shown.seen = true;
    return shown;
}

void ListReader::read_line(std::string& field, std::size_t limit) {
    field.clear();
    for (;;) {
        if (pos_ == end_ && !read_more()) {
            eof_ = true;
            break;
        }
        const char* start = block() + pos_;
        std::size_t available = end_ - pos_;
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        std::size_t length = newline ? static_cast<std::size_t>(newline - start) : available;
        const char* segment = start;
        std::size_t left = length;
        while (left > 0 && field.size() < limit) {
            const char* cr = static_cast<const char*>(std::memchr(segment, '\r', left));
            std::size_t run = cr ? static_cast<std::size_t>(cr - segment) : left;
            std::size_t room = limit - field.size();
            field.append(segment, run < room ? run : room);
            if (!cr) break;
            left -= run + 1;
            segment = cr + 1;
        }
        note_stored(start, length + (newline ? 1 : 0));
        pos_ += length;
        if (newline) {
            ++pos_;
            field.push_back(' ');
            break;
        }
    }
    // A value is a terminated text: a zero byte ends it.
    std::size_t zero = field.find('\0');
    if (zero != std::string::npos) field.resize(zero);
}

void ListReader::note_stored(const char* data, std::size_t size) {
    by_lines_digest_.add(data, size);
    std::size_t room = ShownEntry::head_limit - by_lines_head_.size();
    by_lines_head_.append(data, size < room ? size : room);
}

// Moves what is left of the block to its front and reads more behind it.
// The tail is placed to end on a page boundary, so the read stays aligned.
bool ListReader::read_more() {
    if (data_ended_ || !fd_.ok()) return false;
    std::size_t tail = end_ - pos_;
    std::size_t front = (BlockBuffer::page - tail % BlockBuffer::page) % BlockBuffer::page;
    if (pos_ != front) {
        std::memmove(block() + front, block() + pos_, tail);
        buffer_offset_ = buffer_offset_ + pos_ - front;
        pos_ = front;
        end_ = front + tail;
    }
    if (end_ >= block_capacity) return false;
    ssize_t n = fs_->pread(fd_.get(), block() + end_, block_capacity - end_, read_offset_);
    if (n <= 0) {
        if (n < 0) read_error_ = errno;
        data_ended_ = true;  // a read error ends the data as the end of the file does
        return false;
    }
    read_offset_ += static_cast<std::uint64_t>(n);
    std::size_t added = static_cast<std::size_t>(n);
    if (const void* z = std::memchr(block() + end_, ctrl_z, added)) {
        added = static_cast<std::size_t>(static_cast<const char*>(z) - (block() + end_));
        data_ended_ = true;
    }
    end_ += added;
    return added > 0;
}

// Finds the eleven line ends of the next entry within one block. False when
// the data ends first or the entry does not fit; then it is read line by line.
// Given a test, it passes over the entries that fail it.
template <class Test>
bool ListReader::split_entry(const Test* test) {
    if (!fd_.ok()) return false;
    for (;;) {
        const char* base = block();
        const char* stop = base + end_;
        if (test) pos_ = static_cast<std::size_t>(skip_entries(base + pos_, stop, *test) - base);
        const char* line = base + pos_;
        int found = 0;
        auto record = [&](const char* newline) {
            line_start_[found] = static_cast<std::size_t>(line - base);
            line_length_[found] = static_cast<std::size_t>(newline - line);
            line = newline + 1;
            ++found;
        };
        const char* at = line;
#if KELVORA_SSE2
        // Lines are short: sixteen bytes at a time beat a memchr call per line.
        const __m128i line_feeds = _mm_set1_epi8('\n');
        while (found < field_count && stop - at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feeds)));
            while (mask && found < field_count) {
                record(at + __builtin_ctz(mask));
                mask &= mask - 1;
            }
            at += 16;
        }
#endif
        if (line > at) at = line;
        while (found < field_count) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            if (!newline) break;
            record(newline);
            at = line;
        }
        at = line;
        if (found == field_count) {
            entry_start_ = offset();
            pos_ = static_cast<std::size_t>(at - base);
            entry_end_ = offset();
            lines_in_block_ = true;
            if (test && !test->passes(*this)) continue;
            return true;
        }
        if (!read_more()) return false;
    }
}

void ListReader::read_entry_by_lines() {
    lines_in_block_ = false;
    if (!by_lines_) by_lines_.reset(new BBS);
    BBS& bbs = *by_lines_;
    by_lines_head_.clear();
    by_lines_digest_ = EntryDigest();
    entry_start_ = offset();
    read_line(bbs.name, field_limit::name);
    if (eof_) return;
    for (int i = 1; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        read_line(field_of(bbs, which), limit_of(which));
    }
    entry_end_ = offset();
}
