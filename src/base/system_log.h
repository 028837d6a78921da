// Lines for the sysop's log, framed as syslog(3) frames them and sent on
// the system logger's datagram socket without ever waiting: syslog(3) would
// wait for a logger that takes no more, and hold the door. The door and its
// wrapper both send through this.
#ifndef KELVORA_BASE_SYSTEM_LOG_H
#define KELVORA_BASE_SYSTEM_LOG_H

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/fd.h"

namespace system_log {

/// Where the system logger listens.
constexpr const char* default_socket = "/dev/log";

/// Priority (facility user, warning), local time, ident kelvora and the
/// process id, then the message.
inline std::string framed(const std::string& message) {
    char head[64];
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    auto length = static_cast<std::size_t>(std::snprintf(head, sizeof head, "<%d>", LOG_USER | LOG_WARNING));
    length += std::strftime(head + length, sizeof head - length, "%b %e %H:%M:%S ", &local);
    return std::string(head, length) + "kelvora[" + std::to_string(::getpid()) + "]: " + message;
}

/// The logger's socket, connected when a line is first sent.
class Connection {
public:
    explicit Connection(std::string path = default_socket) : path_(std::move(path)) {}

    /// Sends one framed line; false when it did not go (no logger there, or
    /// one that takes no more just now).
    bool send(const std::string& line) {
        for (int tries = 0; tries < 2; ++tries) {
            if (!socket_.ok() && !connect()) return false;
            ssize_t sent =
                retrying([&] { return ::send(socket_.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
            if (sent == static_cast<ssize_t>(line.size())) return true;
            // A logger started again since has a new socket; a full one is not waited for.
            if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EPIPE) return false;
            socket_ = Fd();
        }
        return false;
    }

private:
    bool connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.ok() || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return false;
        socket_ = std::move(socket);
        return true;
    }

    std::string path_;
    Fd socket_;
};

}  // namespace system_log

#endif
