// Shell commands from a test: whether a tool is installed, and what a
// command writes.
#ifndef KELVORA_TESTS_SUPPORT_SHELL_H
#define KELVORA_TESTS_SUPPORT_SHELL_H

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

inline bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Rendered {
    std::string out;
    int status = -1;  ///< the exit status, or -1 when it did not exit
};

/// Runs command with sh and gives what it writes on standard output.
inline Rendered capture(const std::string& command) {
    Rendered rendered;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return rendered;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) rendered.out.append(buffer, n);
    int raw = ::pclose(pipe);
    rendered.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return rendered;
}

}  // namespace shell

#endif
