#include "admin/realign.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
#include <emmintrin.h>
#endif

namespace admin {

namespace {

// What the programme charges: a stray line and a lost line each cost more
// than the worst line, so that a poor line is never explained away, and a
// run of lost lines costs little more than one.
constexpr int stray_cost = 9;
constexpr int more_stray_cost = 3;
constexpr int repeat_cost = 0;
constexpr int scale = 4;  // the programme's scores, so that a tie can be broken
constexpr int states = 2 * lines_per_entry;
constexpr std::uint8_t stray_choice = 0x40;
constexpr int lost_cost = 9;
constexpr int more_lost_cost = 5;
constexpr int partial_end_cost = 3;
constexpr int worst_line = -8;
// An entry is placed with confidence when its frame beats every frame a few
// lines off by this much.
constexpr int confident_margin = 4;
constexpr int frame_tries = 3;
constexpr int poor_line = -2;
// Entries held back in the door's frame, and entries that must look right
// after a damage before the window closes.
constexpr std::size_t lead_entries = 2;
constexpr std::size_t settle_entries = 2;
constexpr std::size_t window_limit = std::size_t{200} * lines_per_entry;
constexpr std::size_t owner_book_limit = 4096;
constexpr int unreachable = -(1 << 29);

std::uint64_t owner_key(const LineInfo& line) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ line.value_chars;
    for (std::size_t i = 0; i < line.head_length && i < 32; ++i)
        h = (h ^ static_cast<unsigned char>(line.head[i])) * 0x100000001b3ULL;
    return h | 1;
}

struct Shape {
    std::size_t digits = 0, letters = 0, blanks = 0;
};

#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
// Sixteen bytes at a time: each count gathers a 1 per byte lane (signed
// compares leave out the bytes from 0x80 up), summed by the lanes at the end.
Shape shape_of(const LineInfo& line, bool count_blanks) {
    static_assert(LineInfo::head_size % 16 == 0, "the head is read in whole vectors");
    alignas(16) static const unsigned char window[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i one = _mm_set1_epi8(1);
    __m128i digits = _mm_setzero_si128(), letters = digits, blanks = digits;
    for (std::size_t i = 0; i < line.head_length; i += 16) {
        std::size_t left = line.head_length - i;
        __m128i valid =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 - (left < 16 ? left : std::size_t{16})));
        __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.head + i)), valid);
        __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
        digits = _mm_add_epi8(digits, _mm_and_si128(digit, one));
        letters = _mm_add_epi8(letters, _mm_and_si128(letter, one));
        if (count_blanks) {
            __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t')));
            blanks = _mm_add_epi8(blanks, _mm_and_si128(blank, one));
        }
    }
    auto sum = [](__m128i lanes) {
        __m128i halves = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_add_epi32(halves, _mm_srli_si128(halves, 8))));
    };
    Shape s;
    s.digits = sum(digits);
    s.letters = sum(letters);
    s.blanks = count_blanks ? sum(blanks) : 0;
    return s;
}
#else
// Eight bytes at a time: each count gathers a 1 per byte lane, and a head
// of at most 64 bytes keeps every lane below 256 until the lanes are added.
// Blanks are counted only when asked for: only an owner's score needs them.
Shape shape_of(const LineInfo& line, bool count_blanks) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    static_assert(LineInfo::head_size < 256, "the lanes' sum must fit in a byte");
    // Bytes of t (below 0x80) from lo to hi: their high bits.
    auto in_range = [](std::uint64_t t, unsigned lo, unsigned hi) {
        return (t + ones * (0x80 - lo)) & ~(t + ones * (0x7F - hi)) & highs;
    };
    std::uint64_t digits = 0, letters = 0, blanks = 0;
    for (std::size_t i = 0; i < line.head_length; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, line.head + i, 8);
        std::size_t left = line.head_length - i;
        // Bytes past the head, and bytes from 0x80 up, are none of the three.
        std::uint64_t valid = left >= 8 ? highs : highs & ((std::uint64_t{1} << (8 * left)) - 1);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        x = __builtin_bswap64(x);
