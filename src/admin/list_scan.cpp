#include "admin/list_scan.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "list/address.h"

namespace admin {

namespace {

// The bytes a key is made of: a name's without blanks, a phone's digits;
// letters folded to lower case. Gathered without a branch a byte.
enum class KeyBytes { name, phone };

constexpr std::array<std::uint8_t, 256> key_byte_table(KeyBytes which) {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool keep = which == KeyBytes::name ? c != ' ' && c != '\t' : c >= '0' && c <= '9';
        t[static_cast<std::size_t>(c)] = keep ? static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : 0;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> name_bytes = key_byte_table(KeyBytes::name);
constexpr std::array<std::uint8_t, 256> phone_bytes = key_byte_table(KeyBytes::phone);

// Bytes of zeros after gathered bytes, so that a key reads whole words.
constexpr std::size_t key_padding = 32;

// Copies the kept bytes of value to out (room for length + key_padding),
// zeros after them; their count.
std::size_t gather(const std::array<std::uint8_t, 256>& table, const char* value, std::size_t length, char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t c = table[static_cast<unsigned char>(value[i])];
        out[n] = static_cast<char>(c);
        n += c != 0;
    }
    std::memset(out + n, 0, key_padding);
    return n;
}

// The high and low halves of a 128-bit product, folded.
std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The keys' seed, new in every process: a list written to crowd the key
// sets with keys that share their top bits (to make check crawl) would have
// to know it. Without the kernel's randomness, the clock and the process.
std::uint64_t key_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
            value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(getpid()) << 40);
        return value;
    }();
    return seed;
}

// A key of bytes, sixteen at a time and at least thirty-two (the rest
// zeros); 0 when there are none. padded: zeros follow the bytes, as
// gather leaves them, so whole words are read.
std::uint64_t key_of(const char* bytes, std::size_t length, std::uint64_t seed, bool padded = false) {
    if (length == 0) return 0;
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    // The seed in both factors of every product: a word that zeroes one
    // factor would otherwise wipe it out.
    const std::uint64_t secret = (key_seed() + seed) * 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = secret ^ length;
    std::size_t chunks = length <= key_padding ? key_padding / 16 : (length + 15) / 16;
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint64_t words[2] = {0, 0};
        std::size_t at = c * 16;
        if (padded)
            std::memcpy(words, bytes + at, 16);
        else if (at < length)
            std::memcpy(words, bytes + at, std::min<std::size_t>(16, length - at));
        h = folded_product(words[0] ^ k0 ^ h, words[1] ^ k1 ^ secret);
    }
    h = folded_product(h ^ k2, length ^ k0 ^ secret);
    return h ? h : 1;
}

// The fields whose values check reads: keys, addresses, an owner.
constexpr std::array<bool, field_count> read_fields = [] {
    std::array<bool, field_count> t{};
    for (Field f : {Field::name, Field::phone, Field::features1, Field::features2, Field::owner})
        t[static_cast<std::size_t>(f)] = true;
    return t;
}();

// What the door keeps of the line's value, up to the bytes the keys need.
std::size_t kept_of(const LineInfo& line, Field field) {
    std::uint64_t kept = std::min<std::uint64_t>(line.value_chars, limit_of(field));
    return static_cast<std::size_t>(std::min<std::uint64_t>(kept, line.head_length));
}

}  // namespace

bool is_damage(ProblemKind kind) {
    return !is_look_alike(kind) && kind != ProblemKind::utf_8 && kind != ProblemKind::empty_owner &&
           kind != ProblemKind::malformed_address;
}

bool is_in_place(ProblemKind kind) {
    return kind == ProblemKind::long_line || kind == ProblemKind::stray_cr || kind == ProblemKind::nul ||
           kind == ProblemKind::control || kind == ProblemKind::escape;
}

bool is_look_alike(ProblemKind kind) {
    return kind == ProblemKind::duplicate_name || kind == ProblemKind::duplicate_phone ||
           kind == ProblemKind::duplicate_address;
}

bool looks_like_utf_8(const char* bytes, std::size_t size) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    bool any = false;
    for (std::size_t i = 0; i < size;) {
        unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > size) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((b[i + k] & 0xC0) != 0x80) return false;
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((c == 0xE0 && b[i + 1] < 0xA0) || (c == 0xED && b[i + 1] >= 0xA0) || (c == 0xF0 && b[i + 1] < 0x90) ||
            (c == 0xF4 && b[i + 1] >= 0x90))
            return false;
        any = true;
        i += length;
    }
    return any;
}

