// The writing half of the list module: an entry's stored form, the append,
// the rewrite, and the lock that every write to the list file holds. It
// never prints: each operation gives a Status.
#ifndef KELVORA_LIST_FILE_WRITE_H
#define KELVORA_LIST_FILE_WRITE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bbs_list.h"
#include "file_system.h"
#include "list_status.h"

/// An answer as it is stored: without its CR, LF and Ctrl-Z bytes.
std::string stored_value(std::string_view answer);

/// Appends the entry's eleven lines, CR LF each, in file order, to out. False,
/// with out untouched, when a value holds CR, LF or Ctrl-Z.
bool format_entry(const BBS& bbs, std::string& out);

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
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

    bool held() const { return fd_ >= 0; }
    /// Why it is not held: busy, cannot_open, or the lock file's failure.
    const Status& status() const { return status_; }
    /// The resolved list path that the lock covers.
    const std::string& list_path() const { return list_path_; }
    FileSystem& fs() const { return *fs_; }

private:
    FileSystem* fs_;
    std::string list_path_;
    int fd_ = -1;
    Status status_;
};

/// Appends entries (whole stored entries) to the list file under its lock,
/// creating the file when it is missing. They go where every reader sees
/// them whole: before the first Ctrl-Z, before a partial entry at the end
/// (whose bytes stay after them), after a CR LF when only the last line
/// end is missing. All or nothing, and on disk (the directory too, for a
/// new list) when it gives ok. On failure the list file is as it was.
Status append_entries(const std::string& listname, std::string_view entries, FileSystem& fs = system_files());

/// Where a streamed write puts its bytes, a piece at a time.
class ListSink {
public:
    virtual ~ListSink() = default;
    /// False, with errno set, when they could not be written; the write then fails.
    virtual bool write(std::string_view bytes) = 0;
};

/// Gives the bytes of a streamed write to the sink, in pieces of any size.
/// Anything but ok stops the write: the list stays as it was, and the
/// write gives that status. The bytes must be whole stored entries.
using ListProducer = std::function<Status(ListSink&)>;

/// append_entries for entries too many to hold in memory: they go to the
/// same place, but always by a new list renamed over the old one (as a
/// rewrite does, keeping its mode, group and owner), so that no reader and
/// no power loss ever sees part of them. Needs a process that may write
/// the list and its directory.
Status append_entries_from(const std::string& listname, const ListProducer& entries, FileSystem& fs = system_files());

/// One change to the locked list: at offset in the file as it is now, the
/// entry shown is replaced by replacement (empty: removed), or, with no
/// entry shown, replacement is inserted there.
struct ListEdit {
    std::uint64_t offset = 0;
    const ShownEntry* shown = nullptr;
    std::string_view replacement;
};

/// Makes the edits (in offset order, not overlapping) in one rewrite of the
/// locked list. Each entry shown must still stand at its offset: the offset
/// starts an entry (a multiple of eleven line ends before it, no Ctrl-Z),
/// the entry there is whole, holds exactly the bytes shown and, when owner
/// is given, is owned by it; otherwise it gives changed and writes nothing.
/// The process must be allowed to write the list itself. The new list is
/// built beside it with the list's mode bits and group (not_permitted when
/// the group cannot be kept) and, where allowed, its owner; then synced,
/// renamed over it and the directory synced. On any failure the list is
/// left as it was and no new file remains.
Status rewrite_list(const ListLock& lock, const std::vector<ListEdit>& edits, const std::string* owner);

/// Replaces the whole locked list by contents (whole stored entries), by the
/// rewrite's steps: the same checks, the new file beside it with its mode,
/// group and owner, synced and renamed over it, the directory synced. On
/// any failure, or when contents gives anything but ok, the list is left as
/// it was and no new file remains.
Status replace_list(const ListLock& lock, const ListProducer& contents);

/// The new list that a rewrite builds beside the (resolved) list path:
/// .<name>.kelvora-new in its directory. One that stays there is left from
/// a rewrite that did not finish, or belongs to one that runs now.
std::string new_list_path(const std::string& list_path);

#endif