#endif
        valid &= ~x;
        std::uint64_t t = x & lows;
        digits += (in_range(t, '0', '9') & valid) >> 7;
        letters += (in_range(t | ones * 0x20, 'a', 'z') & valid) >> 7;
        if (!count_blanks) continue;
        std::uint64_t space = t ^ ones * ' ', tab = t ^ ones * '\t';
        blanks += (~((space + lows) & (tab + lows)) & valid) >> 7;
    }
    Shape s;
    s.digits = static_cast<std::size_t>((digits * ones) >> 56);
    s.letters = static_cast<std::size_t>((letters * ones) >> 56);
    s.blanks = static_cast<std::size_t>((blanks * ones) >> 56);
    return s;
}

#endif

// The same bytes, as far as a line is held.
bool same_line(const LineInfo& a, const LineInfo& b) {
    return a.chars == b.chars && a.head_length == b.head_length && a.terminated == b.terminated &&
           a.cr_before_end == b.cr_before_end && std::memcmp(a.head, b.head, a.head_length) == 0;
}

bool phone_like(const Shape& s, std::uint64_t length) {
    return s.digits >= 4 && s.letters <= 1 && s.digits * 2 >= length;
}

}  // namespace

void LineInfo::take(const RawLine& line) {
    number = line.number;
    start = line.start;
    end = line.end;
    terminated = line.terminated;
    cr_before_end = line.cr_before_end;
    chars = line.chars;
    stray_crs = line.stray_crs;
    nuls = line.nuls;
    nul_column = line.nul_column;
    controls = line.controls;
    control_column = line.control_column;
    control_byte = line.control_byte;
    escapes = line.escapes;
    escape_column = line.escape_column;
    if (escapes) std::memcpy(escape_text, line.escape_text, sizeof escape_text);
    value_chars = line.value_chars;
    head_length = std::min<std::size_t>(line.held(), head_size);
    std::memcpy(head, line.value, head_length);
}

namespace {

// Inlined where each line in step is scored.
inline __attribute__((always_inline)) int line_score(const LineInfo& line, Field field, bool known_owner) {
    std::uint64_t length = line.chars;
    if (length > limit_of(field)) return worst_line;
    // Only a description may be this long: its shape says no more.
    if ((field == Field::features1 || field == Field::features2) && length > field_limit::name)
        return length > field_limit::sysop ? 4 : 3;
    Shape s = shape_of(line, field == Field::owner);
    switch (field) {
        case Field::phone:
        case Field::voice:
            if (length == 0) return 0;
            if (s.letters >= 3) return -3;
            if (phone_like(s, length)) return 4;
            return s.digits ? 1 : -1;
        case Field::baud:
            if (length == 0) return 0;
            if (s.letters >= 3) return -3;
            return s.digits >= 3 ? 4 : 0;
        case Field::owner:
            if (line.value_chars == 0) return -2;
            if (s.blanks) return -5;
            if (length > 32) return -2;
            return known_owner ? 5 : 2;
        case Field::features1:
        case Field::features2:
            if (length > field_limit::sysop) return 4;
            if (length > field_limit::name) return 3;
            return phone_like(s, length) ? -1 : 0;
        case Field::sysop:
            if (phone_like(s, length)) return -2;
            if (known_owner) return -2;
            if (length > field_limit::name) return 2;
            return length ? 1 : 0;
        default:
            if (phone_like(s, length)) return -2;
            if (known_owner) return -2;
            if (length == 0) return 0;
            // A name, hours, a system: words or numbers, not a rule of dashes.
            return s.letters ? 2 : s.digits ? 1 : -2;
    }
}

}  // namespace

int shape_score(const LineInfo& line, Field field, bool known_owner) { return line_score(line, field, known_owner); }

Realigner::Realigner(RealignSink& sink)
    : sink_(sink), held_((lead_entries + 1) * lines_per_entry), scores_(states, unreachable) {}

bool Realigner::known_owner(const LineInfo& line) const {
    if (owner_count_ == 0 || line.value_chars == 0 || line.value_chars > 32) return false;
    std::uint64_t key = owner_key(line);
    std::size_t mask = owners_.size() - 1;
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
        if (owners_[at] == key) return true;
        if (owners_[at] == 0) return false;
    }
}

void Realigner::learn_owner(const LineInfo& line) {
    if (owner_count_ >= owner_book_limit || line.value_chars == 0 || line.value_chars > 32) return;
    if (owners_.empty()) owners_.assign(2 * owner_book_limit, 0);
    std::uint64_t key = owner_key(line);
    std::size_t mask = owners_.size() - 1;
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
        if (owners_[at] == key) return;
        if (owners_[at] == 0) {
            owners_[at] = key;
            ++owner_count_;
            return;
        }
    }
}

