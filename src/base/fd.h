// The one descriptor type, and the retries every system call on it needs.
// Header-only: the host-support library, the list library and the door all
// use it, and an installed libwaffle.a must stand alone.
#ifndef KELVORA_BASE_FD_H
#define KELVORA_BASE_FD_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

/// Whoever hands out descriptors that only it can close (a file-system seam).
class FdOwner {
public:
    virtual int close(int fd) = 0;

protected:
    ~FdOwner() = default;
};

/// An open descriptor, closed with the object: by its owner when it has one,
/// otherwise by close(2).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    explicit Fd(FdOwner& owner, int fd = -1) : owner_(&owner), fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : owner_(other.owner_), fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            owner_ = other.owner_;
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    /// Closes the descriptor held, if any, and holds fd (of the same owner).
    void reset(int fd = -1) {
        if (fd_ >= 0) close_fd(fd_);
        fd_ = fd;
    }
    /// Closes and gives the close's own result, which may report a late write error.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return close_fd(fd);
    }

private:
    int close_fd(int fd) { return owner_ ? owner_->close(fd) : ::close(fd); }

    FdOwner* owner_ = nullptr;
    int fd_;
};

/// Calls call() again while it fails with EINTR.
template <class Call>
auto retrying(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

/// Writes all of data to fd; false with errno set (ENOSPC when nothing more goes out).
inline bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = retrying([&] { return ::write(fd, data, size); });
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

#endif
