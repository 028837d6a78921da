#include "list_file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "block_buffer.h"

namespace {

constexpr char ctrl_z = 0x1A;
constexpr std::uint64_t lines_per_entry = field_count;
constexpr std::size_t copy_block_size = std::size_t{128} * 1024;
// Small enough to stay in the cache while it is scanned.
constexpr std::size_t scan_block_size = std::size_t{128} * 1024;
constexpr int max_link_hops = 40;

std::string error_text(int error) { return std::strerror(error); }

Status failure(Status::Kind kind, std::string text) {
    Status status;
    status.kind = kind;
    status.text = std::move(text);
    return status;
}

Status changed_meanwhile() { return failure(Status::Kind::changed, "the list changed meanwhile"); }

Status open_failure(int error) { return failure(Status::Kind::cannot_open, open_error_text(error)); }

// The line ends in data, eight bytes at a time.
std::uint64_t count_line_ends(const char* data, std::size_t size) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u, lfs = ones * '\n';
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= lfs;
        // A zero byte of word is a line end; this marks exactly those bytes.
        std::uint64_t zeros = ~(((word & ~highs) + ~highs) | word | ~highs);
        count += static_cast<std::uint64_t>(__builtin_popcountll(zeros));
    }
    for (; i < size; ++i) count += data[i] == '\n';
    return count;
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncs the directory that holds path, so that a new name in it lasts. A
// file system that cannot sync a directory (EINVAL) is taken at its word.
Status sync_directory(FileSystem& fs, const std::string& path) {
    FsFd directory(fs, fs.open(directory_of(path), O_RDONLY | O_DIRECTORY, 0));
    if (!directory.ok()) return status_from_errno(errno);
    if (fs.fsync(directory.get()) != 0 && errno != EINVAL) return status_from_errno(errno);
    return Status::success();
}

// Where the data of a list ends, and how its last entry ends.
struct DataEnd {
    std::uint64_t at = 0;             // the first Ctrl-Z, or the size
    std::uint64_t line_ends = 0;      // in the data
    std::uint64_t after_entries = 0;  // just after the last whole entry's line end
    bool open_last_line = false;      // bytes other than CR after the last line end
};

bool find_data_end(FileSystem& fs, int fd, std::uint64_t size, DataEnd& end) {
    BlockBuffer buffer(scan_block_size);
    char* block = buffer.get();
    std::uint64_t offset = 0;
    while (offset < size) {
        std::uint64_t want = size - offset < scan_block_size ? size - offset : scan_block_size;
        ssize_t n = fs.pread(fd, block, static_cast<std::size_t>(want), offset);
        if (n < 0) return false;
        if (n == 0) break;
        std::size_t length = static_cast<std::size_t>(n);
        const void* z = std::memchr(block, ctrl_z, length);
        std::size_t data = z ? static_cast<std::size_t>(static_cast<const char*>(z) - block) : length;
        std::uint64_t before = end.line_ends;
        end.line_ends += count_line_ends(block, data);
        // The last line end that closes an entry, found from the block's end.
        std::uint64_t closing = end.line_ends / lines_per_entry * lines_per_entry;
        if (closing > before) {
            std::uint64_t skip = end.line_ends - closing;
            std::size_t at = data;
            for (;;) {
                const void* lf = ::memrchr(block, '\n', at);
                at = static_cast<std::size_t>(static_cast<const char*>(lf) - block);
                if (skip-- == 0) break;
            }
            end.after_entries = offset + at + 1;
        }
        for (std::size_t i = data; i > 0; --i) {
            char c = block[i - 1];
            if (c == '\r') continue;
            end.open_last_line = c != '\n';
            break;
        }
        offset += data;
        if (z) break;
    }
    end.at = offset;
    return true;
}

// Copies [from, to) of in to the end of out, which is written bytes long,
// counting the line ends and Ctrl-Z bytes copied when asked. Writes end on
// block boundaries of out: a copy that runs misaligned after a removed entry
// makes the page cache build small pieces, which costs the copy and the
// fsync after it about a tenth more.
struct Copy {
    FileSystem& fs;
    int in;
    int out;
    char* buffer;
    std::uint64_t written = 0;
    std::uint64_t line_ends = 0;
    bool ctrl_z_seen = false;