ListScanner::ListScanner(Sink sink, LookAlikeMode mode, RepeatedKeys* repeated)
    : sink_(std::move(sink)),
      realigner_(*this),
      lines_([this](const RawLine& line) { realigner_.add(line); }),
      mode_(mode == LookAlikeMode::resolved && !repeated ? LookAlikeMode::numbered : mode),
      repeated_(repeated),
      counted_(mode_ == LookAlikeMode::counted) {}

// The entry that gave key first, 1 when the scan keeps no numbers, or 0.
std::uint64_t ListScanner::earlier(KeyTable& table, KeySet& seen, KeySet* repeated, std::uint64_t key,
                                   std::uint64_t entry) {
    switch (mode_) {
        case LookAlikeMode::numbered: return table.find_or_add(key, entry);
        case LookAlikeMode::resolved: return repeated && repeated->contains(key) ? table.find_or_add(key, entry) : 0;
        case LookAlikeMode::counted: break;
    }
    if (!seen.contains_or_add(key)) return 0;
    if (repeated) repeated->contains_or_add(key);
    return 1;
}

Problem region_problem(const Region& region, std::uint64_t entry) {
    Problem p;
    p.kind = region.cannot_tell   ? ProblemKind::cannot_tell
             : region.partial_end ? ProblemKind::partial_entry
             : region.unsettled   ? ProblemKind::unsettled
                                  : ProblemKind::out_of_step;
    p.line = region.first_line;
    p.last_line = region.last_line;
    p.entry = entry;
    p.count = region.strays;
    p.other_entry = region.lost;
    p.limit = region.broken_entries;
    if (region.partial_end) {
        p.count = region.last_line - region.first_line + 1;
        p.unterminated = region.unterminated;
    }
    if (region.unsettled) p.limit = (region.last_line - region.first_line + 1) / lines_per_entry;
    return p;
}

void ListScanner::region(const Region& region) {
    Problem p = region_problem(region, whole_entries_ + 1 + unsettled_);
    if (region.unsettled) unsettled_ = p.limit;
    add(p);
}

void line_problems(const LineInfo& line, Field field, std::uint64_t entry, std::vector<Problem>& out) {
    auto add = [&](const Problem& q) { out.push_back(q); };
    std::uint64_t limit = limit_of(field);
    Problem p;
    p.line = line.number;
    p.entry = entry;
    p.field = field;
    if (line.chars > limit) {
        Problem q = p;
        q.kind = ProblemKind::long_line;
        q.count = line.chars;
        q.limit = limit;
        add(q);
    }
    // A CR at the end of a line that has no LF is one the door drops too.
    std::uint64_t stray = line.stray_crs + (!line.terminated && line.cr_before_end ? 1 : 0);
    if (stray) {
        Problem q = p;
        q.kind = ProblemKind::stray_cr;
        q.count = stray;
        add(q);
    }
    if (line.nuls) {
        Problem q = p;
        q.kind = ProblemKind::nul;
        q.count = line.nuls;
        q.column = line.nul_column;
        add(q);
    }
    if (line.controls) {
        Problem q = p;
        q.kind = ProblemKind::control;
        q.count = line.controls;
        q.column = line.control_column;
        q.byte = line.control_byte;
        add(q);
    }
    if (line.escapes) {
        Problem q = p;
        q.kind = ProblemKind::escape;
        q.count = line.escapes;
        q.column = line.escape_column;
        q.text = line.escape_text;
        add(q);
    }
    std::size_t kept = kept_of(line, field);
    if (kept && looks_like_utf_8(line.head, kept)) {
        Problem q = p;
        q.kind = ProblemKind::utf_8;
        add(q);
    }
    if (line.terminated && !line.cr_before_end) {
        Problem q = p;
        q.kind = ProblemKind::no_cr;
        add(q);
    }
}

void ListScanner::note_address(const LineInfo& line, Field field, std::size_t kept) {
    std::string_view value(line.head, kept);
    // Most comment lines hold no URL: only those with "://" are parsed.
    if (field != Field::phone && value.find("://") == std::string_view::npos) return;
    if (field == Field::phone) {
        // An address has a letter (its scheme, or a host's name); a phone number none.
        bool letter = false;
        for (char c : value) letter |= static_cast<unsigned>((static_cast<unsigned char>(c) | 0x20u) - 'a') < 26u;
        if (!letter) return;
    }
    FoundAddress found = field_address(field, value);
    if (found.kind == AddressKind::malformed) {
        Problem p;
        p.kind = ProblemKind::malformed_address;
        p.line = line.number;
        p.entry = whole_entries_ + 1;
        p.field = field;
        p.text.assign(value.substr(found.start, found.length));
        add(p);
        return;
    }
    std::size_t rank = 0;
    while (address_fields[rank] != field) ++rank;
    if (found.kind != AddressKind::sound || (address_key_ && address_rank_ < rank)) return;
    address_text_ = address_key(found.address);
    address_key_ = key_of(address_text_.data(), address_text_.size(), 3);
    address_rank_ = rank;
    address_line_ = line.number;
    address_field_ = field;
    if (address_key_) counted_ ? seen_addresses_.prefetch(address_key_) : addresses_.prefetch(address_key_);
}

