/*
 * Puts the tool's text on its descriptors without tangling it with the progress line. Messages go
 * out at once; command output waits in Output until flush, and the first write error stays with
 * it, so finish_output can turn it into the exit status.
 */
#include "admin/output.h"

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
    // The progress line is erased only when there is text to write that may land on the same
    // screen.
    if (!buffer_.empty() && (fd_ == 2 || ::isatty(fd_) == 1)) clear_progress_line();
    if (error_ == 0 && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    // Dropped after an error too, so the buffer cannot grow without end.
    buffer_.clear();
    return error_ == 0;
}

int finish_output(Output& out, int status) {
    if (out.flush()) return status;
    message("cannot write the output: " + error_text(out.error()));
    return exit_error;
}

void report(const std::string& path, const Status& status, const std::string& before) {
    message(before + status_text(path, status));
}

std::string status_text(const std::string& path, const Status& status) {
    return (status.path.empty() ? path : status.path) + ": " + status.text;
}

}  // namespace admin