    bool range(std::uint64_t from, std::uint64_t to, bool count) {
        while (from < to) {
            std::uint64_t want = copy_block_size - written % copy_block_size;
            if (to - from < want) want = to - from;
            ssize_t n = fs.pread(in, buffer, static_cast<std::size_t>(want), from);
            if (n < 0) return false;
            if (n == 0) {
                errno = EIO;  // the file shrank under the lock: someone writes without it
                return false;
            }
            std::size_t got = static_cast<std::size_t>(n);
            if (count) {
                line_ends += count_line_ends(buffer, got);
                ctrl_z_seen = ctrl_z_seen || std::memchr(buffer, ctrl_z, got);
            }
            if (!write_all(fs, out, buffer, got)) return false;
            from += got;
            written += got;
        }
        return true;
    }
};

// Whether the bytes at offset are still the entry shown: the same length,
// bytes and digest, eleven lines the last of which ends it, no Ctrl-Z, and
// (when owner is given) its owner line owned by owner.
Status verify_entry(FileSystem& fs, int in, const ShownEntry& shown, const std::string* owner, char* buffer) {
    if (shown.length == 0 || shown.head.size() != std::min<std::uint64_t>(shown.length, ShownEntry::head_limit))
        return changed_meanwhile();
    EntryDigest digest;
    std::string nobody;
    OwnerLineMatch match(owner ? *owner : nobody);
    constexpr std::uint64_t owner_line = static_cast<std::uint64_t>(Field::owner);
    std::uint64_t line = 0;
    std::uint64_t done = 0;
    char last = 0;
    while (done < shown.length) {
        std::uint64_t want = shown.length - done < copy_block_size ? shown.length - done : copy_block_size;
        ssize_t n = fs.pread(in, buffer, static_cast<std::size_t>(want), shown.offset + done);
        if (n < 0) return status_from_errno(errno);
        if (n == 0) return changed_meanwhile();
        std::size_t got = static_cast<std::size_t>(n);
        if (done < shown.head.size()) {
            std::size_t compare = std::min<std::uint64_t>(got, shown.head.size() - done);
            if (std::memcmp(buffer, shown.head.data() + done, compare) != 0) return changed_meanwhile();
        }
        if (std::memchr(buffer, ctrl_z, got)) return changed_meanwhile();
        digest.add(buffer, got);
        for (const char* at = buffer; at < buffer + got;) {
            const char* lf =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(buffer + got - at)));
            const char* stop = lf ? lf : buffer + got;
            if (line == owner_line) match.add(at, static_cast<std::size_t>(stop - at));
            if (!lf) break;
            ++line;
            at = lf + 1;
        }
        last = buffer[got - 1];
        done += got;
    }
    if (digest.value() != shown.digest || line != lines_per_entry || last != '\n') return changed_meanwhile();
    if (owner && !match.owned()) return changed_meanwhile();
    return Status::success();
}

// Opens the new list beside target; one left there is a dead process's and
// goes, since under the lock nobody else builds one.
int open_new_list(FileSystem& fs, const std::string& temp, mode_t mode) {
    int fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno == EEXIST && fs.unlink(temp) == 0)
        fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    return fd;
}

// The steps every replacement of the list shares: a new file beside it,
// which is removed unless it is committed, that is synced, renamed over the
// list and its directory synced.
class NewList {
public:
    NewList(FileSystem& fs, const std::string& target)
        : fs_(fs), target_(target), temp_(new_list_path(target)), out_(fs) {}
    ~NewList() {
        if (created_ && !renamed_) fs_.unlink(temp_);
    }
    NewList(const NewList&) = delete;
    NewList& operator=(const NewList&) = delete;

    /// For a list not created yet: mode 0666 less the umask.
    Status create() {
        out_.reset(open_new_list(fs_, temp_, 0666));
        if (!out_.ok()) return open_failure(errno);
        created_ = true;
        return Status::success();
    }

    /// With the list's mode bits and group (or not_permitted) and, where
    /// allowed, its owner: every caller who could write the list still can.
    Status create_like(const struct stat& info) {
        out_.reset(open_new_list(fs_, temp_, 0600));
        if (!out_.ok()) return status_from_errno(errno);
        created_ = true;
        // The mode last, since a change of owner may clear its set-id bits.
        if (fs_.fchown(out_.get(), info.st_uid, info.st_gid) != 0) {
            if (errno != EPERM) return status_from_errno(errno);
            if (fs_.fchown(out_.get(), static_cast<uid_t>(-1), info.st_gid) != 0) {
                Status status = status_from_errno(errno);
                status.text = "the list's group could not be kept: " + status.text;
                return status;
            }
        }
        if (fs_.fchmod(out_.get(), info.st_mode & 07777) != 0) return status_from_errno(errno);
        return Status::success();
    }

