#include "list/list_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr int max_link_hops = 40;

Status path_failure(const std::string& path, const std::string& why) {
    Status status = failure(Status::Kind::io_error, why);
    status.path = path;
    return status;
}
Status path_failure(const std::string& path, int error) { return path_failure(path, std::strerror(error)); }

const char* const record_name = "user.kelvora.list";
const char* const record_format = "kelvora-list 1 %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %ld %" SCNd64 " %ld";

struct Record {
    ListState list;
    struct timespec stamp {};
};

std::string record_text(const Record& record) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "kelvora-list 1 %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %ld %" PRId64 " %ld",
                  static_cast<std::uint64_t>(record.list.device), static_cast<std::uint64_t>(record.list.inode),
                  record.list.size, static_cast<std::int64_t>(record.list.changed.tv_sec), record.list.changed.tv_nsec,
                  static_cast<std::int64_t>(record.stamp.tv_sec), record.stamp.tv_nsec);
    return text;
}

bool parse_record(const std::string& text, Record& record) {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changed = 0, stamp = 0;
    long changed_ns = 0, stamp_ns = 0;
    int used = 0;
    std::string format = std::string(record_format) + "%n";
    // NOLINTNEXTLINE(cert-err34-c): a record that does not parse whole is no record
    if (std::sscanf(text.c_str(), format.c_str(), &device, &inode, &size, &changed, &changed_ns, &stamp, &stamp_ns,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size())
        return false;
    record.list.device = static_cast<dev_t>(device);
    record.list.inode = static_cast<ino_t>(inode);
    record.list.size = size;
    record.list.changed = {static_cast<time_t>(changed), changed_ns};
    record.stamp = {static_cast<time_t>(stamp), stamp_ns};
    return true;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

Status resolve_list_path(FileSystem& fs, const std::string& listname, std::string& resolved) {
    std::string path = listname;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        if (fs.realpath(path, resolved) == 0) return Status::success();
        if (errno != ENOENT) return path_failure(listname, errno);
        // A link to a list not created yet leads to where it will be.
        struct stat info;
        std::string target;
        if (fs.lstat(path, info) == 0 && S_ISLNK(info.st_mode) && fs.readlink(path, target) == 0) {
            if (target.empty() || target[0] != '/') target.insert(0, directory_of(path) + "/");
            path = target;
            continue;
        }
        std::string directory;
        if (fs.realpath(directory_of(path), directory) != 0) return path_failure(listname, errno);
        resolved = (directory == "/" ? "" : directory) + "/" + base_of(path);
        return Status::success();
    }
    return path_failure(listname, ELOOP);
}

ListLock::ListLock(const std::string& listname, std::chrono::milliseconds wait, FileSystem& fs) : fs_(&fs), fd_(fs) {
    status_ = resolve_list_path(fs, listname, list_path_);
    if (!status_.ok()) return;
    struct stat info;
    if (fs.lstat(list_path_, info) == 0 && !S_ISREG(info.st_mode)) {
        status_ = open_failure(not_a_regular_file);
        return;
    }
    std::string lock_path = list_path_ + ".lock";
    Fd lock(fs, open_regular(fs, lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0660, info));
    // A lock file that exists may serve read-only, in a directory we cannot write.
    if (!lock.ok() && (errno == EACCES || errno == EROFS))
        lock.reset(open_regular(fs, lock_path, O_RDONLY | O_NOFOLLOW, 0, info));
    if (!lock.ok()) {
        status_ = path_failure(lock_path, open_error_text(errno));
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (fs.flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(lock);
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            status_ = path_failure(lock_path, errno);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            status_ = failure(Status::Kind::busy, "the list file is busy, try again in a moment");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Whether everyone who may write the lock file may write the list too: a
// record from anyone else (a caller who may only lock) could send an Add
// where no reader sees it. Access lists are not looked at.
bool written_by_list_writers(const struct stat& lock, const struct stat& list) {
    if (lock.st_uid != list.st_uid) return false;
    if (list.st_mode & S_IWOTH) return true;
    if (lock.st_mode & S_IWOTH) return false;
    return !(lock.st_mode & S_IWGRP) || ((list.st_mode & S_IWGRP) && lock.st_gid == list.st_gid);
}

}  // namespace

bool ListLock::vouches_for(const struct stat& info) const {
    if (!held()) return false;
    std::string text;
    Record record;
    struct stat lock_info;
    if (fs_->fstat(fd_.get(), lock_info) != 0 || !written_by_list_writers(lock_info, info) ||
        fs_->fgetxattr(fd_.get(), record_name, text) != 0 || !parse_record(text, record))
        return false;
    // The stamp was the lock file's ctime before the record went in: one
    // later than the lock file's ctime now was never so.
    return same_state(record.list, state_of(info)) && later(record.stamp, info.st_ctim) &&
           !later(record.stamp, lock_info.st_ctim);
}

// The first write sets the lock file's ctime, which the second writes down
// as the record's stamp; until then the stamp is near zero, unsure. The
// stamp must fall in a later tick of the file system's clock than the
// list's change, so while it does not the first write is made again a
// millisecond later (a usual kernel clock ticks every few milliseconds),
// each time with another value: some file systems take the same value for
// no change and leave the ctime as it was. Where the timestamps are
// coarser, the record stays unsure.
void ListLock::record_whole(const struct stat& info) const {
    if (!held()) return;
    constexpr int stamp_tries = 12;
    Record record;
    record.list = state_of(info);
    struct stat lock_info;
    for (int tries = 1;; ++tries) {
        record.stamp.tv_nsec = tries;
        if (fs_->fsetxattr(fd_.get(), record_name, record_text(record)) != 0 || fs_->fstat(fd_.get(), lock_info) != 0)
            return clear_record();
        if (later(lock_info.st_ctim, info.st_ctim) || tries == stamp_tries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    record.stamp = lock_info.st_ctim;
    if (fs_->fsetxattr(fd_.get(), record_name, record_text(record)) != 0) clear_record();
}

void ListLock::clear_record() const {
    if (held()) fs_->fsetxattr(fd_.get(), record_name, "");
}
