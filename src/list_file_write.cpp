#include "list_file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "block_buffer.h"
#include "commands.h"
#include "file_io.h"
#include "waffle.h"

namespace {

constexpr char ctrl_z = 0x1A;
constexpr std::size_t copy_block_size = std::size_t{128} * 1024;
// Small enough to stay in the cache while it is scanned.
constexpr std::size_t scan_block_size = std::size_t{128} * 1024;

std::string error_text(int error) { return std::strerror(error); }

// Copies the bytes [from, to) of in to the end of out, which is written_so_far
// bytes long. Writes end on block boundaries of out: a copy that runs
// misaligned after a removed entry makes the page cache build small pieces,
// which costs the copy and the fsync after it about a tenth more.
bool copy_range(int in, std::uint64_t from, std::uint64_t to, int out, std::uint64_t& written_so_far, char* buffer) {
    while (from < to) {
        std::uint64_t want = copy_block_size - written_so_far % copy_block_size;
        if (to - from < want) want = to - from;
        ssize_t n = pread_some(in, buffer, static_cast<std::size_t>(want), from);
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // the file shrank under the lock: someone writes without it
            return false;
        }
        if (!write_all(out, buffer, static_cast<std::size_t>(n))) return false;
        from += static_cast<std::uint64_t>(n);
        written_so_far += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Where the list's data ends (its first Ctrl-Z, or its size) and whether the
// data ends in a line end as it reads back (CR bytes do not count).
struct DataEnd {
    std::uint64_t at = 0;
    bool needs_line_end = false;
};

bool find_data_end(int fd, std::uint64_t size, DataEnd& end) {
    BlockBuffer buffer(scan_block_size);
    char last = '\n';
    std::uint64_t offset = 0;
    while (offset < size) {
        std::uint64_t want = size - offset < scan_block_size ? size - offset : scan_block_size;
        ssize_t n = pread_some(fd, buffer.get(), static_cast<std::size_t>(want), offset);
        if (n < 0) return false;
        if (n == 0) break;
        std::size_t length = static_cast<std::size_t>(n);
        const void* z = std::memchr(buffer.get(), ctrl_z, length);
        std::size_t data = z ? static_cast<std::size_t>(static_cast<const char*>(z) - buffer.get()) : length;
        for (std::size_t i = data; i > 0; --i) {
            if (buffer.get()[i - 1] != '\r') {
                last = buffer.get()[i - 1];
                break;
            }
        }
        offset += data;
        if (z) break;
    }
    end.at = offset;
    end.needs_line_end = last != '\n';
    return true;
}

void report_not_added(const std::string& why) { do_error("Couldn't add the entry", &why); }

}  // namespace

std::string stored_value(std::string_view answer) {
    std::string value;
    value.reserve(answer.size());
    for (char c : answer)
        if (c != '\r' && c != '\n' && c != ctrl_z) value += c;
    return value;
}

bool format_entry(const BBS& bbs, std::string& out) {
    const std::string* values[] = {&bbs.name,      &bbs.phone,     &bbs.baud,  &bbs.hours, &bbs.os,   &bbs.software,
                                   &bbs.features1, &bbs.features2, &bbs.sysop, &bbs.owner, &bbs.voice};
    std::size_t size = 0;
    for (const std::string* value : values) {
        if (value->find_first_of("\r\n\x1a") != std::string::npos) return false;
        size += value->size() + 2;
    }
    out.reserve(out.size() + size);
    for (const std::string* value : values) {
        out += *value;
        out += "\r\n";
    }
    return true;
}

ListLock::ListLock(const std::string& list_path, std::chrono::milliseconds wait) : list_path_(list_path) {
    std::string lock_path = list_path + ".lock";
    int fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A lock file that exists may serve read-only, in a directory we cannot write.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open_retrying(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = lock_path + ": " + error_text(errno);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error_ = lock_path + ": " + error_text(errno);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            busy_ = true;
            error_ = "the list file is busy, try again in a moment";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

ListLock::~ListLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

RewriteResult rewrite_list(const ListLock& lock, std::uint64_t offset, std::string_view expected,
                           std::string_view replacement) {
    RewriteResult result;
    auto fail = [&result](int error) {
        result.status = RewriteStatus::failed;
        result.error = error_text(error);
        return result;
    };
    if (!lock.held()) return fail(ENOLCK);

    // Through a symbolic link, the rename must replace the real file.
    char* resolved = ::realpath(lock.list_path().c_str(), nullptr);
    if (!resolved) return fail(errno);
    std::string target = resolved;
    std::free(resolved);
    std::size_t slash = target.rfind('/');
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".kelvora-new";

    Fd list(open_retrying(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!list.ok()) return fail(errno);
    struct stat info;
    if (::fstat(list.get(), &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (offset > size || expected.size() > size - offset) {
        result.status = RewriteStatus::changed;
        return result;
    }

    BlockBuffer buffer(copy_block_size);
    for (std::size_t done = 0; done < expected.size();) {
        std::size_t want = expected.size() - done < copy_block_size ? expected.size() - done : copy_block_size;
        ssize_t n = pread_some(list.get(), buffer.get(), want, offset + done);
        if (n < 0) return fail(errno);
        if (n == 0 || std::memcmp(buffer.get(), expected.data() + done, static_cast<std::size_t>(n)) != 0) {
            result.status = RewriteStatus::changed;
            return result;
        }
        done += static_cast<std::size_t>(n);
    }

    // Under the lock nobody else is building a new list: one left here is a
    // dead process's and goes.
    Fd out(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.ok() && errno == EEXIST && ::unlink(temp.c_str()) == 0)
        out.reset(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.ok()) return fail(errno);

    struct RemoveUnlessRenamed {
        const std::string& path;
        bool renamed;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlink(path.c_str());
        }
    } remove_temp{temp, false};

    // The owner where we may set it (a change of owner may clear the mode's
    // set-id bits, so the mode comes after).
    if (::fchown(out.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(errno);
    std::uint64_t written = 0;
    if (!copy_range(list.get(), 0, offset, out.get(), written, buffer.get())) return fail(errno);
    if (!write_all(out.get(), replacement.data(), replacement.size())) return fail(errno);
    written += replacement.size();
    if (!copy_range(list.get(), offset + expected.size(), size, out.get(), written, buffer.get())) return fail(errno);
    if (::fsync(out.get()) != 0) return fail(errno);
    if (out.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    remove_temp.renamed = true;

    // The rename is done; a directory that cannot be synced (some file
    // systems refuse) does not undo it.
    Fd directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.ok()) ::fsync(directory.get());
    result.status = RewriteStatus::ok;
    return result;
}

bool writetolist(const BBS& bbs) {
    std::string entry;
    if (!format_entry(bbs, entry)) {
        report_not_added("a value holds a line end");
        return false;
    }

    ListLock lock(listname);
    if (!lock.held()) {
        // With no lock file, tell the caller plainly when the list itself
        // cannot be opened either.
        if (!lock.busy()) {
            Fd probe(open_retrying(listname.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!probe.ok()) {
                do_error("\nCouldn't open file to write\n");
                return false;
            }
        }
        report_not_added(lock.error());
        return false;
    }

    Fd list(open_retrying(listname.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!list.ok()) {
        do_error("\nCouldn't open file to write\n");
        return false;
    }
    struct stat info;
    if (::fstat(list.get(), &info) != 0) {
        report_not_added(error_text(errno));
        return false;
    }
    // Only a regular file is scanned, and only up to its size: a device such
    // as /dev/full reads as endless bytes.
    bool regular = S_ISREG(info.st_mode);
    std::uint64_t old_size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (regular) {
        DataEnd end;
        if (!find_data_end(list.get(), old_size, end)) {
            report_not_added(error_text(errno));
            return false;
        }
        if (end.needs_line_end) entry.insert(0, "\r\n");
        if (end.at < old_size) {
            // Behind a Ctrl-Z no reader would ever see it: it goes before.
            list.reset();
            RewriteResult done = rewrite_list(lock, end.at, "", entry);
            if (done.status == RewriteStatus::ok) return true;
            report_not_added(done.status == RewriteStatus::changed ? "the list file changed, try again" : done.error);
            return false;
        }
    }

    ssize_t n;
    do {
        n = ::write(list.get(), entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    int write_error = n < 0 ? errno : 0;
    if (n == static_cast<ssize_t>(entry.size()) && regular && ::fsync(list.get()) != 0) {
        write_error = errno;
        n = -1;
    }
    if (n != static_cast<ssize_t>(entry.size())) {
        std::string why = write_error ? error_text(write_error) : "the disk is full or the file is too large";
        if (regular && ::ftruncate(list.get(), static_cast<off_t>(old_size)) != 0)
            why += "; the list file could not be cut back: " + error_text(errno);
        report_not_added(why);
        return false;
    }
    return true;
}
