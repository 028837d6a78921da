// The console's line read and key read share one input buffer. Run in a
// child process with a pipe as its standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "console.h"

namespace {

// Runs body in a child whose fd 0 reads input and whose fd 1 is captured.
std::string in_child(const std::string& input, const std::function<void()>& body, int* status = nullptr) {
    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe(in_pipe), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        console::start();
        body();
        console::end(0);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    EXPECT_EQ(::write(in_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in_pipe[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(ConsoleLine, TakesTheLineWithoutItsEndAndKeepsWhatFollows) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain line", "wild\nk", "[wild]k"},
        {"CR dropped anywhere", "w\ril\rd\r\nk", "[wild]k"},
        {"empty line", "\nk", "[]k"},
        {"exactly the limit", "abcde\nk", "[abcde]k"},
        {"rest of a longer line dropped", "abcdefghij\nk", "[abcde]k"},
        {"bytes kept as bytes", std::string("\x1b\xb0\x00z\nk", 6), std::string("[\x1b\xb0\x00z]k", 7)},
    };
    for (const Case& test : cases) {
        std::string out = in_child(test.input, [] {
            std::string text = console::line(5);
            console::print("[" + text + "]");
            unsigned char next = console::key();
            console::print(std::string(1, static_cast<char>(next)));
        });
        EXPECT_EQ(out, test.expected) << test.what;
    }
}

TEST(ConsoleLine, KeysBeforeAndAfterALineKeepTheirOrder) {
    std::string out = in_child("ab" + std::string(70000, 'x') + "\ncd", [] {
        std::string got;
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        got += "[" + console::line(3) + "]";
        got += static_cast<char>(console::key());
        got += static_cast<char>(console::key());
        console::print(got);
    });
    EXPECT_EQ(out, "ab[xxx]cd");
}

TEST(ConsoleLine, EndOfInputEndsTheProgram) {
    for (std::string input : {"", "no line end"}) {
        int status = 0;
        std::string out = in_child(
            input,
            [] {
                console::print("before");
                console::line(20);
                console::print("after");
            },
            &status);
        EXPECT_EQ(out, "before");
        EXPECT_EQ(status, console::caller_gone_status);
    }
}

TEST(ConsoleOutput, LineEndsGoOutAsCrLfAndOtherBytesUnchanged) {
    std::string out = in_child("", [] {
        console::print("a\nb\rc\r\n");
        console::printf("%c%s\n", 0, "\x1b[0m");
    });
    EXPECT_EQ(out, std::string("a\r\nb\rc\r\r\n\0\x1b[0m\r\n", 16));
}

}  // namespace