int Realigner::score(const LineInfo& line, int field) const {
    Field f = static_cast<Field>(field);
    bool owner_shaped = f == Field::owner || f == Field::sysop || f == Field::name || f == Field::hours ||
                        f == Field::os || f == Field::software;
    return shape_score(line, f, owner_shaped && known_owner(line));
}

void Realigner::emit(const LineInfo& line, Placement placement, Field field) {
    if (placement == Placement::kept && field == Field::owner) learn_owner(line);
    sink_.line(line, placement, field);
}

void Realigner::add(const RawLine& raw) {
    if (gave_up_) {
        LineInfo line;
        line.take(raw);
        sink_.line(line, Placement::unplaced, Field::name);
        return;
    }
    if (in_window_) {
        window_.emplace_back();
        window_.back().take(raw);
        window_line(window_.size() - 1);
        if (in_window_ && !try_close_window(false) && window_.size() >= window_limit)
            give_up(trigger_end_ >= lines_per_entry ? trigger_end_ - lines_per_entry : 0);
        return;
    }
    LineInfo& line = held_.push();
    line.take(raw);
    steady_line(line);
}

void Realigner::steady_line(const LineInfo& line) {
    // In step the door's frame stands until evidence refutes it: a line its
    // field cannot hold (past the limit, or with a NUL, a control byte or an
    // escape). How values look never opens a window.
    Field f = static_cast<Field>(field_);
    std::uint64_t limit = f == Field::owner ? limit_of(f) - 1 : limit_of(f);
    if (line.chars > limit || line.nuls || line.controls || line.escapes) entry_suspect_ = true;
    if (++field_ < lines_per_entry) return;
    field_ = 0;
    bool suspect = entry_suspect_;
    entry_score_ = 0;
    entry_suspect_ = false;
    if (suspect) {
        open_window();
        return;
    }
    if (++held_entries_ > lead_entries) commit_front_entry();
}

void Realigner::commit_front_entry() {
    for (int f = 0; f < lines_per_entry; ++f) {
        emit(held_.front(), Placement::kept, static_cast<Field>(f));
        held_.pop();
    }
    --held_entries_;
}

void Realigner::open_window() {
    in_window_ = true;
    window_.clear();
    for (std::size_t i = 0; i < held_.size(); ++i) window_.push_back(held_.at(i));
    held_.clear();
    held_entries_ = 0;
    trigger_end_ = window_.size();
    choices_.clear();
    std::fill(scores_.begin(), scores_.end(), unreachable);
    scores_[0] = 0;
    for (std::size_t i = 0; i < window_.size(); ++i) window_line(i);
}

// One step of the programme: the best score of each state after this line,
// and the state it came from. A state is the field the next line takes,
// and whether the line before was stray (a run of strays costs less than
// its lines apart, as a run of lost lines does).
void Realigner::window_line(std::size_t at) {
    const LineInfo& line = window_[at];
    // A line that repeats one of the lines just before it (part of an entry
    // written twice) is cheap to call stray.
    bool repeats = false;
    for (std::size_t n = 1; n < lines_per_entry && n <= at && !repeats; ++n) repeats = same_line(line, window_[at - n]);
    int line_scores[lines_per_entry];
    for (int g = 0; g < lines_per_entry; ++g) line_scores[g] = scale * score(line, g);
    int next[states];
    std::uint8_t from[states];
    // The best way into each field f, from either half.
    int best_into[lines_per_entry];
    std::uint8_t best_from[lines_per_entry];
    for (int f = 0; f < lines_per_entry; ++f) {
        bool after_stray = scores_[f + lines_per_entry] > scores_[f];
        best_into[f] = after_stray ? scores_[f + lines_per_entry] : scores_[f];
        best_from[f] = static_cast<std::uint8_t>(after_stray ? f + lines_per_entry : f);
    }
    for (int t = 0; t < lines_per_entry; ++t) {
        int g = (t + lines_per_entry - 1) % lines_per_entry;  // the field this line takes
        next[t] = unreachable;
        from[t] = 0;
        for (int f = 0; f < lines_per_entry; ++f) {
            if (best_into[f] <= unreachable) continue;
            int k = (g - f + lines_per_entry) % lines_per_entry;
            int cost = k == 0 ? 0 : scale * (lost_cost + (k - 1) * more_lost_cost);
            int candidate = best_into[f] - cost + line_scores[g];
            if (candidate > next[t]) {
                next[t] = candidate;
                from[t] = best_from[f];
            }
        }
        // Stray: the field stays.
        // Between entries a stray costs a hair less: of two placements that
        // explain the lines alike, the one that keeps an entry whole wins.
        int between = t == 0 ? 1 : 0;
        int first_cost = repeats ? repeat_cost : stray_cost, more_cost = repeats ? repeat_cost : more_stray_cost;
        int first = scores_[t] > unreachable ? scores_[t] - scale * first_cost + between : unreachable;
        int more = scores_[t + lines_per_entry] > unreachable
                       ? scores_[t + lines_per_entry] - scale * more_cost + between
                       : unreachable;
        next[t + lines_per_entry] = std::max(first, more);
        from[t + lines_per_entry] = static_cast<std::uint8_t>((more > first ? t + lines_per_entry : t) | stray_choice);
    }
    std::copy(next, next + states, scores_.begin());
    choices_.insert(choices_.end(), from, from + states);
}

