/*
 * Forks a child with a file as its input and a pipe as its output, then collects the output and
 * exit status in the parent.
 */
#include "support/console_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/console.h"
#include "support/host.h"

std::string in_child(const std::string& input, const std::function<void()>& body, int* status) {
    // A regular file as standard input, where every test keeps its files.
    e2e::Host scratch;
    scratch.write("input", input);
    int in = ::open(scratch.path("input").c_str(), O_RDONLY);
    EXPECT_GE(in, 0);
    int out_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    pid_t pid = ::fork();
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
    // End of file arrives only once the write ends are closed, the parent's included. Reading
    // comes before waitpid, or a child filling the pipe would block forever.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // Death by a signal is reported as -1.
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}