void ListScanner::line(const LineInfo& line, Placement placement, Field field) {
    if (placement != Placement::kept) {
        // Its region says it all, but for lines that CR bytes may end.
        if (line.stray_crs >= 2 && cr_runs_++ == 0) first_cr_run_ = line.number;
        return;
    }
    kept_line(line, field);
}

void ListScanner::entry(const LineInfo* const (&lines)[lines_per_entry]) {
    for (int f = 0; f < lines_per_entry; ++f) kept_line(*lines[f], static_cast<Field>(f));
}

void ListScanner::kept_line(const LineInfo& line, Field field) {
    if (kept_in_entry_ == 0) entry_first_line_ = line.number;
    // Most lines are plain values of a field check does not read: nothing to look at.
    if (!line.plain || line.high_bytes || line.chars > limit_of(field) || read_fields[static_cast<std::size_t>(field)])
        look_at(line, field);
    last_unterminated_ = !line.terminated;
    if (++kept_in_entry_ == lines_per_entry) entry_done();
}

void ListScanner::look_at(const LineInfo& line, Field field) {
    std::size_t kept = kept_of(line, field);
    // A byte from 0x80 up may be UTF-8: a word at a time, the last one
    // masked (the head holds whole words).
    std::uint64_t high = 0;
    for (std::size_t k = 0; line.high_bytes && k < kept; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, line.head + k, 8);
        std::size_t left = kept - k;
        if (left < 8) word &= (std::uint64_t{1} << (8 * left)) - 1;
        high |= word & 0x8080808080808080ULL;
    }
    if ((!line.plain || high || line.chars > limit_of(field)) &&
        (line.chars > limit_of(field) || line.stray_crs || line.nuls || line.controls || line.escapes || high ||
         line.terminated != line.cr_before_end)) {
        line_problems(line, field, whole_entries_ + 1, pending_);
        if (damaged_in_place(line, field)) entry_damaged_ = true;
    }
    char gathered[LineInfo::head_size + key_padding];
    switch (field) {
        case Field::name:
            name_key_ = key_of(gathered, gather(name_bytes, line.head, kept, gathered), 1, true);
            name_line_ = line.number;
            if (name_key_) counted_ ? seen_names_.prefetch(name_key_) : names_.prefetch(name_key_);
            break;
        case Field::phone:
            phone_digit_count_ = gather(phone_bytes, line.head, kept, phone_digits_);
            phone_key_ = key_of(phone_digits_, phone_digit_count_, 2, true);
            phone_line_ = line.number;
            if (phone_key_) counted_ ? seen_phones_.prefetch(phone_key_) : phones_.prefetch(phone_key_);
            note_address(line, field, kept);
            break;
        case Field::features1:
        case Field::features2: note_address(line, field, kept); break;
        case Field::owner:
            if (line.value_chars == 0) {
                Problem p;
                p.kind = ProblemKind::empty_owner;
                p.line = line.number;
                p.entry = whole_entries_ + 1;
                p.field = Field::owner;
                add(p);
            }
            break;
        default: break;
    }
}

// The entry being read, of which lines stand, is no whole entry.
void ListScanner::add_partial_entry(std::uint64_t lines, bool unterminated) {
    Problem p;
    p.kind = ProblemKind::partial_entry;
    p.line = entry_first_line_;
    p.entry = whole_entries_ + 1;
    p.count = lines;
    p.unterminated = unterminated;
    add(p);
}

// An entry given up, or partial, gives its problems now; a whole one once
// its keys are looked up.
void ListScanner::entry_done() {
    kept_in_entry_ = 0;
    bool damaged = entry_damaged_;
    entry_damaged_ = false;
    if (damaged && !last_unterminated_) {
        // Repair gives it up: no entry of the list once repaired, nor an earlier one of a look-alike.
        name_key_ = phone_key_ = address_key_ = 0;
        emit_pending();
        return;
    }
    if (last_unterminated_) {
        // Its last line has no line end: the door does not show it.
        add_partial_entry(lines_per_entry, true);
        name_key_ = phone_key_ = address_key_ = 0;
        emit_pending();
        return;
    }
    std::uint64_t entry = ++whole_entries_;
    // Its keys are looked up once the next entry is read, so that their
    // slots, asked for at their lines, are in the cache by then.
    look_up_waiting();
    waiting_.held = true;
    waiting_.entry = entry;
    waiting_.name_key = name_key_;
    waiting_.name_line = name_line_;
    waiting_.phone_key = phone_key_;
    waiting_.phone_line = phone_line_;
    if (phone_key_) {
        std::memcpy(waiting_.phone_digits, phone_digits_, phone_digit_count_);
        waiting_.phone_digit_count = phone_digit_count_;
    }
    waiting_.address_key = address_key_;
    waiting_.address_line = address_line_;
    waiting_.address_field = address_field_;
    if (address_key_) waiting_.address_text.swap(address_text_);
    waiting_.problems.swap(pending_);
    name_key_ = phone_key_ = address_key_ = 0;
}

