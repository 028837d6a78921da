#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

LoopbackListener::LoopbackListener(int backlog, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed sin_port asks the kernel for a free port; getsockname then writes the chosen one
    // into address.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept(int timeout_ms) const {
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, timeout_ms) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

pid_t run_on_connection(int connection, std::vector<std::string> args, const std::string& dir) {
    // Made before the fork: the child must not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* where = dir.empty() ? nullptr : dir.c_str();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    // dup2 clears close-on-exec on its copies, so descriptors 0 to 2 survive the exec while null
    // itself does not.
    if (pid == 0) {
        ::setsid();
        ::dup2(connection, 0);
        ::dup2(connection, 1);
        ::dup2(null, 2);
        if (where && ::chdir(where) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(null);
    return pid;
}

}  // namespace e2e
