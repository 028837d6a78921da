#include "support/fault_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FaultFileSystem::FaultFileSystem(std::string dir) : dir_(std::move(dir)) {}

void FaultFileSystem::put(const std::string& name, const std::string& bytes) {
    auto inode = std::make_shared<Inode>();
    inode->data = inode->synced = bytes;
    names_[name] = inode;
    synced_names_[name] = inode;
}

std::optional<std::string> FaultFileSystem::after_power_loss(const std::string& name, bool data_kept,
                                                             bool names_kept) const {
    const Names& names = names_kept ? names_ : synced_names_;
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return data_kept ? found->second->data : found->second->synced;
}

bool FaultFileSystem::powered(const std::string& what) {
    log_.push_back(what);
    if (crash_at_ >= 0 && calls_ >= crash_at_) lost_power_ = true;
    ++calls_;
    if (lost_power_) errno = EIO;
    return !lost_power_;
}

std::string FaultFileSystem::name_of(const std::string& path) const {
    if (path.size() <= dir_.size() + 1 || path.compare(0, dir_.size(), dir_) != 0 || path[dir_.size()] != '/')
        return "";
    std::string name = path.substr(dir_.size() + 1);
    return name.find('/') == std::string::npos ? name : "";
}

FaultFileSystem::Open* FaultFileSystem::open_file(int fd) {
    auto found = open_.find(fd);
    if (found == open_.end() || !found->second.inode) {
        errno = EBADF;
        return nullptr;
    }
    return &found->second;
}

int FaultFileSystem::open(const std::string& path, int flags, mode_t mode) {
    if (!powered("open " + path)) return -1;
    if (flags & O_DIRECTORY) {
        if (path != dir_) {
            errno = ENOTDIR;
            return -1;
        }
        open_[next_fd_] = Open{};
        return next_fd_++;
    }
    std::string name = name_of(path);
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    auto found = names_.find(name);
    if (found != names_.end() && (flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (found == names_.end()) {
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        auto inode = std::make_shared<Inode>();
        inode->mode = mode;
        found = names_.emplace(name, inode).first;
    }
    Open file;
    file.inode = found->second;
    file.append = flags & O_APPEND;
    file.writable = (flags & O_ACCMODE) != O_RDONLY;
    open_[next_fd_] = file;
    return next_fd_++;
}

int FaultFileSystem::close(int fd) {
    bool on = powered("close");
    open_.erase(fd);  // a process that loses power has no descriptors either
    return on ? 0 : -1;
}

ssize_t FaultFileSystem::pread(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    if (!powered("pread")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    const std::string& data = file->inode->data;
    if (offset >= data.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(size, data.size() - offset);
    data.copy(buffer, n, offset);
    return static_cast<ssize_t>(n);
}

ssize_t FaultFileSystem::write(int fd, const char* data, std::size_t size) {
    if (!powered("write")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    if (!file->writable) {
        errno = EBADF;
        return -1;
    }
    std::string& bytes = file->inode->data;
    std::uint64_t at = file->append ? bytes.size() : file->offset;
    if (bytes.size() < at + size) bytes.resize(at + size);
    bytes.replace(at, size, data, size);
    file->offset = at + size;
    return static_cast<ssize_t>(size);
}

int FaultFileSystem::fsync(int fd) {
    if (!powered("fsync")) return -1;
    auto found = open_.find(fd);
    if (found == open_.end()) {
        errno = EBADF;
        return -1;
    }
    if (found->second.inode)
        found->second.inode->synced = found->second.inode->data;
    else
        synced_names_ = names_;
    return 0;
}

int FaultFileSystem::ftruncate(int fd, std::uint64_t size) {
    if (!powered("ftruncate")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    file->inode->data.resize(size);
    return 0;
}

int FaultFileSystem::fstat(int fd, struct stat& info) {
    if (!powered("fstat")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    info = {};
    info.st_mode = S_IFREG | file->inode->mode;
    info.st_size = static_cast<off_t>(file->inode->data.size());
    info.st_uid = ::geteuid();
    info.st_gid = ::getegid();
    return 0;
}

int FaultFileSystem::fchown(int fd, uid_t, gid_t) {
    if (!powered("fchown")) return -1;
    return open_file(fd) ? 0 : -1;
}

int FaultFileSystem::fchmod(int fd, mode_t mode) {
    if (!powered("fchmod")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    file->inode->mode = mode;
    return 0;
}

int FaultFileSystem::set_blocking(int fd) {
    if (!powered("set_blocking")) return -1;
    return open_.count(fd) ? 0 : -1;
}

int FaultFileSystem::flock(int fd, int) {
    if (!powered("flock")) return -1;
    return open_.count(fd) ? 0 : -1;
}

int FaultFileSystem::rename(const std::string& from, const std::string& to) {
    if (!powered("rename " + from + " " + to)) return -1;
    auto found = names_.find(name_of(from));
    if (found == names_.end() || name_of(to).empty()) {
        errno = ENOENT;
        return -1;
    }
    auto inode = found->second;
    names_.erase(found);
    names_[name_of(to)] = inode;
    return 0;
}

int FaultFileSystem::unlink(const std::string& path) {
    if (!powered("unlink " + path)) return -1;
    if (names_.erase(name_of(path)) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int FaultFileSystem::lstat(const std::string& path, struct stat& info) {
    if (!powered("lstat " + path)) return -1;
    info = {};
    if (path == dir_) {
        info.st_mode = S_IFDIR | 0755;
        return 0;
    }
    auto found = names_.find(name_of(path));
    if (found == names_.end()) {
        errno = ENOENT;
        return -1;
    }
    info.st_mode = S_IFREG | found->second->mode;
    info.st_size = static_cast<off_t>(found->second->data.size());
    info.st_uid = ::geteuid();
    info.st_gid = ::getegid();
    return 0;
}

int FaultFileSystem::readlink(const std::string& path, std::string&) {
    if (!powered("readlink " + path)) return -1;
    errno = EINVAL;
    return -1;
}

int FaultFileSystem::realpath(const std::string& path, std::string& resolved) {
    if (!powered("realpath " + path)) return -1;
    if (path != dir_ && !names_.count(name_of(path))) {
        errno = ENOENT;
        return -1;
    }
    resolved = path;
    return 0;
}