int Realigner::frame_score(std::size_t at) const {
    int total = 0;
    for (int f = 0; f < lines_per_entry; ++f) total += score(window_[at + static_cast<std::size_t>(f)], f);
    return total;
}

namespace {

struct PathEntry {
    std::vector<std::size_t> lines;   // window indices of its assigned lines, in order
    std::vector<std::size_t> strays;  // inside it
    std::size_t first = 0;            // window index of its first line
    int lost = 0;
    bool complete = false;
};

}  // namespace

// Of the lines [from, to), all but a run of `run` lines form an entry; with
// the run at `chosen` the entry stands clearly when every other place of
// the run that gives another entry scores lower by the margin.
bool Realigner::clear_choice(std::size_t from, std::size_t to, std::size_t run, std::size_t chosen) const {
    auto line_at = [&](std::size_t j, int f) {
        std::size_t i = from + static_cast<std::size_t>(f);
        return i < j ? i : i + run;
    };
    int mine = 0, other = unreachable;
    for (int f = 0; f < lines_per_entry; ++f) mine += score(window_[line_at(chosen, f)], f);
    for (std::size_t j = from; j + run <= to; ++j) {
        if (j == chosen) continue;
        int total = 0;
        bool same = true;
        for (int f = 0; f < lines_per_entry; ++f) {
            total += score(window_[line_at(j, f)], f);
            same = same && same_line(window_[line_at(j, f)], window_[line_at(chosen, f)]);
        }
        if (!same) other = std::max(other, total);  // another entry would stand
    }
    return mine - other >= confident_margin;
}

