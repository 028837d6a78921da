// CP437 to UTF-8 and back.
#include <gtest/gtest.h>

#include <string>

#include "list/cp437.h"

namespace {

TEST(Cp437, TheHighHalfIsTheCp437Table) {
    std::string bytes;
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
    for (const Case& c : cases) {
        EXPECT_EQ(cp437::to_utf8(c.bytes), c.text) << c.text;
        std::string back, why;
        EXPECT_TRUE(cp437::from_utf8(c.text, back, why)) << c.text << ": " << why;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
}

TEST(Cp437, EveryPrintableByteComesBack) {
    for (int b = 0x20; b < 0x100; ++b) {
        if (b == 0x7F) continue;
        std::string byte(1, static_cast<char>(b)), back, why;
        ASSERT_TRUE(cp437::from_utf8(cp437::to_utf8(byte), back, why)) << b << ": " << why;
        EXPECT_EQ(back, byte) << b;
    }
}

TEST(Cp437, ControlBytesBecomeTheirPictures) {
    EXPECT_EQ(cp437::to_utf8(std::string("\0\x01\x1b[1m\x1f\x7f", 8)), "␀␁␛[1m␟␡");
}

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
        EXPECT_EQ(why, c.why) << c.text;
    }
}

}  // namespace
