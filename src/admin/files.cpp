#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace admin {

std::string error_text(int error) { return std::strerror(error); }

void message(const std::string& text) {
    std::string line = "kelvora-admin: " + text + "\n";
    write_all(2, line.data(), line.size());
}

bool Output::flush() {
    if (error_ == 0 && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    buffer_.clear();
    return error_ == 0;
}

int finish_output(Output& out, int status) {
    if (out.flush()) return status;
    message("cannot write the output: " + error_text(out.error()));
    return exit_error;
}

bool open_regular(const std::string& path, Fd& fd, std::string& why) {
    fd.reset(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        why = path + ": " + error_text(errno);
        return false;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        why = path + ": " + error_text(errno);
        fd.reset();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = path + ": not a regular file";
        fd.reset();
        return false;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

std::string new_list_path(const std::string& list_path) {
    std::string target = list_path;
    if (char* resolved = ::realpath(list_path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + name + ".kelvora-new";
}

}  // namespace admin
