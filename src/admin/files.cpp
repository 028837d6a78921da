#include "admin/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admin/progress.h"
#include "list/file_system.h"

namespace admin {

std::string error_text(int error) { return std::strerror(error); }

void message(const std::string& text) {
    std::string line = "kelvora-admin: " + text + "\n";
    clear_progress_line();
    write_all(2, line.data(), line.size());
}

void warn_done(const std::string& path, const std::string& done, const std::string& warning) {
    message(path + ": " + done + ", but " + warning + "; the change may not survive a power cut");
}

bool Output::flush() {
    if (!buffer_.empty() && (fd_ == 2 || ::isatty(fd_) == 1)) clear_progress_line();
    if (error_ == 0 && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    buffer_.clear();
    return error_ == 0;
}

int finish_output(Output& out, int status) {
    if (out.flush()) return status;
    message("cannot write the output: " + error_text(out.error()));
    return exit_error;
}

bool open_for_reading(const std::string& path, Fd& fd, std::string& why) {
    struct stat info;
    fd.reset(open_regular(system_files(), path, O_RDONLY | O_CLOEXEC, 0, info));
    if (fd.ok()) return true;
    why = path + ": " + open_error_text(errno);
    return false;
}

bool open_list(const std::string& path, ListReader& fp1, std::string& why) {
    Status opened = fp1.open(path);
    if (!opened.ok()) why = path + ": " + opened.text;
    return opened.ok();
}

std::uint64_t file_size(const std::string& path) {
    struct stat info;
    FileSystem& fs = system_files();
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_CLOEXEC, 0, info));
    return fd.ok() ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string status_text(const std::string& path, const Status& status) {
    // The lock's own failures name their file already.
    const std::string& text = status.text;
    if (text.compare(0, path.size() + 2, path + ": ") == 0 || (!text.empty() && text[0] == '/')) return text;
    return path + ": " + status.text;
}

}  // namespace admin
