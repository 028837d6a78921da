// The lock that every write to a list file holds, and the path it is named
// after.
#ifndef KELVORA_LIST_LIST_LOCK_H
#define KELVORA_LIST_LIST_LOCK_H

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/fd.h"
#include "list/file_system.h"
#include "list/list_status.h"

/// The file that stands at listname: its symbolic links resolved, or for a
/// list not created yet, those of its directory. Every node that reaches
/// the same file gets the same path, so they share one lock.
Status resolve_list_path(FileSystem& fs, const std::string& listname, std::string& resolved);

// The record in the lock file that lets an Add append without reading the
// list. Every writer holds the lock, so the last one can leave there what
// it knew: the list's device, inode, size and change time (ctime) as fstat
// showed them after its write, and that the bytes up to that size are whole
// entries with no Ctrl-Z, so that the end of the file is where a new entry
// goes. It is an extended attribute of the lock file (user.kelvora.list), so
// the lock file's bytes stay empty; where the file system has none, every
// Add reads the list as before.
//
// Why a matching fstat is enough: any change to the list (a write, a
// truncation, a rename over it, a chmod) sets its ctime to the file
// system's clock, and no caller can set a ctime back. So a list whose
// device, inode, size and ctime all match has not changed since, with one
// exception: a change within the same tick of the file system's timestamp
// (a nanosecond on some, a few milliseconds or whole seconds on others)
// gets the same ctime. Hence the record also holds its own stamp: the lock
// file's ctime after the record went in, from the same clock and with the
// same granularity. Only when that stamp is later than the list's ctime is
// the record trusted; one written within the tick of the list's change is
// unsure and the next Add reads the list (git's index treats its "racily
// clean" entries the same way), so a writer waits, under the lock, a few
// milliseconds at most for its stamp to move past the list's ctime. Change
// and Delete use the record too: an entry shown from the very list that it
// vouches for needs no second count of the line ends before it. A writer that keeps no record (an editor,
// an older program) changes the ctime and so clears it in effect; the
// library's own writers update it or clear it. Not covered: a clock set
// back by the sysop to exactly the old ctime, or a file system that keeps
// no ctime, where only a change of size or inode is seen; and a process
// that writes the list without the lock while a writer holds it.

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

    /// Whether the record vouches for the list as fstat shows it in info:
    /// the same device, inode, size and ctime, and a record stamped after
    /// that ctime and no later than the lock file's own. Then its bytes are
    /// whole entries with no Ctrl-Z. Only a lock file that the list's writers
    /// alone may write is believed: owned by the list's owner, and writable
    /// by its group or others only where the list is as well.
    bool vouches_for(const struct stat& info) const;
    /// Records that the list as fstat showed it in info holds whole entries
    /// and no Ctrl-Z. Best effort: a record that could not be written names
    /// an older list, which no longer matches.
    void record_whole(const struct stat& info) const;
    /// Clears the record: the list's state is not known.
    void clear_record() const;

private:
    FileSystem* fs_;
    std::string list_path_;
    Fd fd_;  // closing it releases the lock
    Status status_;
};

#endif
