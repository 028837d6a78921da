#include "wrapper/sysop_syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/fd.h"

namespace wrapper {

bool send_to_sysop_log(const std::string& text, const char* socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(socket_path);
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path, length + 1);
    Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.ok()) return false;
    // As syslog(3) writes it: priority, time stamp, ident[pid]: text.
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string line = "<" + std::to_string(LOG_USER | LOG_WARNING) + ">" + stamp + " kelvora[" +
                       std::to_string(::getpid()) + "]: " + text;
    ssize_t sent = retrying([&] {
        return ::sendto(socket.get(), line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        sizeof address);
    });
    return sent == static_cast<ssize_t>(line.size());
}

}  // namespace wrapper
