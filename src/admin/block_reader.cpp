/*
 * Opens regular files and reads a file or a stream block by block, keeping the errno of a failed
 * read.
 */
#include "admin/block_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace admin {

Status open_for_reading(const std::string& path, Fd& fd) {
    struct stat info;
    fd.reset(open_regular(system_files(), path, O_RDONLY | O_CLOEXEC, 0, info));
    return fd.ok() ? Status::success() : with_path(open_failure(errno), path);
}

// data points into the one block, which the next call overwrites. A short read is not the end: the
// offset moves by n only. An error sticks until rewind.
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

// An empty file gives 0 too.
std::uint64_t file_size(const std::string& path, FileSystem& fs) {
    struct stat info;
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_CLOEXEC, 0, info));
    return fd.ok() ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace admin
