// What the field and line editors make of the keys. Run in a child process
// with a file as its standard input, so that every byte is there to be read
// at once.
#include "door/get_input.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "door/console.h"
#include "support/console_child.h"

namespace {

TEST(TextInput, FieldsAndTheLineKeepOnlyWhatIsEchoed) {
    // The two editors part ways when full. getinput(5) returns at the fifth character, so abcde,
    // DEL, DEL, xyz gives abcde. input_line(5) waits for Enter, dropping what is over the limit
    // but still erasing, so the same keys give abcxy.
    struct Case {
        const char* what;
        // Some literals are split after \x7f because a hex escape takes in all hex digits that
        // follow it, such as the c of the next key.
        std::string input;
        std::string field_echo, field;  // getinput(5), without its ruler
        std::string line_echo, line;    // input_line(5)
    } cases[] = {
        {"Enter as CR", "ab\rz", "ab\r\n", "ab", "ab\r\n", "ab"},
        {"Enter as LF", "ab\nz", "ab\r\n", "ab", "ab\r\n", "ab"},
        {"Enter as CR LF", "ab\r\nz", "ab\r\n", "ab", "ab\r\n", "ab"},
        {"Enter as CR NUL", std::string("ab\r\0z", 5), "ab\r\n", "ab", "ab\r\n", "ab"},
        {"Backspace and DEL erase",
         "\x7f\bab\x7f"
         "c\bd\r",
         "ab\b \bc\b \bd\r\n", "ad", "ab\b \bc\b \bd\r\n", "ad"},
        {"control bytes are dropped", std::string("\t\0\x03\x04\x1a\x1b\x1c", 7) + "a\x01z\r", "az\r\n", "az", "az\r\n",
         "az"},
        {"sequences are dropped", "\x1b[Da\x1bOP\x1b[1;5Db\r", "ab\r\n", "ab", "ab\r\n", "ab"},
        {"CP437 kept", "\xb0\xdb\x80\r", "\xb0\xdb\x80\r\n", "\xb0\xdb\x80", "\xb0\xdb\x80\r\n", "\xb0\xdb\x80"},
        {"full", "abcdefg\rz", "abcde\r\n", "abcde", "abcde\r\n", "abcde"},
        {"erase when full", "abcde\x7f\x7fxyz\r", "abcde\r\n", "abcde", "abcde\b \b\b \bxy\r\n", "abcxy"},
    };
    for (const Case& test : cases) {
        // Each editor gets a child of its own, so that both read the same input from its first
        // byte.
        std::string field = in_child(test.input, [] {
            std::string text = getinput(5);
            console::print("[" + text + "]");
        });
        // The ruler has one dash for each of the five characters. A full field ends its line by
        // itself, so its echo closes with CR LF even without an Enter.
        EXPECT_EQ(field, "\r\n[-----]\r\n " + test.field_echo + "[" + test.field + "]") << test.what;
        std::string line = in_child(test.input, [] {
            std::string text = input_line(5);
            console::print("[" + text + "]");
        });
        EXPECT_EQ(line, test.line_echo + "[" + test.line + "]") << test.what;
    }
}

// The bytes of a text in hex, so that a field's CP437 shows as it is kept.
std::string hex(const std::string& text) {
    std::string out;
    // unsigned char, since a negative char would be widened and 82 printed as ffffff82, more than
    // pair has room for.
    for (unsigned char c : text) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", c);
        out += pair;
    }
    return out;
}

// A UTF-8 caller: limits count characters, erase takes a whole one, and the
// field keeps CP437.
TEST(TextInput, AUtf8CallersFieldsKeepCp437AndCountCharacters) {
    const std::string e_acute = "\xc3\xa9";
    std::string ten;
    // Twenty bytes for ten characters: a limit of five that counted bytes would stop in the middle
    // of the third.
    for (int i = 0; i < 10; ++i) ten += e_acute;
    // An erase goes back one column on the screen, though the box character it takes is three
    // bytes of input and one byte in the field.
    struct Case {
        const char* what;
        std::string input;
        std::string field_echo, field;
        std::string line_echo, line;
    } cases[] = {
        {"ten characters into five", ten + "\r", "ééééé\r\n", "82 82 82 82 82 ", "ééééé\r\n", "82 82 82 82 82 "},
        {"erase takes the whole character",
         "é═\x7f"
         "a\r",
         "é═\b \ba\r\n", "82 61 ", "é═\b \ba\r\n", "82 61 "},
        {"one CP437 lacks is neither echoed nor kept", "a€b😀\r", "ab\r\n", "61 62 ", "ab\r\n", "61 62 "},
        {"bytes that are not UTF-8 are dropped",
         "a\xff"
         "b\x80\xc3\r",
         "ab\r\n", "61 62 ", "ab\r\n", "61 62 "},
        {"box drawing and a no-break space", "╔\xc2\xa0█\r", "╔\xc2\xa0█\r\n", "c9 ff db ", "╔\xc2\xa0█\r\n",
         "c9 ff db "},
    };
    for (const Case& test : cases) {
        std::string field = in_child(test.input, [] {
            // Set before getinput, as the charset governs both how keys are read and how they are
            // echoed. The second child needs the call again, being a process of its own.
            console::set_charset(console::Charset::utf8);
            std::string text = getinput(5);
            console::print("[" + hex(text) + "]");
        });
        EXPECT_EQ(field, "\r\n[-----]\r\n " + test.field_echo + "[" + test.field + "]") << test.what;
        std::string line = in_child(test.input, [] {
            console::set_charset(console::Charset::utf8);
            std::string text = input_line(5);
            console::print("[" + hex(text) + "]");
        });
        EXPECT_EQ(line, test.line_echo + "[" + test.line + "]") << test.what;
    }
}

}  // namespace