    int fd() const { return out_.get(); }

    Status commit() {
        if (fs_.fsync(out_.get()) != 0) return status_from_errno(errno);
        if (out_.close() != 0) return status_from_errno(errno);
        if (fs_.rename(temp_, target_) != 0) return status_from_errno(errno);
        renamed_ = true;
        return sync_directory(fs_, target_);
    }

private:
    FileSystem& fs_;
    const std::string& target_;
    std::string temp_;
    FsFd out_;
    bool created_ = false;
    bool renamed_ = false;
};

// Only a process that may write the list itself may replace it; gives the
// list opened for reading and what it is.
Status open_list_to_replace(FileSystem& fs, const std::string& target, FsFd& list, struct stat& info) {
    int check = open_regular(fs, target, O_WRONLY | O_NOFOLLOW, 0, info);
    if (check < 0) return errno == not_a_regular_file ? open_failure(errno) : status_from_errno(errno);
    fs.close(check);
    list.reset(open_regular(fs, target, O_RDONLY | O_NOFOLLOW, 0, info));
    if (!list.ok()) return errno == not_a_regular_file ? open_failure(errno) : status_from_errno(errno);
    return Status::success();
}

// A sink into the new list that lets through whole stored entries only:
// eleven line ends each, the last byte a line end, no Ctrl-Z.
class EntrySink : public ListSink {
public:
    EntrySink(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
    bool write(std::string_view bytes) override {
        if (failed_) return false;
        if (bytes.empty()) return true;
        line_ends_ += count_line_ends(bytes.data(), bytes.size());
        ctrl_z_ = ctrl_z_ || bytes.find(ctrl_z) != std::string_view::npos;
        last_ = bytes.back();
        if (write_all(fs_, fd_, bytes.data(), bytes.size())) return true;
        failed_ = true;
        error_ = errno;
        return false;
    }
    /// What the write came to, given what the producer gave.
    Status result(const Status& produced) const {
        if (failed_) return status_from_errno(error_);
        if (!produced.ok()) return produced;
        if (ctrl_z_ || line_ends_ % lines_per_entry != 0 || (line_ends_ > 0 && last_ != '\n'))
            return failure(Status::Kind::io_error, "the bytes to write are not whole entries");
        return Status::success();
    }

private:
    FileSystem& fs_;
    int fd_;
    bool failed_ = false;
    int error_ = 0;
    std::uint64_t line_ends_ = 0;
    bool ctrl_z_ = false;
    char last_ = '\n';
};

// The first Add: the list comes into being whole, by the same new file and
// rename as a rewrite, so that no power loss leaves it empty or cut.
Status create_list(const ListLock& lock, std::string_view entries) {
    FileSystem& fs = lock.fs();
    NewList created(fs, lock.list_path());
    Status status = created.create();
    if (!status.ok()) return status;
    if (!write_all(fs, created.fd(), entries.data(), entries.size())) return status_from_errno(errno);
    return created.commit();
}

// append_entries without a lock: why it cannot be taken.
Status lock_failure(FileSystem& fs, const std::string& listname, const ListLock& lock) {
    // With no lock file, tell the caller plainly when the list itself
    // cannot be opened either.
    if (lock.status().kind == Status::Kind::io_error) {
        struct stat info;
        int probe = open_regular(fs, listname, O_WRONLY | O_APPEND, 0, info);
        if (probe < 0) return open_failure(errno);
        fs.close(probe);
    }
    return lock.status();
}

// Where entries appended to the list at fd go, and what goes before them.
struct AppendPlace {
    std::uint64_t at = 0;
    const char* line_end = "";
};

bool find_append_place(FileSystem& fs, int fd, std::uint64_t size, AppendPlace& place) {
    DataEnd end;
    if (!find_data_end(fs, fd, size, end)) return false;
    place.at = end.at;
    std::uint64_t open_lines = end.line_ends % lines_per_entry;
    if (open_lines == lines_per_entry - 1 && end.open_last_line) {
        place.line_end = "\r\n";  // the last entry lacks only its last line end
    } else if (open_lines != 0 || end.open_last_line) {
        place.at = end.after_entries;  // before a partial entry, which stays after
    }
    return true;
}

}  // namespace

