#include "list/needle_starts.h"

#if KELVORA_SSE2

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "list/list_format.h"

namespace {

// A folded needle's first two bytes: with the case bit set, a letter
// matches both its cases and no other byte; any other byte must match
// itself; 0xff with its mask matches any byte.
struct Pattern {
    char first, first_mask, second, second_mask;
};

// An owner line that is the account: the account's last two bytes (for an
// account of one byte, any byte and that one) and a CR or LF.
struct OwnerPattern {
    char first, first_mask, second;
};

// A scan from p in rounds of sixty-four bytes, while a whole round lies
// before stop: it stops at the first round that holds a place, which it
// puts at found, or after the last whole round (found stays null). Adds to
// line_ends those of [p, where it stopped).
struct Scan {
    const char* p;
    const char* found = nullptr;
    std::uint64_t line_ends = 0;
};

// The places among sixteen bytes but zero bytes, which the minimum low finds
// for a whole round; ends counts the line ends of the sixteen bytes after
// the first, which the load of those gives for free.
inline __m128i places_16(const Pattern& pattern, const char* p, __m128i& ends, __m128i& low) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i next_ends = _mm_cmpeq_epi8(next, _mm_set1_epi8('\n'));
    const __m128i pair = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(pattern.first_mask)), _mm_set1_epi8(pattern.first)),
        _mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(pattern.second_mask)), _mm_set1_epi8(pattern.second)));
    ends = _mm_sub_epi8(ends, next_ends);
    low = _mm_min_epu8(low, bytes);
    return _mm_or_si128(pair, _mm_andnot_si128(next_ends, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
}

inline __m128i places_16(const OwnerPattern& pattern, const char* p, __m128i& ends, __m128i& low) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i next_ends = _mm_cmpeq_epi8(next, _mm_set1_epi8('\n'));
    const __m128i line_end =
        _mm_or_si128(_mm_cmpeq_epi8(after, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(after, _mm_set1_epi8('\n')));
    const __m128i pair = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(pattern.first_mask)), _mm_set1_epi8(pattern.first)),
        _mm_cmpeq_epi8(next, _mm_set1_epi8(pattern.second)));
    ends = _mm_sub_epi8(ends, next_ends);
    low = _mm_min_epu8(low, bytes);
    return _mm_or_si128(_mm_and_si128(pair, line_end),
                        _mm_andnot_si128(next_ends, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
}

inline std::uint64_t sum_16(__m128i counters) {
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

template <class Places>
void scan_16(const Places& pattern, const char* stop, Scan& scan) {
    const __m128i zero = _mm_setzero_si128();
    const char* from = scan.p;
    const char* p = from;
    __m128i counters = zero;
    int rounds = 0;
    for (; stop - p >= 64; p += 64) {
        __m128i ends = zero, low = _mm_set1_epi8(-1);
        __m128i any =
            _mm_or_si128(_mm_or_si128(places_16(pattern, p, ends, low), places_16(pattern, p + 16, ends, low)),
                         _mm_or_si128(places_16(pattern, p + 32, ends, low), places_16(pattern, p + 48, ends, low)));
        if (_mm_movemask_epi8(_mm_or_si128(any, _mm_cmpeq_epi8(low, zero)))) {
            for (int i = 0; !scan.found; i += 16) {
                __m128i unused = zero;
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                __m128i here = _mm_or_si128(places_16(pattern, p + i, unused, unused), _mm_cmpeq_epi8(bytes, zero));
                if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(here)))
                    scan.found = p + i + __builtin_ctz(mask);
            }
            break;
        }
        // Byte-wide counters hold 63 rounds.
        counters = _mm_add_epi8(counters, ends);
        if (++rounds == 63) {
            scan.line_ends += sum_16(counters);
            counters = zero;
            rounds = 0;
        }
    }
    scan.line_ends += sum_16(counters);
    // Counted one byte on: [from + 1, p + 1) becomes [from, p).
    if (p != from) scan.line_ends += static_cast<std::uint64_t>(*from == '\n') - (*p == '\n');
    scan.p = p;
}

