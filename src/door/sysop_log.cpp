#include "door/sysop_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <waffle/waffle.h>

#include "list/file_system.h"

namespace {

// The system logger's socket. syslog(3) would wait there for a logger that
// takes no more, and hold the door: each line goes out without waiting or
// is dropped, and the next line that goes says how many were.
std::string log_socket = "/dev/log";
int log_fd = -1;
unsigned long dropped = 0;

void close_log() {
    if (log_fd >= 0) ::close(log_fd);
    log_fd = -1;
}

bool connect_log() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (log_socket.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, log_socket.c_str(), log_socket.size() + 1);
    log_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (log_fd < 0) return false;
    if (::connect(log_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close_log();
        return false;
    }
    return true;
}

// As syslog(3) frames it: priority (facility user, warning), local time,
// ident and process id.
std::string framed(const std::string& message) {
    char head[64];
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    auto length = static_cast<std::size_t>(std::snprintf(head, sizeof head, "<%d>", LOG_USER | LOG_WARNING));
    length += std::strftime(head + length, sizeof head - length, "%b %e %H:%M:%S ", &local);
    return std::string(head, length) + "kelvora[" + std::to_string(::getpid()) + "]: " + message;
}

bool send_line(const std::string& line) {
    for (int tries = 0; tries < 2; ++tries) {
        if (log_fd < 0 && !connect_log()) return false;
        if (::send(log_fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
            return true;
        // A logger started again since has a new socket; a full one is not waited for.
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EPIPE) return false;
        close_log();
    }
    return false;
}

}  // namespace

void set_sysop_log_socket(const std::string& path) {
    close_log();
    log_socket = path;
    dropped = 0;
}

void log_for_sysop(const std::string& account, const std::string& path, const std::string& reason) {
    std::string message = "account " + account + ": " + path + ": " + reason;
    if (dropped > 0)
        message += " (" + std::to_string(dropped) + " earlier line" + (dropped == 1 ? "" : "s") + " dropped)";
    if (send_line(framed(message)))
        dropped = 0;
    else
        ++dropped;
}

void log_unreadable_list(const std::string& account, const std::string& path, const Status& status) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT && ::stat(directory_of(path).c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        return;
    log_for_sysop(account, path, "the list cannot be read, so callers see no entries: " + status.described());
}

void report_done_with_warning(const std::string& account, const std::string& path, const char* done,
                              const Status& status) {
    if (status.warning.empty()) return;
    std::string text =
        std::string("The entry was ") + done + ", but " + status.warning + "; the change may not survive a power cut";
    do_error(text);
    log_for_sysop(account, path, text);
}
