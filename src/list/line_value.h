// How a value reads back from its stored line: the reader's innermost step,
// inline so that the entry layout writes values straight from the lines.
#ifndef KELVORA_LIST_LINE_VALUE_H
#define KELVORA_LIST_LINE_VALUE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// SSE2 unless KELVORA_NO_SIMD asks for the scalar path; both are tested.
#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
#define KELVORA_SSE2 1
#include <emmintrin.h>
#endif

/// A value as read back from one stored line (without its LF): CR bytes
/// dropped, cut to limit, one space for the line end, ended by a zero byte.
/// Written at out, which has room for limit + 16 bytes; gives the end. With
/// SSE2 it loads sixteen bytes at a time, so line must lie in a buffer with
/// 16 readable bytes behind it, as the reader's block has.
inline char* put_line_value(const char* line, std::size_t length, std::size_t limit, char* out) {
    std::size_t data = length;
    if (data > 0 && line[data - 1] == '\r') --data;
    std::size_t kept = data < limit ? data : limit;
    std::size_t plain = 0;
#if KELVORA_SSE2
    // Sixteen bytes at a time, loads and stores included: a line lies in a
    // read block with room behind it, and out has room behind the value.
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    while (plain < kept) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + plain));
        unsigned stray = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, zero))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + plain), bytes);
        if (stray) {
            plain += static_cast<std::size_t>(__builtin_ctz(stray));
            break;
        }
        plain += 16;
    }
    if (plain > kept) plain = kept;
#else
    while (plain < kept && line[plain] != '\r' && line[plain] != '\0') ++plain;
    std::memcpy(out, line, plain);
#endif
    if (plain == kept) {
        out[plain] = ' ';
        return out + plain + 1;
    }
    if (line[plain] == '\0') return out + plain;
    std::size_t held = plain;
    for (std::size_t i = plain; i < length && held < limit; ++i) {
        if (line[i] == '\r') continue;
        if (line[i] == '\0') return out + held;
        out[held++] = line[i];
    }
    out[held] = ' ';
    return out + held + 1;
}

/// The line ends in data. SSE2 counts sixteen bytes at a time in byte-wide
/// counters, summed by a SAD every 255 rounds before they can overflow; the
/// scalar path marks the line ends of eight bytes and adds the marks by one
/// multiplication. Neither needs POPCNT, which baseline x86-64 lacks (a
/// popcount there is a call into libgcc per word).
inline std::uint64_t count_line_ends(const char* data, std::size_t size) {
    std::uint64_t count = 0;
    std::size_t i = 0;
#if KELVORA_SSE2
    const __m128i line_feeds = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (size - i >= 16) {
        __m128i counters = zero;
        std::size_t rounds = (size - i) / 16;
        if (rounds > 255) rounds = 255;
        for (std::size_t round = 0; round < rounds; ++round, i += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, line_feeds));
        }
        __m128i sums = _mm_sad_epu8(counters, zero);
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u, lfs = ones * '\n';
    for (; size - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= lfs;
        // A zero byte of word is a line end; this sets the high bit of exactly those bytes.
        std::uint64_t zeros = ~(((word & ~highs) + ~highs) | word | ~highs);
        count += ((zeros >> 7) * ones) >> 56;
    }
#endif
    for (; i < size; ++i) count += data[i] == '\n';
    return count;
}

#endif