__attribute__((target("avx2"))) inline __m256i places_32(const Pattern& pattern, const char* p, __m256i& ends,
                                                         __m256i& low) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i next_ends = _mm256_cmpeq_epi8(next, _mm256_set1_epi8('\n'));
    const __m256i pair =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(pattern.first_mask)),
                                           _mm256_set1_epi8(pattern.first)),
                         _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(pattern.second_mask)),
                                           _mm256_set1_epi8(pattern.second)));
    ends = _mm256_sub_epi8(ends, next_ends);
    low = _mm256_min_epu8(low, bytes);
    return _mm256_or_si256(pair, _mm256_andnot_si256(next_ends, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r'))));
}

__attribute__((target("avx2"))) inline __m256i places_32(const OwnerPattern& pattern, const char* p, __m256i& ends,
                                                         __m256i& low) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i next_ends = _mm256_cmpeq_epi8(next, _mm256_set1_epi8('\n'));
    const __m256i line_end = _mm256_or_si256(_mm256_cmpeq_epi8(after, _mm256_set1_epi8('\r')),
                                             _mm256_cmpeq_epi8(after, _mm256_set1_epi8('\n')));
    const __m256i pair =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(pattern.first_mask)),
                                           _mm256_set1_epi8(pattern.first)),
                         _mm256_cmpeq_epi8(next, _mm256_set1_epi8(pattern.second)));
    ends = _mm256_sub_epi8(ends, next_ends);
    low = _mm256_min_epu8(low, bytes);
    return _mm256_or_si256(_mm256_and_si256(pair, line_end),
                           _mm256_andnot_si256(next_ends, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r'))));
}

__attribute__((target("avx2"))) inline std::uint64_t sum_32(__m256i counters) {
    const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si32(halves)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
}

template <class Places>
__attribute__((target("avx2"))) void scan_32(const Places& pattern, const char* stop, Scan& scan) {
    const __m256i zero = _mm256_setzero_si256();
    const char* from = scan.p;
    const char* p = from;
    __m256i counters = zero;
    int rounds = 0;
    for (; stop - p >= 64; p += 64) {
        __m256i ends = zero, low = _mm256_set1_epi8(-1);
        __m256i any = _mm256_or_si256(places_32(pattern, p, ends, low), places_32(pattern, p + 32, ends, low));
        if (_mm256_movemask_epi8(_mm256_or_si256(any, _mm256_cmpeq_epi8(low, zero)))) {
            for (int i = 0; !scan.found; i += 32) {
                __m256i unused = zero;
                __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
                __m256i here =
                    _mm256_or_si256(places_32(pattern, p + i, unused, unused), _mm256_cmpeq_epi8(bytes, zero));
                if (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(here)))
                    scan.found = p + i + __builtin_ctz(mask);
            }
            break;
        }
        // Byte-wide counters hold 127 rounds; 63 keeps the two scans alike.
        counters = _mm256_add_epi8(counters, ends);
        if (++rounds == 63) {
            scan.line_ends += sum_32(counters);
            counters = zero;
            rounds = 0;
        }
    }
    scan.line_ends += sum_32(counters);
    if (p != from) scan.line_ends += static_cast<std::uint64_t>(*from == '\n') - (*p == '\n');
    scan.p = p;
}

char case_mask(char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); }

// A walk makes one for every entry it gives: a plain loop, not a search per byte.
bool holds_line_end_or_zero(std::string_view text) {
    for (char c : text)
        if (c == '\n' || c == '\r' || c == '\0') return true;
    return false;
}

}  // namespace

NeedleStarts::NeedleStarts(std::string_view needle) {
    usable_ = !needle.empty() && needle != " " && !holds_line_end_or_zero(needle);
    if (!usable_) return;
    // With the case bit set, a letter matches both its cases and no other
    // byte; any other byte must match itself.
    first_ = needle[0];
    first_mask_ = case_mask(first_);
    if (needle.size() == 1 || needle[1] == ' ') {
        second_ = second_mask_ = static_cast<char>(0xff);  // any byte
    } else {
        second_ = needle[1];
        second_mask_ = case_mask(second_);
    }
    wide_ = has_avx2();
}

NeedleStarts NeedleStarts::owner_line(std::string_view account) {
    NeedleStarts starts;
    starts.owner_ = true;
    starts.usable_ = !account.empty() && !holds_line_end_or_zero(account);
    if (!starts.usable_) return starts;
    if (account.size() == 1) {
        starts.first_ = starts.first_mask_ = static_cast<char>(0xff);  // any byte
    } else {
        starts.first_ = account[account.size() - 2];
    }
    starts.second_ = account.back();
    starts.wide_ = has_avx2();
    return starts;
}