// Follows the best path back from state `last`, then places the window's
// lines: entries that stand, strays, and entries given up.
bool Realigner::try_close_window(bool at_end) {
    std::size_t count = window_.size();
    int last = 0;
    if (at_end) {
        int best = unreachable;
        for (int t = 0; t < states; ++t) {
            int s = scores_[static_cast<std::size_t>(t)] - (t % lines_per_entry ? scale * partial_end_cost : 0);
            if (s > best) {
                best = s;
                last = t;
            }
        }
    } else {
        if (count < trigger_end_ + lines_per_entry) return false;
        int best = *std::max_element(scores_.begin(), scores_.end());
        if (scores_[0] < best) return false;
    }
    // The path, back to front: for each line its field, or -1 when stray.
    std::vector<int> fields(count);
    int state = last;
    for (std::size_t i = count; i-- > 0;) {
        std::uint8_t choice = choices_[i * states + static_cast<std::size_t>(state)];
        int t = state % lines_per_entry;
        fields[i] = choice & stray_choice ? -1 : (t + lines_per_entry - 1) % lines_per_entry;
        state = choice & ~stray_choice;
    }
    // Entries, front to back.
    std::vector<PathEntry> entries;
    std::vector<int> entry_of(count, -1);
    bool events = false;
    int expected = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int g = fields[i];
        if (g < 0) {
            events = true;
            if (expected != 0) {
                entries.back().strays.push_back(i);
                entry_of[i] = static_cast<int>(entries.size() - 1);
            }
            continue;
        }
        if (expected == 0 || g < expected) {
            if (expected != 0) {
                entries.back().lost += lines_per_entry - expected;
                events = true;
            }
            entries.emplace_back();
            entries.back().first = i;
            expected = 0;
        }
        if (g > expected) {
            entries.back().lost += g - expected;
            events = true;
        }
        entries.back().lines.push_back(i);
        entry_of[i] = static_cast<int>(entries.size() - 1);
        expected = g + 1;
        if (expected == lines_per_entry) {
            entries.back().complete = true;
            expected = 0;
        }
    }
    auto confident = [&](const PathEntry& e) {
        if (!e.complete || e.lost || !e.strays.empty()) return false;
        std::size_t a = e.first;
        // Near a damage no line of an entry kept may look wrong for its field.
        for (int f = 0; f < lines_per_entry; ++f)
            if (score(window_[a + static_cast<std::size_t>(f)], f) < poor_line) return false;
        int own = frame_score(a);
        for (int d = -frame_tries; d <= frame_tries; ++d) {
            std::size_t off = static_cast<std::size_t>(d < 0 ? -d : d);
            if (d == 0 || (d < 0 && a < off)) continue;
            std::size_t b = d < 0 ? a - off : a + off;
            if (b + lines_per_entry > count) continue;
            if (own - frame_score(b) < confident_margin) return false;
        }
        return true;
    };
    if (at_end && events) {
        // At the end no more lines can settle it: entries after the damage
        // that do not stand clearly mean it cannot be told.
        std::size_t first_event = 0;
        while (first_event < count && fields[first_event] >= 0 && entry_of[first_event] >= 0 &&
               entries[static_cast<std::size_t>(entry_of[first_event])].lost == 0)
            ++first_event;
        for (const PathEntry& e : entries) {
            if (e.first <= first_event || !e.complete || e.lost || !e.strays.empty()) continue;
            if (!confident(e)) {
                give_up(trigger_end_ >= lines_per_entry ? trigger_end_ - lines_per_entry : 0);
                return true;
            }
        }
    }
    if (!at_end && events) {
        // The window closes once the last entries after the damage stand clearly.
        if (entries.size() < settle_entries) return false;
        for (std::size_t k = entries.size() - settle_entries; k < entries.size(); ++k) {
            const PathEntry& e = entries[k];
            if (e.first < trigger_end_ - std::min(trigger_end_, std::size_t{lines_per_entry}) || !confident(e))
                return false;
        }
    }
    // Each entry's fate: -1 stands, otherwise given up.
    // 0 kept, 1 stray, 2 broken, 3 lines in step that are no entry.
    std::vector<int> placement(count, 0);
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i] < 0) placement[i] = 1;
    for (const PathEntry& e : entries) {
        bool stands = true;
        if (e.lost) {
            stands = false;
        } else if (!e.complete) {
            stands = true;  // the end of the data: a partial entry, the reader's to judge
        } else if (!e.strays.empty()) {
            // Stray lines inside it: it stands when no other choice of a run of
            // as many lines as strays places it nearly as well.
            std::size_t m = e.strays.size();
            bool run = e.strays.back() - e.strays.front() + 1 == m;
            stands = run && clear_choice(e.first, e.lines.back() + 1, m, e.strays.front());
        } else if (events) {
            stands = confident(e);
        } else {
            // In step but with two lines that fit their fields badly: lines
            // that came in whole entries' worth, not an entry.
            int poor = 0;
            for (int f = 0; f < lines_per_entry; ++f)
                if (score(window_[e.first + static_cast<std::size_t>(f)], f) < poor_line) ++poor;
            stands = poor < 2;
        }
        if (!stands) {
            // Lines that are no entry at all (in step, or so poor that they
            // were never one) may hide the next entry's first line.
            int poor = 0;
            for (std::size_t k = 0; k < e.lines.size(); ++k)
                if (score(window_[e.lines[k]], fields[e.lines[k]]) < poor_line) ++poor;
            // (An entry that lost one line is a true entry; one that lost more
            // is most often stray lines that happened to fit some fields.)
            int given_up = e.lost ? (poor >= 2 || e.lost >= 2 ? 3 : 2) : e.strays.empty() ? 3 : 2;
            for (std::size_t i : e.lines) placement[i] = given_up;
            for (std::size_t i : e.strays) placement[i] = given_up;
        }
    }
    // An entry beside lines given up stands only when no other choice of
    // those lines and its own would stand nearly as well: a stray line can
    // look just like an entry's first or last line.
    for (bool changed = true; changed;) {
        changed = false;
        for (const PathEntry& e : entries) {
            if (e.lines.empty() || placement[e.lines.front()] != 0 || !e.complete || !e.strays.empty()) continue;
            std::size_t a = e.first, z = e.lines.back() + 1, before = 0, after = 0;
            // Stray lines, and lines given up though in step, may hide an
            // entry's first or last line.
            auto pool = [&](std::size_t i) { return placement[i] == 1 || placement[i] == 3; };
            constexpr std::size_t reach = std::size_t{2} * lines_per_entry;
            while (before < reach && before < a && pool(a - before - 1)) ++before;
            while (after < reach && z + after < count && pool(z + after)) ++after;
            // Would a line just before do as its first line, or one just
            // after as its last?
            auto as_good = [&](std::size_t other, std::size_t own, int field) {
                return !same_line(window_[other], window_[own]) &&
                       score(window_[other], field) > score(window_[own], field) - confident_margin;
            };
            bool clear =
                (before == 0 || !as_good(a - 1, a, 0)) && (after == 0 || !as_good(z, z - 1, lines_per_entry - 1));
            if (clear) continue;
            for (std::size_t i : e.lines) placement[i] = 2;
            changed = true;
        }
    }
    std::vector<int> lost_of(count, 0), broken_first(count, 0);
    for (const PathEntry& e : entries) {
        if (e.lines.empty() || placement[e.lines.front()] < 2) continue;
        lost_of[e.first] = e.lost;
        broken_first[e.first] = 1;
    }
    place_window(placement, fields, lost_of, broken_first, count);
    return true;
}

