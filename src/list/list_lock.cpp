#include "list/list_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr int max_link_hops = 40;

Status path_failure(const std::string& path, int error) {
    return failure(Status::Kind::io_error, path + ": " + std::strerror(error));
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
        status_ = failure(Status::Kind::io_error, lock_path + ": " + open_error_text(errno));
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
