// How the console turns input bytes into keys and line ends into CR LF. Run
// in a child process with a file as its standard input, so that every byte
// is there to be read at once.
#include "door/console.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "door/get_input.h"
#include "support/console_child.h"

namespace {

// Every key to the end of input, one per line: the byte in hex, and "seq"
// for a whole escape sequence.
std::string all_keys(const std::string& input) {
    // The loop has no exit of its own: read_key ends the child at the end of input, and what was
    // printed up to there is the result.
    return in_child(input, [] {
        for (;;) {
            console::Key key = console::read_key();
            console::printf("%02x%s,", key.byte, key.sequence ? " seq" : "");
        }
    });
}

// One LF or NUL straight after a CR is dropped, and no more than one. In CR LF LF CR NUL NUL the
// first LF and the first NUL go with their CR, and the second of each is a key: 0d, 0a, 0d, 00.
// Inputs with a NUL are built with an explicit length, since a literal alone would end at it.
TEST(ConsoleKeys, EnterEscapeSequencesAndOtherBytes) {
    // The row with 40 digits holds 43 bytes. A sequence takes 32 of them, ESC, [ and 30 digits, so
    // ten digits are left as keys of their own, 31 each, and then the A as 41.
    std::string rest_of_many_params;
    for (int i = 0; i < 10; ++i) rest_of_many_params += "31,";
    struct Case {
        const char* what;
        std::string input;
        std::string keys;
    } cases[] = {
        {"CR", "\rx", "0d,78,"},
        {"a lone LF", "\nx", "0a,78,"},
        {"CR LF is one Enter", "\r\nx", "0d,78,"},
        {"CR NUL is one Enter", std::string("\r\0x", 3), "0d,78,"},
        {"only one byte after a CR is dropped", std::string("\r\n\n\r\0\0", 6), "0d,0a,0d,00,"},
        {"CR CR LF is two", "\r\r\n", "0d,0d,"},
        {"LF CR is two", "\n\r", "0a,0d,"},
        {"a NUL not after a CR is a key", std::string("\0\n\0", 3), "00,0a,00,"},
        {"arrow", "\x1b[Dx", "1b seq,78,"},
        {"arrow in application mode", "\x1bOA", "1b seq,"},
        {"function key", "\x1bOP", "1b seq,"},
        {"with parameters", "\x1b[1;5D", "1b seq,"},
        {"with an intermediate byte", "\x1b[2 q", "1b seq,"},
        {"ending in a tilde", "\x1b[200~ab", "1b seq,61,62,"},
        {"a lone ESC", "\x1b", "1b,"},
        {"ESC and a key that starts no sequence", "\x1bx\x1b\x1b[A", "1b,78,1b,1b seq,"},
        {"a byte that cannot belong is a key of its own", "\x1b[1\r\n\x1b[\x7f", "1b seq,0d,1b seq,7f,"},
        {"an ESC ends the sequence before it", "\x1b[1\x1b[B", "1b seq,1b seq,"},
        {"32 bytes at most", "\x1b[" + std::string(40, '1') + "A", "1b seq," + rest_of_many_params + "41,"},
        {"a sequence cut short by the end of input", "\x1b[1;", "1b seq,"},
        {"bytes 0x80-0xff", "\x80\xb0\xff\x9b", "80,b0,ff,9b,"},
    };
    for (const Case& test : cases) EXPECT_EQ(all_keys(test.input), test.keys) << test.what;
}

// The same, from a caller whose terminal speaks UTF-8.
std::string all_utf8_keys(const std::string& input, int* status = nullptr) {
    return in_child(
        input,
        [] {
            console::set_charset(console::Charset::utf8);
            for (;;) {
                console::Key key = console::read_key();
                console::printf("%02x%s,", key.byte, key.sequence ? " seq" : "");
            }
        },
        status);
}

// A well-formed character without a CP437 byte still gives a key, shown as 00 seq, while malformed
// bytes give none. Decoded loosely, the last row would be a slash in three bytes, U+D800 and
// U+110000, and none of them may pass.
TEST(ConsoleKeys, FromAUtf8CallerACharacterIsOneKeyItsCp437Byte) {
    struct Case {
        const char* what;
        std::string input;
        std::string keys;
    } cases[] = {
        {"an accent", "\xc3\xa9x", "82,78,"},
        {"box drawing", "\xe2\x95\x90\xe2\x96\x88", "cd,db,"},
        {"a no-break space", "\xc2\xa0", "ff,"},
        {"a Greek twin of a glyph", "\xce\xb2", "e1,"},
        {"ASCII, Enter and sequences as before", "a\r\n\x1b[A\x1b\x7f", "61,0d,1b seq,1b,7f,"},
        {"a character after a CR", "\r\xc3\xa9", "0d,82,"},
        {"one CP437 lacks is a key without a byte", "\xe2\x82\xac\xf0\x9f\x98\x80x", "00 seq,00 seq,78,"},
        {"a C1 control is one CP437 lacks", "\xc2\x85", "00 seq,"},
        {"a stray continuation byte is dropped", "\x80\xbfx", "78,"},
        {"bytes that are never UTF-8 are dropped", "\xff\xfe\xc0\xafx", "78,"},
        {"a character cut short leaves the byte after it", "\xc3x\xe2\x94\r", "78,0d,"},
        {"a lead byte after a lead byte starts afresh", "\xc3\xc3\xa9", "82,"},
        {"overlong, a surrogate, past U+10FFFF", "\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80x", "78,"},
    };
    for (const Case& test : cases) EXPECT_EQ(all_utf8_keys(test.input), test.keys) << test.what;

    int status = 0;
    // Two of the three bytes of a box character are there when the input ends. They make no key,
    // and the x before them is still given.
    EXPECT_EQ(all_utf8_keys("x\xe2\x94", &status), "78,");
    EXPECT_EQ(status, console::caller_gone_status) << "cut short by the end of input";
}

TEST(ConsoleKeys, KeyGivesASequenceOnceAsEsc) {
    // key() folds a whole sequence into one 1b, so a caller that knows nothing of sequences does
    // not get [A or OP as text. The four calls take ESC [ A, ESC O P, q and CR.
    std::string out = in_child("\x1b[A\x1bOPq\r\n", [] {
        for (int i = 0; i < 4; ++i) console::printf("%02x,", console::key());
    });
    EXPECT_EQ(out, "1b,1b,71,0d,");
}

TEST(ConsoleKeys, KeysBeforeAndAfterALineKeepTheirOrder) {
    // The line is longer than the console's input buffer; a sequence spans
    // the buffer's end.
    std::string input = "ab" + std::string(65534 - 2, 'x') + "\x1b[A" + std::string(10, 'x') + "\rcd";
    // ab and 65532 x make 65534 bytes, so ESC and [ are the last two of the first 65536 bytes and
    // A comes right after them. input_line(3) has to read past all that to the CR and leave c and
    // d unread.
    std::string out = in_child(input, [] {
        std::string got;
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        std::string line = input_line(3);
        got += "[" + line + "]";
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        console::print(got);
    });
    EXPECT_EQ(out, "xxx\r\nab[xxx]cd");
}

TEST(ConsoleKeys, EndOfInputEndsTheProgramAfterTheKeysBeforeIt) {
    for (std::string input : {"", "no line end", "ab\x1b", "ab\x1b[1"}) {
        int status = 0;
        std::string out = in_child(
            input,
            [] {
                console::print("before");
                // The comma goes before each key, so an empty input leaves the bare word. That
                // word must come out although the child ends inside key() and not by returning
                // from here.
                for (;;) console::printf(",%02x", console::key());
            },
            &status);
        std::string expected = "before";
        for (unsigned char c : input) {
            // [ and 1 belong to the sequence cut short, which key() gives as its ESC alone: the
            // last input comes to before,61,62,1b.
            if (c == '[' || c == '1') break;
            char hex[8];
            std::snprintf(hex, sizeof hex, ",%02x", c);
            expected += hex;
        }
        EXPECT_EQ(out, expected) << input;
        EXPECT_EQ(status, console::caller_gone_status);
    }
}

TEST(ConsoleOutput, LineEndsGoOutAsCrLfAndOtherBytesUnchanged) {
    std::string out = in_child("", [] {
        // An LF gets a CR put before it even when one is there already, so CR LF goes out as CR CR
        // LF. A CR without an LF stays as it is.
        console::print("a\nb\rc\r\n");
        console::printf("%c%s\n", 0, "\x1b[0m");
    });
    EXPECT_EQ(out, std::string("a\r\nb\rc\r\r\n\0\x1b[0m\r\n", 16));
}

TEST(ConsoleOutput, AUtf8CallerSeesTheCp437TableAndTheHostsTextAsItIs) {
    struct Case {
        console::Charset charset;
        std::string screen;
    } cases[] = {
        {console::Charset::cp437, "Caf\x82 \xc9\xcd\xbb\r\n\x1b[1m\t\b|\xdb\r\n|/caf\xc3\xa9\r\n|\x82"},
        {console::Charset::utf8, "Café ╔═╗\r\n\x1b[1m\t\b|█\r\n|/caf\xc3\xa9\r\n|é"},
    };
    for (const Case& test : cases) {
        std::string out = in_child("", [&] {
            console::set_charset(test.charset);
            console::print("Caf\x82 \xc9\xcd\xbb\n\x1b[1m\t\b|");
            // The line end here is CR LF already and gets no second CR, but the block character is
            // still converted for a UTF-8 caller.
            console::print_crlf("\xdb\r\n|");
            // Host text keeps its bytes under both charsets, c3 a9 even for the CP437 caller; its
            // LF still becomes CR LF.
            console::print_host_text("/caf\xc3\xa9\n|");
            console::printf("%c", 0x82);
        });
        EXPECT_EQ(out, test.screen);
    }
}

}  // namespace
