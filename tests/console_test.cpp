// How the console turns input bytes into keys, and what the field and line
// editors make of them. Run in a child process with a file as its standard
// input, so that every byte is there to be read at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "console.h"
#include "get_input.h"

namespace {

// Runs body in a child whose fd 0 reads input and whose fd 1 is captured.
std::string in_child(const std::string& input, const std::function<void()>& body, int* status = nullptr) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/kelvora-console-XXXXXX";
    int in = ::mkstemp(name);
    EXPECT_GE(in, 0);
    // The whole input is written before the fork. The child shares the file offset, which is why
    // it must be set back to the start first.
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(in, 0, SEEK_SET);
    ::unlink(name);
    int out_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    // Only the child touches the console, so its state starts afresh on every call and a body that
    // ends the program does not end the test run.
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::close(out_pipe[0]);
        console::start();
        body();
        console::end(0);
    }
    ::close(in);
    ::close(out_pipe[1]);
    // The pipe is drained before waiting for the child: one that filled the pipe would block on
    // its output and never exit. Reading stops when the last write end is closed, so the parent
    // has to close its own copy first.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A child killed by a signal gives -1, which no exit status can equal.
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Every key to the end of input, one per line: the byte in hex, and "seq"
// for a whole escape sequence.
std::string all_keys(const std::string& input) {
    // The loop has no exit of its own: at the end of input read_key ends the child, and what was
    // printed until then is the result. "\x1b[Dx" gives "1b seq,78,".
    return in_child(input, [] {
        for (;;) {
            console::Key key = console::read_key();
            console::printf("%02x%s,", key.byte, key.sequence ? " seq" : "");
        }
    });
}

TEST(ConsoleKeys, EnterEscapeSequencesAndOtherBytes) {
    // For the row with 40 digits: ESC, "[" and 30 digits make up the 32 bytes of one sequence, so
    // ten digits are left and come out as keys "31,", followed by "41," for the A.
    std::string rest_of_many_params;
    for (int i = 0; i < 10; ++i) rest_of_many_params += "31,";
    // Inputs holding a NUL are built with an explicit length, since a plain literal would end
    // there. In "\r\n\n\r\0\0" each CR swallows just the one byte after it, so the second LF and
    // the second NUL remain as keys.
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

// Unlike read_key, key has no flag to tell a sequence from a lone ESC. The four calls consume ESC
// [ A, ESC O P, q, and CR LF as one Enter.
TEST(ConsoleKeys, KeyGivesASequenceOnceAsEsc) {
    std::string out = in_child("\x1b[A\x1bOPq\r\n", [] {
        for (int i = 0; i < 4; ++i) console::printf("%02x,", console::key());
    });
    EXPECT_EQ(out, "1b,1b,71,0d,");
}

TEST(ConsoleKeys, KeysBeforeAndAfterALineKeepTheirOrder) {
    // The line is longer than the console's input buffer; a sequence spans
    // the buffer's end.
    std::string input = "ab" + std::string(65534 - 2, 'x') + "\x1b[A" + std::string(10, 'x') + "\rcd";
    std::string out = in_child(input, [] {
        // Collected and printed only at the end, so the line's echo "xxx\r\n" comes first in the
        // output, although a and b were read before it.
        std::string got;
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        // Keeps three characters and goes on reading to the Enter, dropping the surplus and the
        // sequence; otherwise c and d would not be the next keys.
        std::string line = input_line(3);
        got += "[" + line + "]";
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        console::print(got);
    });
    EXPECT_EQ(out, "xxx\r\nab[xxx]cd");
}

// The two editors part ways when full. A field ends at its fifth character, whereas a line waits
// for Enter and can still be edited: after "abcde", two erases leave "abc", then x and y fit and z
// is dropped, giving "abcxy".
TEST(TextInput, FieldsAndTheLineKeepOnlyWhatIsEchoed) {
    // Some literals are split in two because a hex escape would otherwise take a following letter
    // such as c as another digit.
    struct Case {
        const char* what;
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
        std::string field = in_child(test.input, [] {
            std::string text = getinput(5);
            console::print("[" + text + "]");
        });
        // getinput first prints a ruler of five dashes for its limit of 5, then a new line
        // starting with a space; input_line prints neither.
        EXPECT_EQ(field, "\r\n[-----]\r\n " + test.field_echo + "[" + test.field + "]") << test.what;
        std::string line = in_child(test.input, [] {
            std::string text = input_line(5);
            console::print("[" + text + "]");
        });
        EXPECT_EQ(line, test.line_echo + "[" + test.line + "]") << test.what;
    }
}

TEST(ConsoleKeys, EndOfInputEndsTheProgramAfterTheKeysBeforeIt) {
    for (std::string input : {"", "no line end", "ab\x1b", "ab\x1b[1"}) {
        int status = 0;
        std::string out = in_child(
            input,
            [] {
                // Printed before any key is read, so with empty input it shows that pending output
                // still goes out when the program ends.
                console::print("before");
                for (;;) console::printf(",%02x", console::key());
            },
            &status);
        std::string expected = "before";
        for (unsigned char c : input) {
            // An escape sequence is one key, already counted at its ESC, so the expected text
            // stops at the "[". For "ab\x1b[1" that leaves ",61,62,1b".
            if (c == '[' || c == '1') break;
            char hex[8];
            std::snprintf(hex, sizeof hex, ",%02x", c);
            expected += hex;
        }
        EXPECT_EQ(out, expected) << input;
        // The body never returns, so this status comes from the end of input and not from the
        // end(0) in in_child.
        EXPECT_EQ(status, console::caller_gone_status);
    }
}

TEST(ConsoleOutput, LineEndsGoOutAsCrLfAndOtherBytesUnchanged) {
    std::string out = in_child("", [] {
        console::print("a\nb\rc\r\n");
        console::printf("%c%s\n", 0, "\x1b[0m");
    });
    // Every LF gains a CR even when one is already there, so "\r\n" becomes "\r\r\n". The length
    // 16 is spelled out because the expected text contains the NUL printed through %c.
    EXPECT_EQ(out, std::string("a\r\nb\rc\r\r\n\0\x1b[0m\r\n", 16));
}

}  // namespace
