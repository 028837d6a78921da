/*
 * Gives the admin tool its messages, its buffered output and its block-wise reading of files.
 * Messages go straight to descriptor 2, while Output gathers text until flush, and finish_output
 * turns a failed write into the exit status. Output and BlockReader both keep their first error,
 * so a caller may loop first and ask afterwards.
 */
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
    // After one failure nothing more is written: later calls drop the buffer, keep the first errno
    // and go on returning false.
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

// The data lies in block_ and lasts only until the next call. False means the end or an error, so
// callers must look at error() afterwards. With fs_ the offset is the reader's own, which lets
// several readers pass over one descriptor; without it, plain read also serves a pipe.
bool BlockReader::next(const char*& data, std::size_t& size) {
    if (error_ != 0) return false;
    ssize_t n = fs_ ? fs_->pread(fd_, block_.get(), block_.size(), offset_)
                    : retrying([&] { return ::read(fd_, block_.get(), block_.size()); });
    if (n < 0) error_ = errno;
    if (n <= 0) return false;
    data = block_.get();
    size = static_cast<std::size_t>(n);
    offset_ += size;
    return true;
}

void report(const std::string& path, const Status& status, const std::string& before) {
    message(before + status_text(path, status));
}

// A file that cannot be opened gives 0, the same as an empty one.
std::uint64_t file_size(const std::string& path, FileSystem& fs) {
    struct stat info;
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_CLOEXEC, 0, info));
    return fd.ok() ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string status_text(const std::string& path, const Status& status) {
    return (status.path.empty() ? path : status.path) + ": " + status.text;
}

}  // namespace admin
