// CP437 to UTF-8 and back.
#include <gtest/gtest.h>

#include <string>

#include "list/cp437.h"

namespace {

TEST(Cp437, TheHighHalfIsTheCp437Table) {
    std::string bytes;
    // The counter is an int because a char could not reach 0x100. The bytes run upwards, so the
    // expected text is the table in byte order, ending with 0xFF as U+00A0.
    for (int b = 0x80; b < 0x100; ++b) bytes.push_back(static_cast<char>(b));
    EXPECT_EQ(cp437::to_utf8(bytes),
              "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
              "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0");
}

TEST(Cp437, BothWays) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"Caf\x82", "Café"}, {"\xC9\xCD\xBB\xBA\xC8\xBC", "╔═╗║╚╝"},
        {"\xE1", "ß"},       {"\x9E\xFF", "₧\u00A0"},
        {" ~!", " ~!"},      {"", ""},
    };
    // Each pair is checked in both directions: byte 0x82 becomes é, and é becomes 0x82 again.
    // Empty text converts successfully to empty.
    for (const Case& c : cases) {
        EXPECT_EQ(cp437::to_utf8(c.bytes), c.text) << c.text;
        std::string back, why;
        EXPECT_TRUE(cp437::from_utf8(c.text, back, why)) << c.text << ": " << why;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
}

TEST(Cp437, EveryPrintableByteComesBack) {
    // Starts at 0x20 and skips 0x7F because to_utf8 turns control bytes into pictures, which
    // from_utf8 refuses.
    for (int b = 0x20; b < 0x100; ++b) {
        if (b == 0x7F) continue;
        std::string byte(1, static_cast<char>(b)), back, why;
        ASSERT_TRUE(cp437::from_utf8(cp437::to_utf8(byte), back, why)) << b << ": " << why;
        EXPECT_EQ(back, byte) << b;
    }
}

TEST(Cp437, ControlBytesBecomeTheirPictures) {
    // The length of 8 is given because the text starts with a NUL, where a plain C string would
    // end. Bytes below 0x20 map to U+2400 plus the byte, so 0x1B gives U+241B; 0x7F has its own
    // picture, U+2421.
    EXPECT_EQ(cp437::to_utf8(std::string("\0\x01\x1b[1m\x1f\x7f", 8)), "␀␁␛[1m␟␡");
}

// These conversions go one way. β is stored as 0xE1, but to_utf8 shows that byte as ß, so the text
// read back differs from the text given.
TEST(Cp437, TheGreekTwinsOfAGlyphShareItsByte) {
    struct Case {
        const char* text;
        const char* byte;
    } cases[] = {{"β", "\xE1"}, {"μ", "\xE6"}, {"Ω", "\xEA"}, {"∑", "\xE4"}, {"∈", "\xEE"}, {"∅", "\xED"}};
    for (const Case& c : cases) {
        std::string back, why;
        EXPECT_TRUE(cp437::from_utf8(c.text, back, why)) << c.text;
        EXPECT_EQ(back, c.byte) << c.text;
    }
}

TEST(Cp437, RefusesWhatItCannotStore) {
    struct Case {
        std::string text, why;
    } cases[] = {
        {"a\x1b[1m", "a control character (U+001B)"},
        {"tab\there", "a control character (U+0009)"},
        {"\x7f", "a control character (U+007F)"},
        {"\xc2\x85", "a control character (U+0085)"},
        {"☺", "U+263A is not in CP437"},
        {"␛", "U+241B is not in CP437"},
        {"€", "U+20AC is not in CP437"},
        {"😀", "U+1F600 is not in CP437"},
        {"ab\x80", "invalid UTF-8 at byte 3"},
        {"\xc0\xaf", "invalid UTF-8 at byte 1"},          // overlong
        {"\xe0\x80\xaf", "invalid UTF-8 at byte 1"},      // overlong
        {"x\xed\xa0\x80", "invalid UTF-8 at byte 2"},     // a surrogate
        {"\xe2\x94", "invalid UTF-8 at byte 1"},          // cut short
        {"\xf4\x90\x80\x80", "invalid UTF-8 at byte 1"},  // beyond U+10FFFF
        {"\xff", "invalid UTF-8 at byte 1"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        EXPECT_FALSE(cp437::from_utf8(c.text, out, why)) << c.text;
        // The position counts bytes from 1 and names the start of the bad sequence: in
        // "x\xed\xa0\x80" that is 2, where 0xED stands. U+0085 is well-formed UTF-8, so it is
        // refused as a control character instead.
        EXPECT_EQ(why, c.why) << c.text;
    }
}

TEST(Cp437, OneCharacterAtATimeAsTheWholeTextGoes) {
    for (int b = 0; b < 0x100; ++b) {
        unsigned char byte = static_cast<unsigned char>(b);
        std::string whole = cp437::to_utf8(std::string(1, static_cast<char>(byte)));
        EXPECT_EQ(cp437::utf8_of(byte), whole) << b;
        char32_t c = 0;
        ASSERT_EQ(cp437::decode_utf8(whole, c), whole.size()) << b;
        // The length told from the first byte alone must agree with the number of bytes
        // decode_utf8 consumed.
        EXPECT_EQ(cp437::utf8_length(static_cast<unsigned char>(whole[0])), whole.size()) << b;
        unsigned char back = 0;
        // Below 0x80 the control bytes decode to pictures, which byte_of does not map back; U+2401
        // is among the refusals below.
        if (b >= 0x80) {
            EXPECT_TRUE(cp437::byte_of(c, back)) << b;
            EXPECT_EQ(back, byte) << b;
        }
    }
    unsigned char none = 0;
    for (char32_t lacking : {U'\u0085', U'\u20AC', U'\u263A', U'\u2401', U'\U0001F600', U'\u00C0'})
        EXPECT_FALSE(cp437::byte_of(lacking, none)) << static_cast<unsigned>(lacking);
    // None of these can begin a sequence: 0x80 and 0xBF are continuation bytes, 0xC0 and 0xC1
    // would start overlong forms, and 0xF5 and up lie beyond U+10FFFF.
    for (unsigned char never : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) EXPECT_EQ(cp437::utf8_length(never), 0u) << never;
}

TEST(Cp437, ForATerminalAsciiAndControlBytesStayAsTheyAre) {
    static const char bytes[] = "\x1b[1mCaf\x82\r\n\0\t\x7f\xc9\xcd\xbb";
    static const char shown[] = "kept:\x1b[1mCafé\r\n\0\t\x7f╔═╗";
    std::string out = "kept:";
    // Arrays and sizeof keep the NUL in the middle, and the minus 1 drops the terminator. The
    // result is appended after "kept:". Escape sequences pass unchanged, where to_utf8 would turn
    // ESC into a picture.
    cp437::to_utf8_keeping_ascii(std::string(bytes, sizeof bytes - 1), out);
    EXPECT_EQ(out, std::string(shown, sizeof shown - 1));
}

}  // namespace