// Gives out the window's lines: each run of lines not kept as one region,
// told before its lines.
void Realigner::place_window(const std::vector<int>& placement, const std::vector<int>& fields,
                             const std::vector<int>& lost, const std::vector<int>& broken_first, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
        if (placement[i] == 0) {
            emit(window_[i], Placement::kept, static_cast<Field>(fields[i]));
            ++i;
            continue;
        }
        Region region;
        region.first_line = window_[i].number;
        region.start = window_[i].start;
        std::size_t j = i;
        for (; j < count && placement[j] != 0; ++j) {
            if (placement[j] == 1) ++region.strays;
            region.lost += static_cast<std::uint64_t>(lost[j]);
            region.broken_entries += static_cast<std::uint64_t>(broken_first[j]);
        }
        region.last_line = window_[j - 1].number;
        region.end = window_[j - 1].next();
        ++regions_;
        sink_.region(region);
        for (; i < j; ++i)
            sink_.line(window_[i], placement[i] == 1 ? Placement::stray : Placement::broken, Field::name);
    }
    window_.clear();
    choices_.clear();
    in_window_ = false;
    field_ = 0;
    entry_score_ = 0;
    entry_suspect_ = false;
}

// From the window's line `from` on nothing can be placed: what came before
// stands as it was read.
void Realigner::give_up(std::size_t from) {
    gave_up_ = true;
    for (std::size_t i = 0; i < from; ++i) emit(window_[i], Placement::kept, static_cast<Field>(i % lines_per_entry));
    Region region;
    region.first_line = window_[from].number;
    region.start = window_[from].start;
    region.last_line = window_.back().number;
    region.end = window_.back().next();
    region.cannot_tell = true;
    ++regions_;
    sink_.region(region);
    for (std::size_t i = from; i < window_.size(); ++i) sink_.line(window_[i], Placement::unplaced, Field::name);
    window_.clear();
    choices_.clear();
    in_window_ = false;
}

void Realigner::finish() {
    if (gave_up_) return;
    if (in_window_) {
        try_close_window(true);
        return;
    }
    int f = 0;
    while (!held_.empty()) {
        emit(held_.front(), Placement::kept, static_cast<Field>(f));
        held_.pop();
        f = (f + 1) % lines_per_entry;
    }
    held_entries_ = 0;
}

}  // namespace admin
