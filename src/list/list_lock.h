// The lock that every write to a list file holds, and the path it is named
// after.
#ifndef KELVORA_LIST_LIST_LOCK_H
#define KELVORA_LIST_LIST_LOCK_H

#include <chrono>
#include <string>

#include "base/fd.h"
#include "list/file_system.h"
#include "list/list_status.h"

/// The file that stands at listname: its symbolic links resolved, or for a
/// list not created yet, those of its directory. Every node that reaches
/// the same file gets the same path, so they share one lock.
Status resolve_list_path(FileSystem& fs, const std::string& listname, std::string& resolved);

/// The exclusive lock on a list file: flock on its companion file, the
/// resolved list path plus ".lock", which is never renamed. Waits at most
/// `wait` for it. Take it before reading what a write depends on; never hold
/// it while waiting for a key. A list that exists but is no regular file
/// gets no lock (cannot_open), and no lock file.
class ListLock {
public:
    static constexpr std::chrono::milliseconds default_wait{5000};

    explicit ListLock(const std::string& listname, std::chrono::milliseconds wait = default_wait,
                      FileSystem& fs = system_files());
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

    bool held() const { return fd_.ok(); }
    /// Why it is not held: busy, cannot_open, or the lock file's failure.
    const Status& status() const { return status_; }
    /// The resolved list path that the lock covers.
    const std::string& list_path() const { return list_path_; }
    FileSystem& fs() const { return *fs_; }

private:
    FileSystem* fs_;
    std::string list_path_;
    Fd fd_;  // closing it releases the lock
    Status status_;
};

#endif
