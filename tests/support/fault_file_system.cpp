/*
 * Keeps one directory of files in memory, where each inode holds its bytes twice: as a running
 * program sees them, and as a power loss would leave them. The names are kept twice in the same
 * way. Writes and renames change only the first copy; fsync carries it to the second, bytes
 * through a file's descriptor and names through the directory's. The calls that stand for system
 * calls pass through powered first, which logs them and can cut the power; the helpers that set up
 * or inspect files bypass it, so they are neither logged nor counted.
 */
#include "support/fault_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

FaultFileSystem::FaultFileSystem(std::string dir) : dir_(std::move(dir)) {}

// next_inode_ only moves forward, so two calls never give the same number and a file put in
// another's place shows a new st_ino.
std::shared_ptr<FaultFileSystem::Inode> FaultFileSystem::new_inode() {
    auto inode = std::make_shared<Inode>();
    inode->inode = next_inode_++;
    touch(*inode);
    return inode;
}

void FaultFileSystem::touch(Inode& inode) {
    // The clock is a counter, not the time: each change gets a tick of its own. While it is held,
    // changes share one tick, and ctime cannot tell them apart.
    if (!clock_held_) ++clock_;
    inode.changed = clock_;
}

void FaultFileSystem::stat_of(const Inode& inode, struct stat& info) const {
    info = {};
    info.st_dev = 1;
    info.st_ino = inode.inode;
    info.st_mode = S_IFREG | inode.mode;
    info.st_nlink = 1;  // one directory, and no links in it
    info.st_size = static_cast<off_t>(inode.data.size());
    info.st_ctim.tv_sec = inode.changed;
    info.st_uid = inode.owner;
    info.st_gid = inode.group;
}

void FaultFileSystem::put(const std::string& name, const std::string& bytes, mode_t mode, std::uint64_t number) {
    auto inode = new_inode();
    // Both copies of the bytes and both name tables are set, so the file counts as already on disk
    // without any fsync.
    inode->data = inode->synced = bytes;
    if (mode) inode->mode = mode;
    if (number) {
        inode->inode = number;
        // Keeps later numbers clear of a chosen one: with next_inode_ at 3, number 50 moves it to
        // 51, while number 2 leaves it alone.
        if (next_inode_ <= number) next_inode_ = number + 1;
    }
    names_[name] = inode;
    synced_names_[name] = inode;
}

void FaultFileSystem::edit(const std::string& name, const std::string& bytes, bool keep_ctime) {
    // The inode stays the same, so descriptors already open see the new bytes; after replace they
    // would still read the old ones. A name that is not there makes at throw.
    Inode& inode = *names_.at(name);
    inode.data = inode.synced = bytes;
    if (!keep_ctime) touch(inode);
}

void FaultFileSystem::replace(const std::string& name, const std::string& bytes, bool keep_ctime) {
    // Read before the name gets its new inode, since new_inode stamps that one with a fresh tick.
    long changed = names_.at(name)->changed;
    auto inode = new_inode();
    if (keep_ctime) inode->changed = changed;
    inode->data = inode->synced = bytes;
    names_[name] = inode;
    synced_names_[name] = inode;
}

std::string FaultFileSystem::read(const std::string& name) const { return names_.at(name)->data; }

void FaultFileSystem::set_owner(const std::string& name, uid_t owner, gid_t group) {
    Inode& inode = *names_.at(name);
    inode.owner = owner;
    inode.group = group;
    touch(inode);
}

void FaultFileSystem::set_mode(const std::string& name, mode_t mode) {
    Inode& inode = *names_.at(name);
    inode.mode = mode;
    touch(inode);
}

long FaultFileSystem::count(const std::string& what) const {
    // Entries are compared whole: an open counts only as "open " with its full path, while a write
    // is logged as plain "write" for any file.
    return static_cast<long>(std::count(log_.begin(), log_.end(), what));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FaultFileSystem::writebacks(const std::string& name) const {
    // The space at the end keeps one name from matching a longer one that begins with it. With
    // dir_ "/board", the entry "start_writeback /board/list 4 8" gives the pair (4, 8).
    const std::string call = "start_writeback " + dir_ + "/" + name + " ";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const std::string& made : log_) {
        if (made.rfind(call, 0) != 0) continue;
        std::size_t space = made.find(' ', call.size());
        ranges.emplace_back(std::stoull(made.substr(call.size(), space - call.size())),
                            std::stoull(made.substr(space + 1)));
    }
    return ranges;
}

