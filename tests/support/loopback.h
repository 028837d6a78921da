// The test's end of a loopback connection, and a server run on one as inetd
// runs it.
#ifndef KELVORA_TESTS_SUPPORT_LOOPBACK_H
#define KELVORA_TESTS_SUPPORT_LOOPBACK_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

/// A socket listening on 127.0.0.1 at a port the kernel picks, held from
/// the start, so that no other test run can take it or answer on it.
class LoopbackListener {
public:
    /// receive_buffer, when given, is set before any connection comes, so
    /// that it holds for each.
    explicit LoopbackListener(int backlog = 4, int receive_buffer = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    /// -1 when the socket could not be set up.
    int port() const { return port_; }
    int fd() const { return fd_; }
    /// The next connection, or -1 when none comes within timeout_ms (only a
    /// guard against a client that never comes).
    int accept(int timeout_ms) const;

private:
    int fd_ = -1;
    int port_ = -1;
};

/// Starts args[0] in a session of its own, the connection its standard
/// input and output and /dev/null its standard error, in dir when one is
/// given: as inetd starts a server. The child's pid, or -1.
pid_t run_on_connection(int connection, std::vector<std::string> args, const std::string& dir = "");

}  // namespace e2e

#endif
