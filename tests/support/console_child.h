// Runs a piece of the console's code in a child process, with given bytes
// as its standard input and its standard output captured.
#ifndef KELVORA_TESTS_SUPPORT_CONSOLE_CHILD_H
#define KELVORA_TESTS_SUPPORT_CONSOLE_CHILD_H

#include <functional>
#include <string>

/// Runs body in a child whose fd 0 reads input and whose fd 1 is captured;
/// the console is started first and ended after body. Gives what it wrote
/// and, in status, how it exited.
std::string in_child(const std::string& input, const std::function<void()>& body, int* status = nullptr);

#endif