std::optional<std::string> FaultFileSystem::after_power_loss(const std::string& name, bool data_kept,
                                                             bool names_kept) const {
    // Names and bytes are chosen separately, as a disk may keep either without the other. A file
    // created, written and synced, but whose directory was not, is gone when names_kept is false
    // and whole when it is true.
    const Names& names = names_kept ? names_ : synced_names_;
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return data_kept ? found->second->data : found->second->synced;
}

std::optional<std::pair<std::uint64_t, mode_t>> FaultFileSystem::file_after_power_loss(const std::string& name,
                                                                                       bool names_kept) const {
    const Names& names = names_kept ? names_ : synced_names_;
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    // The mode has no second copy: a change to it shows here without an fsync.
    return std::make_pair(static_cast<std::uint64_t>(found->second->inode), found->second->mode);
}

bool FaultFileSystem::powered(const std::string& what) {
    log_.push_back(what);
    // Calls count from zero: with crash_at_ 2, two calls succeed and the third fails. From then on
    // lost_power_ makes each further call fail with EIO. The failing call is in the log too, and a
    // negative crash_at_ sets no crash.
    if (crash_at_ >= 0 && calls_ >= crash_at_) lost_power_ = true;
    ++calls_;
    if (lost_power_) errno = EIO;
    return !lost_power_;
}

std::string FaultFileSystem::name_of(const std::string& path) const {
    // Only paths directly inside dir_ have a name. For "/board", "/board/list" gives "list", while
    // "/board/", "/boards/x" and "/board/a/b" give "". The length test comes first so that the
    // index after it stays in range.
    if (path.size() <= dir_.size() + 1 || path.compare(0, dir_.size(), dir_) != 0 || path[dir_.size()] != '/')
        return "";
    std::string name = path.substr(dir_.size() + 1);
    return name.find('/') == std::string::npos ? name : "";
}

FaultFileSystem::Open* FaultFileSystem::open_file(int fd) {
    auto found = open_.find(fd);
    // A directory's descriptor has no inode, so using it as a file fails with EBADF, just as an
    // unknown number does.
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
        if (refuse_directory_) {
            errno = EACCES;
            return -1;
        }
        // An Open without an inode stands for the directory; fsync tells the two kinds apart by
        // this.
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
        auto inode = new_inode();
        // Acts as a umask of 022: a mode of 0666 becomes 0644.
        inode->mode = mode & ~mode_t{022};
        // The name enters names_ only, so until the directory is synced a power loss may take the
        // new file away.
        found = names_.emplace(name, inode).first;
    }
    Open file;
    file.inode = found->second;
    file.append = flags & O_APPEND;
    file.writable = (flags & O_ACCMODE) != O_RDONLY;
    // The path as opened, used for the log; a later rename does not change it.
    file.name = path;
    open_[next_fd_] = file;
    return next_fd_++;
}

int FaultFileSystem::close(int fd) {
    bool on = powered("close");
    open_.erase(fd);  // a process that loses power has no descriptors either
    return on ? 0 : -1;
}

ssize_t FaultFileSystem::pread(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    // Looked up before powered, so that the log names the file even when this is the call that
    // fails.
    auto named = open_.find(fd);
    if (!powered("pread" + (named == open_.end() ? std::string() : " " + named->second.name))) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    const std::string& data = file->inode->data;
    // Zero is the end of the file, and the test keeps the subtraction below from wrapping. With 10
    // bytes, offset 8 and size 4, two bytes are read.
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
    // A write past the end fills the gap with zero bytes: 3 bytes at offset 10 of a 4-byte file
    // make it 13 long, with zeros from 4 to 9.
    if (bytes.size() < at + size) bytes.resize(at + size);
    bytes.replace(at, size, data, size);
    file->offset = at + size;
    touch(*file->inode);
    return static_cast<ssize_t>(size);
}

