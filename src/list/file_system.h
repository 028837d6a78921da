// The system calls the list library makes, behind one seam: the real file
// system, or a test's stand-in that can lose what was never synced.
#ifndef KELVORA_LIST_FILE_SYSTEM_H
#define KELVORA_LIST_FILE_SYSTEM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"

/// Each call gives what the POSIX call of the same name gives: -1 with errno
/// set on failure. EINTR is retried inside. Its descriptors are held in an
/// Fd made with the FileSystem as owner, so that it closes them too.
class FileSystem : public FdOwner {
public:
    virtual ~FileSystem() = default;
    virtual int open(const std::string& path, int flags, mode_t mode) = 0;
    int close(int fd) override = 0;
    virtual ssize_t pread(int fd, char* buffer, std::size_t size, std::uint64_t offset) = 0;
    virtual ssize_t write(int fd, const char* data, std::size_t size) = 0;
    /// Copies up to size bytes from in at in_offset to out at its file
    /// offset, inside the kernel. A file system that cannot fails at once
    /// with EXDEV, EINVAL, ENOSYS or EOPNOTSUPP; 0 at the end of in.
    virtual ssize_t copy_file_range(int in, std::uint64_t in_offset, int out, std::size_t size) = 0;
    virtual int fsync(int fd) = 0;
    /// Starts the writing of [offset, offset + size) of fd to its device and
    /// returns without waiting (sync_file_range with SYNC_FILE_RANGE_WRITE).
    /// Only fsync makes anything last; a failure here tells nothing.
    virtual int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) = 0;
    virtual int ftruncate(int fd, std::uint64_t size) = 0;
    virtual int fstat(int fd, struct stat& info) = 0;
    virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    /// The extended attribute name of fd; -1 with errno (ENODATA: none).
    virtual int fgetxattr(int fd, const std::string& name, std::string& value) = 0;
    virtual int fsetxattr(int fd, const std::string& name, const std::string& value) = 0;
    /// Clears O_NONBLOCK, which opens use so that no open can block.
    virtual int set_blocking(int fd) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    virtual int unlink(const std::string& path) = 0;
    virtual int lstat(const std::string& path, struct stat& info) = 0;
    /// The link's text; -1 with errno when path is no symbolic link.
    virtual int readlink(const std::string& path, std::string& target) = 0;
    /// The path with every symbolic link resolved; -1 with errno.
    virtual int realpath(const std::string& path, std::string& resolved) = 0;
};

/// The real one.
FileSystem& system_files();

/// A file as fstat shows it: while all four stay the same, it has not
/// changed (but see ListLock for changes within one tick of the clock).
struct ListState {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    struct timespec changed {};
};

ListState state_of(const struct stat& info);
bool same_state(const ListState& a, const ListState& b);

/// errno when a path opened as a regular file is something else.
constexpr int not_a_regular_file = EINVAL;

/// Opens path as a regular file, never blocking on the open (a FIFO, a
/// device): -1 with errno set, and errno not_a_regular_file (info.st_mode
/// tells what it was) when it is no regular file.
int open_regular(FileSystem& fs, const std::string& path, int flags, mode_t mode, struct stat& info);

/// The errno text, and "not a regular file" for not_a_regular_file.
std::string open_error_text(int error);

/// Writes all of data; false with errno set (ENOSPC when nothing more goes out).
bool write_all(FileSystem& fs, int fd, const char* data, std::size_t size);

/// The directory part of path ("." when it has none), and its last part.
std::string directory_of(const std::string& path);
std::string base_of(const std::string& path);

#endif
