/*
 * Converts text between CP437 bytes and UTF-8. high_half is the one source for bytes from 0x80:
 * character_of reads it for the table of ready-made UTF-8 forms, and reverse_table turns it
 * around, with the aliases added, for byte_of. On the way out, runs of plain bytes are copied
 * whole and the rest is looked up. On the way in, from_utf8 copies runs of printable ASCII and
 * sends other characters through decode_at and then byte_of. Both tables are built on first use
 * and do not change afterwards.
 */
#include "list/cp437.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace cp437 {
namespace {

// The characters of bytes 0x80 to 0xFF.
constexpr char32_t high_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Characters that the CP437 glyph stands for as well (the German sharp s is
// also the Greek beta, the micro sign also mu, ...): accepted on the way in.
constexpr std::pair<char32_t, unsigned char> aliases[] = {
    {0x03B2, 0xE1}, {0x03BC, 0xE6}, {0x2126, 0xEA}, {0x2211, 0xE4}, {0x2205, 0xED}, {0x03D5, 0xED}, {0x2208, 0xEE},
};

// The control pictures lie in byte order from U+2400, so 0x0A gives U+240A. 0x7F is outside that
// row and has its picture at U+2421.
char32_t character_of(unsigned char byte) {
    if (byte < 0x20) return 0x2400 + byte;
    if (byte == 0x7F) return 0x2421;
    if (byte < 0x80) return byte;
    return high_half[byte - 0x80];
}

// Three bytes are enough, since character_of gives nothing above U+FFFF. No zero byte ends them,
// so length must go along.
struct Utf8 {
    unsigned char length = 0;
    char bytes[3] = {};
};

// Holds for characters up to U+FFFF only. U+00C7 becomes C3 87 (0xC7 >> 6 is 3, its low six bits
// are 7), and U+2591 becomes E2 96 91.
constexpr Utf8 encode(char32_t c) {
    Utf8 u;
    if (c < 0x80) {
        u.length = 1;
        u.bytes[0] = static_cast<char>(c);
    } else if (c < 0x800) {
        u.length = 2;
        u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        u.length = 3;
        u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return u;
}

const std::array<Utf8, 256>& utf8_table() {
    static const std::array<Utf8, 256> table = [] {
        std::array<Utf8, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = encode(character_of(static_cast<unsigned char>(b)));
        return t;
    }();
    return table;
}

// Every character above U+007F that has a byte, sorted for a binary search.
const std::vector<std::pair<char32_t, unsigned char>>& reverse_table() {
    static const std::vector<std::pair<char32_t, unsigned char>> table = [] {
        std::vector<std::pair<char32_t, unsigned char>> t;
        for (int b = 0x80; b < 0x100; ++b) t.emplace_back(high_half[b - 0x80], static_cast<unsigned char>(b));
        for (const auto& alias : aliases) t.push_back(alias);
        // Pairs sort by character first, the order that lower_bound in byte_of relies on.
        std::sort(t.begin(), t.end());
        return t;
    }();
    return table;
}

std::string code_point_name(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

// 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only start overlong forms, and leads
// from 0xF5 would pass U+10FFFF, so these give 0. The bytes that follow are left to decode_at.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

namespace {

// Decodes one character at text[at]; gives its length, or 0 when the bytes
// there are not UTF-8 (overlong forms and surrogates included).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& c) {
    // Both tables are indexed by length: the smallest character that needs that many bytes, and
    // the bits of the lead that belong to the character.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = utf8_length(lead);
    // A character cut short by the end of text fails here, before a byte past the end is read.
    if (length == 0 || text.size() - at < length) return 0;
    c = lead & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3F);
    }
    // E0 80 80 has the right shape but decodes to 0, below least[3] = 0x800, so it is refused as
    // overlong. c has been written by then; it means something only when the length is not 0.
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::size_t decode_utf8(std::string_view text, char32_t& c) { return text.empty() ? 0 : decode_at(text, 0, c); }

// The view points into the static table, so it stays valid after the call.
std::string_view utf8_of(unsigned char byte) {
    const Utf8& u = utf8_table()[byte];
    return {u.bytes, u.length};
}

bool byte_of(char32_t c, unsigned char& byte) {
    const auto& table = reverse_table();
    // 0 is the lowest byte value, so the search lands on the first entry for c if there is one.
    // ASCII has no entries and gives false.
    auto found = std::lower_bound(table.begin(), table.end(), std::make_pair(c, static_cast<unsigned char>(0)));
    if (found == table.end() || found->first != c) return false;
    byte = found->second;
    return true;
}

void to_utf8_keeping_ascii(std::string_view bytes, std::string& out) {
    const auto& table = utf8_table();
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t plain = i;
        while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) < 0x80) ++plain;
        out.append(bytes.data() + i, plain - i);
        if (plain == bytes.size()) break;
        const Utf8& u = table[static_cast<unsigned char>(bytes[plain])];
        out.append(u.bytes, u.length);
        i = plain + 1;
    }
}

void to_utf8(std::string_view bytes, std::string& out) {
    const auto& table = utf8_table();
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // One unsigned comparison covers both ends: 0x1F wraps to a huge number and fails, 0x7E
        // gives 0x5E and passes, 0x7F gives 0x5F and fails.
        if (byte - 0x20u < 0x5Fu) {
            // A run of printable ASCII goes over as it is.
            std::size_t plain = i + 1;
            while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) - 0x20u < 0x5Fu) ++plain;
            out.append(bytes.data() + i, plain - i);
            i = plain;
            continue;
        }
        const Utf8& u = table[byte];
        out.append(u.bytes, u.length);
        ++i;
    }
}

std::string to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    to_utf8(bytes, out);
    return out;
}

// out grows as the text is read, so after a failure it still holds what was converted before the
// bad character.
bool from_utf8(std::string_view text, std::string& out, std::string& why) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII, most of any text, in one run.
        std::size_t run = i;
#if defined(__SSE2__)
        while (text.size() - run >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + run));
            // Below 0x20 (bytes from 0x80 are negative) or 0x7F.
            __m128i other =
                _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
            // One bit per byte, the lowest for the first, so the trailing zeros count the
            // printable bytes in front: a lone tab at index 5 gives mask 0x20 and moves run on by
            // 5.
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(other));
            if (mask) {
                run += static_cast<std::size_t>(__builtin_ctz(mask));
                break;
            }
            run += 16;
        }
#endif
        while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        char32_t c = 0;
        std::size_t length = decode_at(text, i, c);
        if (length == 0) {
            why = "invalid UTF-8 at byte " + std::to_string(i + 1);
            return false;
        }
        i += length;
        // Tested before the lookup, so that the C1 controls are reported as control characters and
        // not as missing from CP437.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            why = "a control character (" + code_point_name(c) + ")";
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        unsigned char byte = 0;
        if (!byte_of(c, byte)) {
            why = code_point_name(c) + " is not in CP437";
            return false;
        }
        out.push_back(static_cast<char>(byte));
    }
    return true;
}

}  // namespace cp437