bool NeedleStarts::has_avx2() {
    // Every processor with AVX2 has POPCNT too; asked all the same.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return avx2;
}

bool NeedleStarts::is_place(const char* p) const {
    if (*p == '\0') return true;
    if (*p == '\r') return p[1] != '\n';
    if (static_cast<char>(*p | first_mask_) != first_) return false;
    if (!owner_) return static_cast<char>(p[1] | second_mask_) == second_;
    return p[1] == second_ && (p[2] == '\r' || p[2] == '\n');
}

const char* NeedleStarts::first_entry_sse2(const char* entry, const char* stop) const {
    Scan scan{entry};
    if (owner_)
        scan_16(OwnerPattern{first_, first_mask_, second_}, stop, scan);
    else
        scan_16(Pattern{first_, first_mask_, second_, second_mask_}, stop, scan);
    return entry_holding(entry, scan.p, stop, scan.found, scan.line_ends);
}

const char* NeedleStarts::first_entry_avx2(const char* entry, const char* stop) const {
    Scan scan{entry};
    if (owner_)
        scan_32(OwnerPattern{first_, first_mask_, second_}, stop, scan);
    else
        scan_32(Pattern{first_, first_mask_, second_, second_mask_}, stop, scan);
    return scan.found ? entry_holding_avx2(entry, scan.p, scan.found, scan.line_ends)
                      : entry_holding(entry, scan.p, stop, scan.found, scan.line_ends);
}

namespace {

__attribute__((target("avx2"))) std::uint32_t line_end_mask_32(const char* p) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8('\n'))));
}

__attribute__((target("avx2"))) std::uint64_t line_end_mask_64(const char* p) {
    return static_cast<std::uint64_t>(line_end_mask_32(p + 32)) << 32 | line_end_mask_32(p);
}

}  // namespace

// entry_holding for a place found in the round at p, with a mask of the
// round's line ends and a count of its bits; the walk back goes a round
// at a time. The rounds lie at whole multiples of 64 from entry, so each
// one back is whole and none lies before entry.
__attribute__((target("avx2,popcnt"))) const char* NeedleStarts::entry_holding_avx2(
    const char* entry, const char* p, const char* found, unsigned long long line_ends) const {
    std::uint64_t mask = line_end_mask_64(p) & ((std::uint64_t{1} << (found - p)) - 1);
    line_ends += static_cast<unsigned long long>(__builtin_popcountll(mask));
    unsigned long long whole = line_ends / lines_per_entry;
    if (whole == 0) return entry;
    // It starts after the line end that has `after` more of them behind it
    // before found.
    unsigned long long after = line_ends - whole * lines_per_entry;
    for (const char* base = p;; base -= 64, mask = line_end_mask_64(base)) {
        auto count = static_cast<unsigned long long>(__builtin_popcountll(mask));
        if (after < count) {
            for (; after > 0; --after) mask &= ~(std::uint64_t{1} << (63 - __builtin_clzll(mask)));
            return base + (63 - __builtin_clzll(mask)) + 1;
        }
        after -= count;
    }
}

// What a scan left: the place it found in the round at p, or the bytes from
// p to stop, a byte at a time. Then, from the line ends before the place,
// the entry that holds it.
const char* NeedleStarts::entry_holding(const char* entry, const char* p, const char* stop, const char* found,
                                        unsigned long long line_ends) const {
    if (found) {
        line_ends += count_line_ends(p, static_cast<std::size_t>(found - p));
    } else {
        for (; p < stop && !is_place(p); ++p) line_ends += *p == '\n';
        found = p;
    }
    unsigned long long whole = line_ends / lines_per_entry;
    if (whole == 0) return entry;
    // It starts after the last line end of the whole entries before found:
    // a walk back over the line ends, sixteen bytes at a time.
    unsigned long long after = line_ends - whole * lines_per_entry;
    const char* at = found;
    for (;;) {
        const char* base = at - entry >= 16 ? at - 16 : entry;
        unsigned mask = 0;
        if (at - base == 16) {
            mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base)), _mm_set1_epi8('\n'))));
        } else {
            for (const char* p = base; p < at; ++p) mask |= (*p == '\n' ? 1u : 0u) << (p - base);
        }
        for (; mask; mask &= ~(1u << (31 - __builtin_clz(mask))))
            if (after-- == 0) return base + (31 - __builtin_clz(mask)) + 1;
        at = base;
    }
}

#endif
