#include "wrapper/bridge.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wrapper {

namespace {

using Clock = std::chrono::steady_clock;

// The door's own idle limit ends it first, with its message; this is the
// margin after which the bridge hangs up on a door that could not.
constexpr auto idle_grace = std::chrono::seconds(5);
// How much each way is held while the other side does not take it.
constexpr std::size_t held_limit = 65536;
// After the hang-up, how long the program has to end before it is killed.
constexpr auto hang_up_grace = std::chrono::seconds(10);

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the program, hung up on first unless it has closed the pty itself.
int end_child(pid_t child, bool hang_up) {
    if (hang_up) ::kill(child, SIGHUP);
    auto deadline = Clock::now() + hang_up_grace;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return exit_status_of(status);
        if (done < 0 && errno != EINTR) return 1;
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            if (retrying([&] { return ::waitpid(child, &status, 0); }) == child) return exit_status_of(status);
            return 1;
        }
        ::usleep(20000);
    }
}

}  // namespace

Fd connect_to(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (error != 0) {
        why = ::gai_strerror(error);
        return Fd();
    }
    Fd connection;
    why = "no address";
    for (addrinfo* at = found; at; at = at->ai_next) {
        connection.reset(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (!connection.ok()) {
            why = std::strerror(errno);
            continue;
        }
        if (retrying([&] { return ::connect(connection.get(), at->ai_addr, at->ai_addrlen); }) == 0) break;
        why = std::strerror(errno);
        connection.reset();
    }
    ::freeaddrinfo(found);
    return connection;
}

void exec_on_connection(Fd connection, char* const argv[]) {
    if (::dup2(connection.get(), 0) < 0 || ::dup2(connection.get(), 1) < 0) return;
    connection.reset();
    ::execv(argv[0], argv);
}

int run_on_pty(Fd connection, char* const argv[], unsigned idle_seconds, std::string& why) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    const char* name = master.ok() && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0
                           ? ::ptsname(master.get())
                           : nullptr;
    Fd slave(name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1);
    struct termios mode {};
    if (!slave.ok() || ::tcgetattr(slave.get(), &mode) != 0) {
        why = std::string("cannot make a pty: ") + std::strerror(errno);
        return -1;
    }
    // The program's bytes go to the caller as they are, and the caller's to it.
    ::cfmakeraw(&mode);
    ::tcsetattr(slave.get(), TCSANOW, &mode);

    pid_t child = ::fork();
    if (child < 0) {
        why = std::string("cannot start the program: ") + std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        // A session of its own on the pty: a hang-up reaches it as on any line.
        ::setsid();
        ::ioctl(slave.get(), TIOCSCTTY, 0);
        ::dup2(slave.get(), 0);
        ::dup2(slave.get(), 1);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv);
        std::fprintf(stderr, "kelvora-door: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    slave.reset();
    set_nonblocking(master.get());
    set_nonblocking(connection.get());

    std::string to_door, to_caller;
    bool caller_gone = false, door_gone = false;
    auto last_key = Clock::now();
    char buffer[16384];
    while (!caller_gone && !(door_gone && to_caller.empty())) {
        int timeout = -1;
        if (idle_seconds) {
            auto deadline = last_key + std::chrono::seconds(idle_seconds) + idle_grace;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        pollfd fds[2] = {{connection.get(), 0, 0}, {master.get(), 0, 0}};
        if (to_door.size() < held_limit) fds[0].events |= POLLIN;
        if (!to_caller.empty()) fds[0].events |= POLLOUT;
        if (!door_gone && to_caller.size() < held_limit) fds[1].events |= POLLIN;
        if (!door_gone && !to_door.empty()) fds[1].events |= POLLOUT;
        if (door_gone) fds[1].fd = -1;
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                to_door.append(buffer, static_cast<std::size_t>(n));
                last_key = Clock::now();
            } else if (n == 0 || !would_block(errno)) {
                caller_gone = true;
            }
        }
        if (!caller_gone && (fds[0].revents & POLLOUT)) {
            ssize_t n = ::send(connection.get(), to_caller.data(), to_caller.size(), MSG_NOSIGNAL);
            if (n > 0)
                to_caller.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && !would_block(errno))
                caller_gone = true;
        }
        if (!door_gone && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(master.get(), buffer, sizeof buffer);
            if (n > 0)
                to_caller.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || !would_block(errno))
                door_gone = true;  // EIO: the program has closed the pty
        }
        if (!door_gone && (fds[1].revents & POLLOUT)) {
            ssize_t n = ::write(master.get(), to_door.data(), to_door.size());
            if (n > 0)
                to_door.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && !would_block(errno))
                door_gone = true;
        }
    }
    // Closing the pty hangs up on the program, if it still runs.
    master.reset();
    ::shutdown(connection.get(), SHUT_RDWR);
    connection.reset();
    return end_child(child, !door_gone);
}

}  // namespace wrapper
