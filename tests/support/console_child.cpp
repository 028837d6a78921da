#include "support/console_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/console.h"

std::string in_child(const std::string& input, const std::function<void()>& body, int* status) {
    char name[] = "/tmp/kelvora-console-XXXXXX";
    int in = ::mkstemp(name);
    EXPECT_GE(in, 0);
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(in, 0, SEEK_SET);
    ::unlink(name);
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