ssize_t FaultFileSystem::copy_file_range(int in, std::uint64_t in_offset, int out, std::size_t size) {
    if (!powered("copy_file_range")) return -1;
    Open* from = open_file(in);
    Open* to = open_file(out);
    if (!from || !to) return -1;
    if (refuse_copy_) {
        errno = EXDEV;
        return -1;
    }
    // As on Linux, a target opened with O_APPEND is refused with EBADF.
    if (!to->writable || to->append) {
        errno = EBADF;
        return -1;
    }
    const std::string& source = from->inode->data;
    if (in_offset >= source.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(size, source.size() - in_offset);
    // Taken as a copy first, because both descriptors may share an inode, and the resize would
    // then change the source as well.
    std::string piece = source.substr(in_offset, n);
    std::string& bytes = to->inode->data;
    if (bytes.size() < to->offset + n) bytes.resize(to->offset + n);
    bytes.replace(to->offset, n, piece);
    to->offset += n;
    touch(*to->inode);
    return static_cast<ssize_t>(n);
}

int FaultFileSystem::fgetxattr(int fd, const std::string& name, std::string& value) {
    if (!powered("fgetxattr")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    auto found = file->inode->attributes.find(name);
    if (found == file->inode->attributes.end()) {
        errno = ENODATA;
        return -1;
    }
    value = found->second;
    return 0;
}

int FaultFileSystem::fsetxattr(int fd, const std::string& name, const std::string& value) {
    if (!powered("fsetxattr")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    file->inode->attributes[name] = value;
    touch(*file->inode);
    return 0;
}

int FaultFileSystem::fsync(int fd) {
    if (!powered("fsync")) return -1;
    // Not open_file, which would turn away the directory's descriptor.
    auto found = open_.find(fd);
    if (found == open_.end()) {
        errno = EBADF;
        return -1;
    }
    // Syncing the directory fixes which inode each name means, not its bytes: a file renamed into
    // place without its own fsync still shows its older synced bytes.
    if (found->second.inode)
        found->second.inode->synced = found->second.inode->data;
    else
        synced_names_ = names_;
    return 0;
}

// The disk may have taken some of it: no more is sure than before, which
// is all a power loss here can show.
int FaultFileSystem::start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
    auto named = open_.find(fd);
    std::string name = named == open_.end() ? std::string() : " " + named->second.name;
    // writebacks reads this entry back, so the order of path, offset and size must match there.
    if (!powered("start_writeback" + name + " " + std::to_string(offset) + " " + std::to_string(size))) return -1;
    return open_file(fd) ? 0 : -1;
}

int FaultFileSystem::ftruncate(int fd, std::uint64_t size) {
    if (!powered("ftruncate")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    // Only the current bytes are cut, or extended with zeros; the synced copy keeps its old length
    // until an fsync.
    file->inode->data.resize(size);
    touch(*file->inode);
    return 0;
}

int FaultFileSystem::fstat(int fd, struct stat& info) {
    if (!powered("fstat")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    stat_of(*file->inode, info);
    return 0;
}

int FaultFileSystem::fchown(int fd, uid_t, gid_t) {
    if (!powered("fchown")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    touch(*file->inode);
    return 0;
}

int FaultFileSystem::fchmod(int fd, mode_t mode) {
    if (!powered("fchmod")) return -1;
    Open* file = open_file(fd);
    if (!file) return -1;
    file->inode->mode = mode;
    touch(*file->inode);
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
    // Held here because erase ends the iterator. An inode that to named before lives on while a
    // descriptor or synced_names_ still holds it.
    auto inode = found->second;
    names_.erase(found);
    names_[name_of(to)] = inode;
    touch(*inode);
    return 0;
}

int FaultFileSystem::unlink(const std::string& path) {
    if (!powered("unlink " + path)) return -1;
    // Only the current name goes: open descriptors keep working, and a power loss can bring the
    // file back until the directory is synced.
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
    stat_of(*found->second, info);
    return 0;
}

int FaultFileSystem::readlink(const std::string& path, std::string&) {
    if (!powered("readlink " + path)) return -1;
    // There are no links here, and EINVAL is what readlink reports for a path that is not one.
    errno = EINVAL;
    return -1;
}

int FaultFileSystem::realpath(const std::string& path, std::string& resolved) {
    if (!powered("realpath " + path)) return -1;
    if (path != dir_ && !names_.count(name_of(path))) {
        errno = ENOENT;
        return -1;
    }
    // Without links, a path that exists is already its own resolved form.
    resolved = path;
    return 0;
}