std::string new_list_path(const std::string& list_path) {
    return directory_of(list_path) + "/." + base_of(list_path) + ".kelvora-new";
}

Status status_from_errno(int error) {
    bool refused = error == EACCES || error == EPERM || error == EROFS;
    return failure(refused ? Status::Kind::not_permitted : Status::Kind::io_error, error_text(error));
}

std::string stored_value(std::string_view answer) {
    std::string value;
    value.reserve(answer.size());
    for (char c : answer)
        if (c != '\r' && c != '\n' && c != ctrl_z) value += c;
    return value;
}

bool format_entry(const BBS& bbs, std::string& out) {
    std::size_t size = 0;
    for (int i = 0; i < field_count; ++i) {
        const std::string& value = field_of(bbs, static_cast<Field>(i));
        if (value.find_first_of("\r\n\x1a") != std::string::npos) return false;
        size += value.size() + 2;
    }
    out.reserve(out.size() + size);
    for (int i = 0; i < field_count; ++i) {
        out += field_of(bbs, static_cast<Field>(i));
        out += "\r\n";
    }
    return true;
}

Status resolve_list_path(FileSystem& fs, const std::string& listname, std::string& resolved) {
    std::string path = listname;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        if (fs.realpath(path, resolved) == 0) return Status::success();
        if (errno != ENOENT) return failure(Status::Kind::io_error, listname + ": " + error_text(errno));
        // A link to a list not created yet leads to where it will be.
        struct stat info;
        std::string target;
        if (fs.lstat(path, info) == 0 && S_ISLNK(info.st_mode) && fs.readlink(path, target) == 0) {
            if (target.empty() || target[0] != '/') target.insert(0, directory_of(path) + "/");
            path = target;
            continue;
        }
        std::string directory;
        if (fs.realpath(directory_of(path), directory) != 0)
            return failure(Status::Kind::io_error, listname + ": " + error_text(errno));
        resolved = (directory == "/" ? "" : directory) + "/" + base_of(path);
        return Status::success();
    }
    return failure(Status::Kind::io_error, listname + ": " + error_text(ELOOP));
}

