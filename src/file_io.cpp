/*
 * Wraps POSIX file calls, retrying opens, reads and writes that a signal interrupts.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::close() {
    int fd = fd_;
    // Cleared before closing, so a later reset cannot close the same number again, even if this
    // close fails.
    fd_ = -1;
    return ::close(fd);
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so callers are given one to report.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        // After a short write the loop resumes where it stopped: 300 of 1000 bytes written leaves
        // 700.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
