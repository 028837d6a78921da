#include "list/list_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/block_buffer.h"
#include "list/line_value.h"
#include "list/list_format.h"
#include "list/list_reader.h"

namespace {

constexpr std::size_t copy_block_size = std::size_t{128} * 1024;
// Small enough to stay in the cache while it is scanned.
constexpr std::size_t scan_block_size = std::size_t{128} * 1024;
// How much of a long write waits in the page cache before its writing to
// the disk is started: the copy then overlaps the disk's work, and the
// fsync at its end waits for the last piece alone. Small enough that the
// disk starts early, large enough for long requests.
constexpr std::uint64_t writeback_step = std::uint64_t{4} << 20;

// Starts the disk on [started, end) of fd once that is a step long.
void start_writeback_behind(FileSystem& fs, int fd, std::uint64_t end, std::uint64_t& started) {
    if (end - started < writeback_step) return;
    fs.start_writeback(fd, started, end - started);
    started = end;
}

// The bytes of a new file written so far, and the writing to its device
// started behind them.
class WrittenBytes {
public:
    explicit WrittenBytes(FileSystem& fs) : fs_(fs) {}
    std::uint64_t total() const { return total_; }
    void add(int fd, std::uint64_t size) {
        total_ += size;
        start_writeback_behind(fs_, fd, total_, started_);
    }

private:
    FileSystem& fs_;
    std::uint64_t total_ = 0;
    std::uint64_t started_ = 0;
};

// Syncs the directory that holds path, so that a new name in it lasts. A
// file system that cannot sync a directory (EINVAL) is taken at its word.
// The name is in place already: a failure is a warning, never a failure.
Status sync_directory(FileSystem& fs, const std::string& path) {
    Fd directory(fs, fs.open(directory_of(path), O_RDONLY | O_DIRECTORY, 0));
    Status status;
    if (!directory.ok() || (fs.fsync(directory.get()) != 0 && errno != EINVAL))
        status.warning = "the directory could not be synced: " + std::string(std::strerror(errno));
    return status;
}

// Whether bytes are whole stored entries: eleven line ends each, the last
// byte a line end, no Ctrl-Z.
bool whole_entries(std::string_view bytes) {
    return bytes.find(ctrl_z) == std::string_view::npos &&
           count_line_ends(bytes.data(), bytes.size()) % lines_per_entry == 0 &&
           (bytes.empty() || bytes.back() == '\n');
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

// The new bytes and where they go in a list that ends as end says: before a
// Ctrl-Z, before a partial entry, after a CR LF that only the last line lacks.
std::uint64_t append_point(const DataEnd& end, std::string_view entries, std::string& bytes) {
    std::uint64_t at = end.at;
    std::uint64_t open_lines = end.line_ends % lines_per_entry;
    if (open_lines == lines_per_entry - 1 && end.open_last_line) {
        bytes = "\r\n";  // the last entry lacks only its last line end
    } else if (open_lines != 0 || end.open_last_line) {
        at = end.after_entries;  // before a partial entry, which stays after
    }
    bytes.append(entries.data(), entries.size());
    return at;
}

// Opens the new list beside target; one left there is a dead process's and
// goes, since under the lock nobody else builds one.
int open_new_list(FileSystem& fs, const std::string& temp, mode_t mode) {
    int fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno == EEXIST && fs.unlink(temp) == 0)
        fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    return fd;
}

// A sink into the new list that lets through whole stored entries only:
// eleven line ends each, the last byte a line end, no Ctrl-Z.
class EntrySink : public ListSink {
public:
    EntrySink(FileSystem& fs, int fd, WrittenBytes& written) : fs_(fs), fd_(fd), written_(written) {}
    bool write(std::string_view bytes) override {
        if (failed_) return false;
        if (bytes.empty()) return true;
        line_ends_ += count_line_ends(bytes.data(), bytes.size());
        ctrl_z_ = ctrl_z_ || bytes.find(ctrl_z) != std::string_view::npos;
        last_ = bytes.back();
        if (write_all(fs_, fd_, bytes.data(), bytes.size())) {
            written_.add(fd_, bytes.size());
            return true;
        }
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
    WrittenBytes& written_;
    std::uint64_t line_ends_ = 0;
    bool ctrl_z_ = false;
    char last_ = '\n';
};

// One rewrite of a locked list, in four steps: verify, create the new file,
// copy with the edits (or write what a producer gives), commit. The new
// file goes again unless it was renamed over the list.
class Rewrite {
public:
    explicit Rewrite(const ListLock& lock)
        : lock_(lock),
          fs_(lock.fs()),
          target_(lock.list_path()),
          temp_(new_list_path(target_)),
          list_(fs_),
          out_(fs_),
          written_(fs_) {}
    ~Rewrite() {
        if (out_created_ && !renamed_) fs_.unlink(temp_);
    }
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    Status verify(const std::vector<ListEdit>& edits);
    Status create_new_file();
    /// For a list not created yet: the new file with mode 0666 less the umask.
    Status create_first_file();
    Status copy_with_edits(const std::vector<ListEdit>& edits, const std::string* owner);
    /// The list's bytes [from, to) as they are; bytes of its own; the
    /// producer's bytes.
    Status copy(std::uint64_t from, std::uint64_t to);
    Status write(std::string_view bytes);
    Status write_from(const ListProducer& produce);
    Status copy_dropping(const EntryDrop& drop, std::uint64_t& dropped, const ListProducer* insert = nullptr);
    /// Whether the new list will hold whole entries only, with no Ctrl-Z:
    /// what commit records in the lock file.
    void set_whole(bool whole) { whole_ = whole; }
    Status commit();