void ListScanner::look_up_waiting() {
    if (!waiting_.held) return;
    waiting_.held = false;
    Waiting& w = waiting_;
    auto look_alike = [&](ProblemKind kind, std::uint64_t line, Field field, std::uint64_t first) {
        Problem p;
        p.kind = kind;
        p.line = line;
        p.entry = w.entry;
        p.field = field;
        p.other_entry = mode_ == LookAlikeMode::counted ? 0 : first;
        w.problems.push_back(std::move(p));
        return &w.problems.back();
    };
    if (w.name_key) {
        if (std::uint64_t first =
                earlier(names_, seen_names_, repeated_ ? &repeated_->names : nullptr, w.name_key, w.entry))
            look_alike(ProblemKind::duplicate_name, w.name_line, Field::name, first);
    }
    if (w.phone_key) {
        if (std::uint64_t first =
                earlier(phones_, seen_phones_, repeated_ ? &repeated_->phones : nullptr, w.phone_key, w.entry))
            look_alike(ProblemKind::duplicate_phone, w.phone_line, Field::phone, first)
                ->text.assign(w.phone_digits, w.phone_digit_count);
    }
    if (w.address_key) {
        if (std::uint64_t first = earlier(addresses_, seen_addresses_, repeated_ ? &repeated_->addresses : nullptr,
                                          w.address_key, w.entry))
            look_alike(ProblemKind::duplicate_address, w.address_line, w.address_field, first)->text = w.address_text;
    }
    emit(w.problems);
}

// Problems in line order.
void ListScanner::emit(std::vector<Problem>& problems) {
    if (problems.empty()) return;
    auto by_line = [](const Problem& a, const Problem& b) { return a.line < b.line; };
    // Mostly one problem, or a few already in order.
    if (!std::is_sorted(problems.begin(), problems.end(), by_line))
        std::stable_sort(problems.begin(), problems.end(), by_line);
    for (const Problem& p : problems) sink_(p);
    problems.clear();
}

void ListScanner::emit_pending() {
    look_up_waiting();
    emit(pending_);
}

// The keys so far, scaled to the bytes expected: entries are much alike
// in size, and an estimate off the mark costs memory or a growth, never a
// look-alike. Only once a quarter of the bytes are in, so that the sets
// never hold more than four times the room their keys need (a sparse
// tail, one huge line); before that they grow by steps.
void ListScanner::estimate_keys() {
    next_estimate_ = fed_ + (std::uint64_t{1} << 20);
    if (expected_size_ <= fed_ || fed_ < expected_size_ / 4) return;
    double share = static_cast<double>(expected_size_) / static_cast<double>(fed_);
    for (KeySet* set : {&seen_names_, &seen_phones_, &seen_addresses_})
        set->expect(static_cast<std::size_t>(static_cast<double>(set->keys()) * share));
}

void ListScanner::finish(std::uint64_t file_size) {
    if (finished_) return;
    finished_ = true;
    lines_.finish();
    realigner_.finish();
    if (kept_in_entry_ > 0) add_partial_entry(static_cast<std::uint64_t>(kept_in_entry_), last_unterminated_);
    emit_pending();
    if (cr_runs_) {
        Problem p;
        p.kind = ProblemKind::cr_only;
        p.line = first_cr_run_;
        p.entry = whole_entries_ + 1;
        p.count = cr_runs_;
        sink_(p);
    }
    std::uint64_t after = lines_.after_ctrl_z();
    if (lines_.ctrl_z_found() && file_size > lines_.ctrl_z_offset() + 1 + after)
        after = file_size - lines_.ctrl_z_offset() - 1;
    if (lines_.ctrl_z_found() && after > 0) {
        Problem p;
        p.kind = ProblemKind::after_ctrl_z;
        p.line = lines_.ctrl_z_line();
        p.entry = whole_entries_ + 1;
        p.field = static_cast<Field>(kept_in_entry_);
        p.count = after;
        p.offset = lines_.ctrl_z_offset();
        sink_(p);
    }
}

}  // namespace admin
