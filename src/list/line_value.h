// How a value reads back from its stored line: the reader's innermost step,
// inline so that the entry layout writes values straight from the lines.
#ifndef KELVORA_LIST_LINE_VALUE_H
#define KELVORA_LIST_LINE_VALUE_H

#include <cstddef>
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

#endif
