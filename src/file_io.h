// File descriptors and the system calls on them, retried on EINTR and
// carried through short counts.
#ifndef KELVORA_FILE_IO_H
#define KELVORA_FILE_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// An open descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1);
    /// Closes and gives the close's own result, which may report a late write error.
    int close();

private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0);

/// Reads up to size bytes at offset; gives the count, 0 at the end, -1 on error.
ssize_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset);

/// Writes all of data; false with errno set (ENOSPC when nothing more goes out).
bool write_all(int fd, const char* data, std::size_t size);

#endif
