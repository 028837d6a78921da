/*
 * Implements FileSystem with the real system calls and builds the list's file helpers on top.
 * SystemFiles passes calls on to the kernel, most through retrying, and turns buffers from the C
 * interface into strings. open_regular and write_all take any FileSystem, so they work the same on
 * a substitute. state_of and same_state reduce fstat results to a comparable identity, and the
 * path helpers work on the text alone.
 */
#include "list/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

class SystemFiles : public FileSystem {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        // O_CLOEXEC is added to every open, so that a program started by exec does not inherit the
        // descriptor.
        return retrying([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    }
    // Not retried: Linux has released the descriptor even when close reports EINTR, and a second
    // close could hit one that another thread has just opened.
    int close(int fd) override { return ::close(fd); }
    ssize_t pread(int fd, char* buffer, std::size_t size, std::uint64_t offset) override {
        return retrying([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    }
    ssize_t write(int fd, const char* data, std::size_t size) override {
        return retrying([&] { return ::write(fd, data, size); });
    }
    ssize_t copy_file_range(int in, std::uint64_t in_offset, int out, std::size_t size) override {
        // The kernel advances this local copy, so the file position of in stays where it was. The
        // null offset for out makes the call use and advance that file's own position.
        auto offset = static_cast<off_t>(in_offset);
        return retrying([&] { return ::copy_file_range(in, &offset, out, nullptr, size, 0); });
    }
    int fsync(int fd) override {
        return retrying([&] { return ::fsync(fd); });
    }
    int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
        return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
    int ftruncate(int fd, std::uint64_t size) override {
        return retrying([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
    }
    int fstat(int fd, struct stat& info) override { return ::fstat(fd, &info); }
    int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int fgetxattr(int fd, const std::string& name, std::string& value) override {
        char text[256];
        // A value longer than the 256 bytes fails with ERANGE, and value keeps its old content.
        ssize_t n = ::fgetxattr(fd, name.c_str(), text, sizeof text);
        if (n < 0) return -1;
        value.assign(text, static_cast<std::size_t>(n));
        return 0;
    }
    int fsetxattr(int fd, const std::string& name, const std::string& value) override {
        return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
    }
    int set_blocking(int fd) override {
        // The present flags are read first so that only O_NONBLOCK is cleared and the others
        // survive.
        int flags = ::fcntl(fd, F_GETFL);
        return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    int flock(int fd, int operation) override { return ::flock(fd, operation); }
    int rename(const std::string& from, const std::string& to) override { return ::rename(from.c_str(), to.c_str()); }
    int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
    int lstat(const std::string& path, struct stat& info) override { return ::lstat(path.c_str(), &info); }
    int readlink(const std::string& path, std::string& target) override {
        char text[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        if (n < 0) return -1;
        // readlink cuts a long target without an error, so a full buffer cannot be told from a cut
        // one and counts as too long. It writes no zero byte either, hence the assign by length.
        if (static_cast<std::size_t>(n) == sizeof text) {
            errno = ENAMETOOLONG;
            return -1;
        }
        target.assign(text, static_cast<std::size_t>(n));
        return 0;
    }
    int realpath(const std::string& path, std::string& resolved) override {
        // Given a null buffer, realpath allocates the result with malloc, so it must be freed
        // here.
        char* text = ::realpath(path.c_str(), nullptr);
        if (!text) return -1;
        resolved = text;
        std::free(text);
        return 0;
    }
};

}  // namespace

FileSystem& system_files() {
    static SystemFiles files;
    return files;
}

ListState state_of(const struct stat& info) {
    ListState state;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = static_cast<std::uint64_t>(info.st_size);
    // The change time also moves on a change of mode or owner, and unlike the modification time it
    // cannot be set by utimensat.
    state.changed = info.st_ctim;
    return state;
}

bool same_state(const ListState& a, const ListState& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

int open_regular(FileSystem& fs, const std::string& path, int flags, mode_t mode, struct stat& info) {
    int fd = fs.open(path, flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    if (fs.fstat(fd, info) != 0 || !S_ISREG(info.st_mode) || fs.set_blocking(fd) != 0) {
        int error = S_ISREG(info.st_mode) ? errno : not_a_regular_file;
        fs.close(fd);
        // close may set errno itself, so the error saved before it is put back for the caller.
        errno = error;
        return -1;
    }
    return fd;
}

// write may take only part of the data: if 4 of 10 bytes go out, the next round starts at data + 4
// with 6 left. After a failure the earlier parts are already written. Size 0 succeeds without a
// call.
bool write_all(FileSystem& fs, int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = fs.write(fd, data, size);
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string open_error_text(int error) {
    return error == not_a_regular_file ? "not a regular file" : std::strerror(error);
}

// "a/b/c" gives "a/b", and "/a" gives "/" because the root's slash must not be cut away.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