ListLock::ListLock(const std::string& listname, std::chrono::milliseconds wait, FileSystem& fs) : fs_(&fs) {
    status_ = resolve_list_path(fs, listname, list_path_);
    if (!status_.ok()) return;
    struct stat info;
    if (fs.lstat(list_path_, info) == 0 && !S_ISREG(info.st_mode)) {
        status_ = open_failure(not_a_regular_file);
        return;
    }
    std::string lock_path = list_path_ + ".lock";
    int fd = open_regular(fs, lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0660, info);
    // A lock file that exists may serve read-only, in a directory we cannot write.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open_regular(fs, lock_path, O_RDONLY | O_NOFOLLOW, 0, info);
    if (fd < 0) {
        status_ = failure(Status::Kind::io_error, lock_path + ": " + open_error_text(errno));
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (fs.flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            status_ = failure(Status::Kind::io_error, lock_path + ": " + error_text(errno));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            status_ = failure(Status::Kind::busy, "the list file is busy, try again in a moment");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs.close(fd);
}

ListLock::~ListLock() {
    if (fd_ >= 0) fs_->close(fd_);  // closing releases the lock
}

Status append_entries(const std::string& listname, std::string_view entries, FileSystem& fs) {
    ListLock lock(listname, ListLock::default_wait, fs);
    if (!lock.held()) return lock_failure(fs, listname, lock);
    const std::string& path = lock.list_path();
    struct stat info;
    int fd = open_regular(fs, path, O_RDWR | O_APPEND | O_NOFOLLOW, 0, info);
    if (fd < 0 && errno == ENOENT) return create_list(lock, entries);
    if (fd < 0) return open_failure(errno);
    FsFd list(fs, fd);
    std::uint64_t old_size = static_cast<std::uint64_t>(info.st_size);

    AppendPlace place;
    if (!find_append_place(fs, fd, old_size, place)) return status_from_errno(errno);
    std::string bytes = place.line_end;
    bytes.append(entries.data(), entries.size());
    if (place.at < old_size) {
        list.reset();
        return rewrite_list(lock, {ListEdit{place.at, nullptr, bytes}}, nullptr);
    }

    // One write: with O_APPEND under the lock, all of it or a failure.
    ssize_t n = fs.write(fd, bytes.data(), bytes.size());
    bool whole = n == static_cast<ssize_t>(bytes.size());
    if (!whole || fs.fsync(fd) != 0) {
        Status status = n < 0 || whole ? status_from_errno(errno) : Status{Status::Kind::io_error, ""};
        if (n >= 0 && !whole) status.text = "the disk is full or the file is too large";
        if (fs.ftruncate(fd, old_size) != 0) {
            status.text += "; the list file could not be cut back: " + error_text(errno);
        }
        return status;
    }
    if (list.close() != 0) return status_from_errno(errno);
    return Status::success();
}

Status append_entries_from(const std::string& listname, const ListProducer& entries, FileSystem& fs) {
    ListLock lock(listname, ListLock::default_wait, fs);
    if (!lock.held()) return lock_failure(fs, listname, lock);
    const std::string& target = lock.list_path();
    NewList out(fs, target);
    struct stat info;
    int check = open_regular(fs, target, O_WRONLY | O_NOFOLLOW, 0, info);
    if (check < 0 && errno != ENOENT) return open_failure(errno);
    Status status;
    if (check < 0) {
        status = out.create();
        if (!status.ok()) return status;
        EntrySink sink(fs, out.fd());
        status = sink.result(entries(sink));
        return status.ok() ? out.commit() : status;
    }

    fs.close(check);
    FsFd list(fs, open_regular(fs, target, O_RDONLY | O_NOFOLLOW, 0, info));
    if (!list.ok()) return open_failure(errno);
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    AppendPlace place;
    if (!find_append_place(fs, list.get(), size, place)) return status_from_errno(errno);
    status = out.create_like(info);
    if (!status.ok()) return status;
    BlockBuffer buffer(copy_block_size);
    Copy copy{fs, list.get(), out.fd(), buffer.get()};
    if (!copy.range(0, place.at, false) || !write_all(fs, out.fd(), place.line_end, std::strlen(place.line_end)))
        return status_from_errno(errno);
    EntrySink sink(fs, out.fd());
    status = sink.result(entries(sink));
    if (!status.ok()) return status;
    if (!copy.range(place.at, size, false)) return status_from_errno(errno);
    return out.commit();
}

Status rewrite_list(const ListLock& lock, const std::vector<ListEdit>& edits, const std::string* owner) {
    if (!lock.held()) return status_from_errno(ENOLCK);
    FileSystem& fs = lock.fs();
    FsFd list(fs);
    struct stat info;
    Status status = open_list_to_replace(fs, lock.list_path(), list, info);
    if (!status.ok()) return status;
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t next = 0;
    for (const ListEdit& edit : edits) {
        std::uint64_t length = edit.shown ? edit.shown->length : 0;
        if (edit.offset < next) return status_from_errno(EINVAL);
        if (edit.offset > size || length > size - edit.offset) return changed_meanwhile();
        next = edit.offset + length;
    }

    NewList out(fs, lock.list_path());
    status = out.create_like(info);
    if (!status.ok()) return status;
    BlockBuffer buffer(copy_block_size);
    Copy copy{fs, list.get(), out.fd(), buffer.get()};
    std::uint64_t from = 0;
    for (const ListEdit& edit : edits) {
        if (!copy.range(from, edit.offset, true)) return status_from_errno(errno);
        from = edit.offset;
        if (edit.shown) {
            if (copy.ctrl_z_seen || copy.line_ends % lines_per_entry != 0) return changed_meanwhile();
            Status same = verify_entry(fs, list.get(), *edit.shown, owner, buffer.get());
            if (!same.ok()) return same;
            from += edit.shown->length;
            copy.line_ends += lines_per_entry;
        }
        if (!write_all(fs, out.fd(), edit.replacement.data(), edit.replacement.size())) return status_from_errno(errno);
        copy.written += edit.replacement.size();
    }
    if (!copy.range(from, size, false)) return status_from_errno(errno);
    return out.commit();
}

Status replace_list(const ListLock& lock, const ListProducer& contents) {
    if (!lock.held()) return status_from_errno(ENOLCK);
    FileSystem& fs = lock.fs();
    FsFd list(fs);
    struct stat info;
    Status status = open_list_to_replace(fs, lock.list_path(), list, info);
    if (!status.ok()) return status;
    list.reset();
    NewList out(fs, lock.list_path());
    status = out.create_like(info);
    if (!status.ok()) return status;
    EntrySink sink(fs, out.fd());
    status = sink.result(contents(sink));
    return status.ok() ? out.commit() : status;
}