    int list_fd() const { return list_.get(); }
    std::uint64_t list_size() const { return size_; }
    /// Whether the lock file's record vouches for the list as verify found it.
    bool vouched() const { return vouched_; }

private:
    bool copy_range(std::uint64_t from, std::uint64_t to, bool count);
    bool copy_in_kernel(std::uint64_t& from, std::uint64_t to);
    Status verify_entry(const ShownEntry& shown, const std::string* owner);
    void record_result();

    const ListLock& lock_;
    FileSystem& fs_;
    const std::string& target_;
    const std::string temp_;
    Fd list_;
    Fd out_;
    bool out_created_ = false;
    bool renamed_ = false;
    struct stat info_ {};
    struct stat out_info_ {};
    std::uint64_t size_ = 0;
    bool vouched_ = false;
    bool whole_ = false;
    // Until the file system refuses a copy inside the kernel.
    bool kernel_copy_ = true;
    std::unique_ptr<BlockBuffer> buffer_;
    // The copy so far: bytes written, and the line ends and Ctrl-Z bytes of
    // the list's bytes counted on the way.
    WrittenBytes written_;
    std::uint64_t line_ends_ = 0;
    bool ctrl_z_seen_ = false;
    char last_ = '\n';  // of what the new file holds so far, as far as counted
};

// The process may write the list itself, the list opens as a regular file,
// and the edits are in order and within it.
Status Rewrite::verify(const std::vector<ListEdit>& edits) {
    Fd check(fs_, open_regular(fs_, target_, O_WRONLY | O_NOFOLLOW, 0, info_));
    if (!check.ok()) return errno == not_a_regular_file ? open_failure(errno) : status_from_errno(errno);
    check.reset();
    list_.reset(open_regular(fs_, target_, O_RDONLY | O_NOFOLLOW, 0, info_));
    if (!list_.ok()) return errno == not_a_regular_file ? open_failure(errno) : status_from_errno(errno);
    size_ = static_cast<std::uint64_t>(info_.st_size);
    vouched_ = lock_.vouches_for(info_);
    std::uint64_t next = 0;
    for (const ListEdit& edit : edits) {
        std::uint64_t length = edit.shown ? edit.shown->length : 0;
        if (edit.offset < next) return status_from_errno(EINVAL);
        if (edit.offset > size_ || length > size_ - edit.offset) return changed_meanwhile();
        next = edit.offset + length;
    }
    return Status::success();
}

// The new list beside the old, with the old one's group (or nothing is
// written), owner where we may set it, and mode bits.
Status Rewrite::create_new_file() {
    out_.reset(open_new_list(fs_, temp_, 0600));
    if (!out_.ok()) return status_from_errno(errno);
    out_created_ = true;
    // Every caller who could write the list must still can; the mode goes
    // last, since a change of owner may clear its set-id bits.
    if (fs_.fchown(out_.get(), info_.st_uid, info_.st_gid) != 0) {
        if (errno != EPERM) return status_from_errno(errno);
        if (fs_.fchown(out_.get(), static_cast<uid_t>(-1), info_.st_gid) != 0) {
            Status status = status_from_errno(errno);
            status.text = "the list's group could not be kept: " + status.text;
            return status;
        }
    }
    if (fs_.fchmod(out_.get(), info_.st_mode & 07777) != 0) return status_from_errno(errno);
    return Status::success();
}

Status Rewrite::create_first_file() {
    out_.reset(open_new_list(fs_, temp_, 0666));
    if (!out_.ok()) return open_failure(errno);
    out_created_ = true;
    return Status::success();
}

// Copies [from, to) of the list in the kernel, as far as the file system
// lets it; false with errno on a failure of the copy itself. A refusal
// leaves from where it got to, for the buffered copy to go on.
bool Rewrite::copy_in_kernel(std::uint64_t& from, std::uint64_t to) {
    // In steps, so that the disk starts on each while the next is copied.
    while (kernel_copy_ && from < to) {
        std::uint64_t want = to - from < writeback_step ? to - from : writeback_step;
        ssize_t n = fs_.copy_file_range(list_.get(), from, out_.get(), static_cast<std::size_t>(want));
        if (n < 0) {
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
            kernel_copy_ = false;
            break;
        }
        if (n == 0) {
            errno = EIO;  // the file shrank under the lock: someone writes without it
            return false;
        }
        from += static_cast<std::uint64_t>(n);
        written_.add(out_.get(), static_cast<std::uint64_t>(n));
    }
    return true;
}

// Copies [from, to) of the list to the end of the new file, counting the
// line ends and Ctrl-Z bytes copied when asked. What need not be counted
// is copied inside the kernel when it stands at the same place in a page
// of both files (where a file system can share the blocks, it does);
// shifted, the kernel copies each page in two pieces, and its copy and the
// fsync after it take half as long again as the buffered copy. Buffered
// writes end on block boundaries of the new file: a copy that runs
// misaligned after a removed entry makes the page cache build small
// pieces, which costs the copy and the fsync after it about a tenth more.
bool Rewrite::copy_range(std::uint64_t from, std::uint64_t to, bool count) {
    bool aligned = from % BlockBuffer::page == written_.total() % BlockBuffer::page;
    if (!count && aligned && !copy_in_kernel(from, to)) return false;
    if (from < to && !buffer_) buffer_.reset(new BlockBuffer(copy_block_size));
    while (from < to) {
        char* buffer = buffer_->get();
        std::uint64_t want = copy_block_size - written_.total() % copy_block_size;
        if (to - from < want) want = to - from;
        ssize_t n = fs_.pread(list_.get(), buffer, static_cast<std::size_t>(want), from);
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // the file shrank under the lock: someone writes without it
            return false;
        }
        std::size_t got = static_cast<std::size_t>(n);
        if (count) {
            line_ends_ += count_line_ends(buffer, got);
            ctrl_z_seen_ = ctrl_z_seen_ || std::memchr(buffer, ctrl_z, got);
            last_ = buffer[got - 1];
        }
        if (!write_all(fs_, out_.get(), buffer, got)) return false;
        from += got;
        written_.add(out_.get(), got);
    }
    return true;
}

// Whether the bytes at the shown entry's offset are still that entry: the
// same length, bytes and digest, eleven lines the last of which ends it, no
// Ctrl-Z, and (when owner is given) its owner line owned by owner.
Status Rewrite::verify_entry(const ShownEntry& shown, const std::string* owner) {
    if (shown.length == 0 || shown.head.size() != std::min<std::uint64_t>(shown.length, ShownEntry::head_limit))
        return changed_meanwhile();
    char* buffer = buffer_->get();
    EntryDigest digest;
    std::string nobody;
    OwnerLineMatch match(owner ? *owner : nobody);
    constexpr std::uint64_t owner_line = static_cast<std::uint64_t>(Field::owner);
    std::uint64_t line = 0;
    std::uint64_t done = 0;
    char last = 0;
    while (done < shown.length) {
        std::uint64_t want = shown.length - done < copy_block_size ? shown.length - done : copy_block_size;
        ssize_t n = fs_.pread(list_.get(), buffer, static_cast<std::size_t>(want), shown.offset + done);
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

// The list's bytes with the edits made, each entry shown checked where the
// copy reaches it: it must start an entry there and still be as shown.
Status Rewrite::copy_with_edits(const std::vector<ListEdit>& edits, const std::string* owner) {
    buffer_.reset(new BlockBuffer(copy_block_size));
    // A reader that found the offsets in this very list, which the record
    // vouches for (so nothing changed it since), counted those line ends
    // already: no Ctrl-Z, a multiple of eleven before each entry it showed.
    bool counted = vouched_;
    for (const ListEdit& edit : edits)
        counted = counted && (!edit.shown || (edit.shown->seen && same_state(edit.shown->list, state_of(info_))));
    std::uint64_t from = 0;
    for (const ListEdit& edit : edits) {
        if (!copy_range(from, edit.offset, !counted)) return status_from_errno(errno);
        from = edit.offset;
        if (edit.shown) {
            if (!counted && (ctrl_z_seen_ || line_ends_ % lines_per_entry != 0)) return changed_meanwhile();
            Status same = verify_entry(*edit.shown, owner);
            if (!same.ok()) return same;
            from += edit.shown->length;
            line_ends_ += lines_per_entry;
        }
        if (!write_all(fs_, out_.get(), edit.replacement.data(), edit.replacement.size()))
            return status_from_errno(errno);
        written_.add(out_.get(), edit.replacement.size());
        if (!edit.replacement.empty()) last_ = edit.replacement.back();
    }
    // A list without a record is counted to its end, so that the record
    // the rewrite leaves spares the next Add the reading.
    if (!copy_range(from, size_, !vouched_)) return status_from_errno(errno);
    if (!vouched_) whole_ = whole_ && !ctrl_z_seen_ && line_ends_ % lines_per_entry == 0 && last_ == '\n';
    return Status::success();
}

Status Rewrite::copy(std::uint64_t from, std::uint64_t to) {
    return copy_range(from, to, false) ? Status::success() : status_from_errno(errno);
}

Status Rewrite::write(std::string_view bytes) {
    if (!write_all(fs_, out_.get(), bytes.data(), bytes.size())) return status_from_errno(errno);
    written_.add(out_.get(), bytes.size());
    return Status::success();
}

// The list read entry by entry, as every reader walks it; the runs between
// dropped entries are copied from the list's own descriptor, so the reader
// must have opened that very file.
Status Rewrite::copy_dropping(const EntryDrop& drop, std::uint64_t& dropped, const ListProducer* insert) {
    ListReader reader;
    Status status = reader.open(target_, fs_);
    if (!status.ok()) return status;
    if (!same_state(reader.opened_state(), state_of(info_))) return changed_meanwhile();
    std::uint64_t from = 0;
    std::uint64_t entries_end = 0;
    while (reader.next()) {
        entries_end = reader.entry_end();
        if (entries_end > size_) return status_from_errno(EIO);  // it grew under the lock
        if (!drop(reader)) continue;
        if (!copy_range(from, reader.entry_start(), false)) return status_from_errno(errno);
        from = entries_end;
        ++dropped;
    }
    if (reader.read_error() != 0) return status_from_errno(reader.read_error());
    // Whole entries taken from whole entries leave whole entries; a list that
    // ends where its last entry does had no Ctrl-Z and no partial entry.
    set_whole(vouched_ || entries_end == size_);
    if (insert) {
        if (!copy_range(from, entries_end, false)) return status_from_errno(errno);
        from = entries_end;
        status = write_from(*insert);
        if (!status.ok()) return status;
    }
    if (!copy_range(from, size_, false)) return status_from_errno(errno);
    return Status::success();
}

Status Rewrite::write_from(const ListProducer& produce) {
    EntrySink sink(fs_, out_.get(), written_);
    return sink.result(produce(sink));
}

// The new list on disk, then in the old one's place, then that place on
// disk. Once renamed, the change has happened: what fails after it is a
// warning.
Status Rewrite::commit() {
    if (fs_.fsync(out_.get()) != 0) return status_from_errno(errno);
    if (fs_.fstat(out_.get(), out_info_) != 0) return status_from_errno(errno);
    if (out_.close() != 0) return status_from_errno(errno);
    if (fs_.rename(temp_, target_) != 0) return status_from_errno(errno);
    renamed_ = true;
    Status status = sync_directory(fs_, target_);
    record_result();
    return status;
}

// The rename changed the new list's ctime: the record takes it from the
// list as it now stands, if that is still the file written.
void Rewrite::record_result() {
    struct stat now;
    if (whole_ && fs_.lstat(target_, now) == 0 && now.st_dev == out_info_.st_dev && now.st_ino == out_info_.st_ino &&
        now.st_size == out_info_.st_size)
        lock_.record_whole(now);
    else
        lock_.clear_record();
}

// The first Add: the list comes into being whole, by the same new file and
// rename as a rewrite, so that no power loss leaves it empty or cut.
Status create_list(const ListLock& lock, std::string_view entries) {
    Rewrite rewrite(lock);
    Status status = rewrite.create_first_file();
    rewrite.set_whole(whole_entries(entries));
    if (status.ok()) status = rewrite.write(entries);
    if (status.ok()) status = rewrite.commit();
    return status;
}

// append_entries without its lock: why it cannot be taken.
Status lock_failure(FileSystem& fs, const std::string& listname, const ListLock& lock) {
    // With no lock file, tell the caller plainly when the list itself
    // cannot be opened either.
    if (lock.status().kind == Status::Kind::io_error) {
        struct stat info;
        Fd probe(fs, open_regular(fs, listname, O_WRONLY | O_APPEND, 0, info));
        if (!probe.ok()) return open_failure(errno);
    }
    return lock.status();
}

}  // namespace

std::string new_list_path(const std::string& list_path) {
    return directory_of(list_path) + "/." + base_of(list_path) + ".kelvora-new";
}

Status append_entries(const std::string& listname, std::string_view entries, FileSystem& fs) {
    ListLock lock(listname, ListLock::default_wait, fs);
    if (!lock.held()) return lock_failure(fs, listname, lock);
    struct stat info;
    const std::string& path = lock.list_path();
    Fd list(fs, open_regular(fs, path, O_RDWR | O_APPEND | O_NOFOLLOW, 0, info));
    if (!list.ok() && errno == ENOENT) return create_list(lock, entries);
    if (!list.ok()) return open_failure(errno);
    std::uint64_t old_size = static_cast<std::uint64_t>(info.st_size);

    // As the last writer left it, the list ends where the entries go.
    std::string bytes;
    std::uint64_t at = old_size;
    if (lock.vouches_for(info)) {
        bytes.assign(entries.data(), entries.size());
    } else {
        DataEnd end;
        if (!find_data_end(fs, list.get(), old_size, end)) return status_from_errno(errno);
        at = append_point(end, entries, bytes);
    }
    if (at < old_size) {
        list.reset();
        return rewrite_list(lock, {ListEdit{at, nullptr, bytes}}, nullptr);
    }

    // One write: with O_APPEND under the lock, all of it or a failure.
    ssize_t n = fs.write(list.get(), bytes.data(), bytes.size());
    bool whole = n == static_cast<ssize_t>(bytes.size());
    if (!whole || fs.fsync(list.get()) != 0) {
        Status status = n < 0 || whole ? status_from_errno(errno) : failure(Status::Kind::io_error, "");
        if (n >= 0 && !whole) status.text = "the disk is full or the file is too large";
        if (fs.ftruncate(list.get(), old_size) != 0)
            status.text += "; the list file could not be cut back: " + std::string(std::strerror(errno));
        lock.clear_record();
        return status;
    }
    bool known = fs.fstat(list.get(), info) == 0;
    if (list.close() != 0) {
        lock.clear_record();
        return status_from_errno(errno);
    }
    if (known && whole_entries(entries))
        lock.record_whole(info);
    else
        lock.clear_record();
    return Status::success();
}

Status rewrite_list(const ListLock& lock, const std::vector<ListEdit>& edits, const std::string* owner) {
    if (!lock.held()) return status_from_errno(ENOLCK);
    Rewrite rewrite(lock);
    Status status = rewrite.verify(edits);
    // Whole entries replaced by whole entries leave a list of whole entries;
    // a list that no record vouches for is counted as it is copied.
    bool whole = true;
    for (const ListEdit& edit : edits) whole = whole && edit.shown && whole_entries(edit.replacement);
    rewrite.set_whole(whole);
    if (status.ok()) status = rewrite.create_new_file();
    if (status.ok()) status = rewrite.copy_with_edits(edits, owner);
    if (status.ok()) status = rewrite.commit();
    return status;
}

Status append_entries_from(const std::string& listname, const ListProducer& entries, FileSystem& fs) {
    ListLock lock(listname, ListLock::default_wait, fs);
    if (!lock.held()) return lock_failure(fs, listname, lock);
    Rewrite rewrite(lock);
    // The sink lets only whole entries through.
    rewrite.set_whole(true);
    struct stat info;
    Fd exists(fs, open_regular(fs, lock.list_path(), O_RDONLY | O_NOFOLLOW, 0, info));
    if (!exists.ok() && errno == ENOENT) {
        Status status = rewrite.create_first_file();
        if (status.ok()) status = rewrite.write_from(entries);
        if (status.ok()) status = rewrite.commit();
        return status;
    }
    exists.reset();
    Status status = rewrite.verify({});
    if (!status.ok()) return status;
    std::string line_end;
    std::uint64_t at = rewrite.list_size();
    if (!rewrite.vouched()) {
        DataEnd end;
        if (!find_data_end(fs, rewrite.list_fd(), rewrite.list_size(), end)) return status_from_errno(errno);
        at = append_point(end, "", line_end);
    }
    rewrite.set_whole(at == rewrite.list_size());
    status = rewrite.create_new_file();
    if (status.ok()) status = rewrite.copy(0, at);
    if (status.ok()) status = rewrite.write(line_end);
    if (status.ok()) status = rewrite.write_from(entries);
    if (status.ok()) status = rewrite.copy(at, rewrite.list_size());
    if (status.ok()) status = rewrite.commit();
    return status;
}

Status replace_list(const ListLock& lock, const ListProducer& contents) {
    if (!lock.held()) return status_from_errno(ENOLCK);
    Rewrite rewrite(lock);
    rewrite.set_whole(true);  // the sink lets only whole entries through
    Status status = rewrite.verify({});
    if (status.ok()) status = rewrite.create_new_file();
    if (status.ok()) status = rewrite.write_from(contents);
    if (status.ok()) status = rewrite.commit();
    return status;
}

Status drop_entries(const ListLock& lock, const EntryDrop& drop, const DropCheck& check, std::uint64_t& dropped) {
    dropped = 0;
    if (!lock.held()) return status_from_errno(ENOLCK);
    Rewrite rewrite(lock);
    Status status = rewrite.verify({});
    if (status.ok()) status = rewrite.create_new_file();
    if (status.ok()) status = rewrite.copy_dropping(drop, dropped);
    if (status.ok()) status = check();
    if (status.ok() && dropped > 0) status = rewrite.commit();
    return status;
}

Status drop_and_append_entries(const ListLock& lock, const EntryDrop& drop, const ListProducer& entries,
                               const DropCheck& check, std::uint64_t& dropped) {
    dropped = 0;
    if (!lock.held()) return status_from_errno(ENOLCK);
    FileSystem& fs = lock.fs();
    Rewrite rewrite(lock);
    struct stat info;
    Fd exists(fs, open_regular(fs, lock.list_path(), O_RDONLY | O_NOFOLLOW, 0, info));
    Status status;
    if (!exists.ok() && errno == ENOENT) {
        rewrite.set_whole(true);  // the sink lets only whole entries through
        status = rewrite.create_first_file();
        if (status.ok()) status = rewrite.write_from(entries);
    } else {
        exists.reset();
        status = rewrite.verify({});
        if (status.ok()) status = rewrite.create_new_file();
        if (status.ok()) status = rewrite.copy_dropping(drop, dropped, &entries);
    }
    if (status.ok()) status = check();
    if (status.ok()) status = rewrite.commit();
    return status;
}

Status sync_directory_of(FileSystem& fs, const std::string& path) { return sync_directory(fs, path); }

namespace {

Status side_file_refusal(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return failure(Status::Kind::cannot_open, "a symbolic link, never followed");
    if (!S_ISREG(info.st_mode)) return failure(Status::Kind::cannot_open, "not a regular file");
    if (info.st_uid != ::geteuid())
        return failure(Status::Kind::not_permitted, "owned by another user (uid " + std::to_string(info.st_uid) + ")");
    return Status::success();
}

}  // namespace

SideFile::SideFile(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

SideFile::~SideFile() {
    roll_back();
    if (fd_ >= 0) fs_.close(fd_);
}

Status SideFile::look() {
    struct stat info;
    if (fs_.lstat(path_, info) != 0) {
        if (errno == ENOENT) return Status::success();
        return with_path(open_failure(errno), path_);
    }
    Status refused = side_file_refusal(info);
    if (!refused.ok()) return with_path(refused, path_);
    size_ = static_cast<std::uint64_t>(info.st_size);
    return Status::success();
}

Status SideFile::open() {
    struct stat info;
    created_ = fs_.lstat(path_, info) != 0;
    fd_ = open_regular(fs_, path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, info);
    if (fd_ < 0) return with_path(open_failure(errno), path_);
    done_ = false;
    Status refused = side_file_refusal(info);
    if (!refused.ok()) {
        created_ = false;  // not this writer's to remove
        done_ = true;
        return with_path(refused, path_);
    }
    old_size_ = size_ = writeback_started_ = static_cast<std::uint64_t>(info.st_size);
    device_ = static_cast<std::uint64_t>(info.st_dev);
    inode_ = static_cast<std::uint64_t>(info.st_ino);
    if (created_) return sync_directory(fs_, path_);
    return Status::success();
}

bool SideFile::append(const char* data, std::size_t size) {
    if (fd_ < 0 || !write_all(fs_, fd_, data, size)) return false;
    size_ += size;
    start_writeback_behind(fs_, fd_, size_, writeback_started_);
    return true;
}

Status SideFile::sync() {
    if (fd_ >= 0 && fs_.fsync(fd_) != 0) return with_path(status_from_errno(errno), path_);
    return Status::success();
}

void SideFile::commit() { done_ = true; }

bool SideFile::roll_back() {
    if (done_) return true;
    done_ = true;
    bool back = created_ ? fs_.unlink(path_) == 0 : fs_.ftruncate(fd_, old_size_) == 0 && fs_.fsync(fd_) == 0;
    if (back && created_) sync_directory(fs_, path_);  // a warning at worst: the writer's record covers it
    size_ = old_size_;
    return back;
}
