// Writes to the list file: the append and the rewrite, both under the
// list's lock. Never prints: each operation gives a Status. Every one of
// them updates or clears the record in the lock file (see ListLock) that
// lets the next Add append without reading the list. Once a new list has
// been renamed into place the change has happened: if the directory cannot
// be synced after that, the write gives ok with Status::warning set.
//
// Calling sequence
//   Take the ListLock; then one append_entries, rewrite_list, replace_list
//   or drop_entries. A writer that keeps a file beside the list for the
//   length of one rewrite (repair's LIST.rejected) opens a SideFile first,
//   appends to it from inside the rewrite's producer, syncs it, and commits
//   it once the rewrite gave ok.
//
// Error handling
//   Every call gives a Status (the errno's text, never a path guessed out
//   of a message); on anything but ok the list is as it was and no new
//   file remains, and a SideFile not committed goes back to what it held.
//   A directory that cannot be synced after a new name went into it is a
//   warning, never a failure: sync_directory_of is the one rule.
//
// What a crash leaves
//   - during an append: the list as it was, or with the whole entries
//     appended (they are written in one write and synced);
//   - during a rewrite: the list as it was, and possibly a new list beside
//     it (new_list_path), which the next rewrite removes;
//   - after the rename: the new list, its directory entry possibly not yet
//     on disk;
//   - a SideFile: possibly bytes appended past its old size; the writer
//     that uses one keeps its own record of that size to cut it back.
#ifndef KELVORA_LIST_LIST_WRITER_H
#define KELVORA_LIST_LIST_WRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "list/file_system.h"
#include "list/list_lock.h"
#include "list/list_status.h"
#include "list/shown_entry.h"

/// Appends entries (whole stored entries, as format_entry makes them) to the
/// list file under its lock, creating the file when it is missing. They go
/// where every reader sees them whole: before the first Ctrl-Z, before a
/// partial entry at the end (whose bytes stay after them), after a CR LF
/// when only the last line end is missing. When the lock file's record
/// vouches that the list is as the last writer left it, the end of the file
/// is that place and nothing of the list is read; otherwise the list is
/// scanned for it. All or nothing, and on disk (the directory too, for a new
/// list) when it gives ok without a warning. On failure the list file is as
/// it was.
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
/// renamed over it and the directory synced. The bytes before the last edit
/// are read to count their line ends, unless every entry shown was read
/// (ShownEntry::seen) from this very list and the lock file's record
/// vouches that nothing changed it since: the reader counted them then.
/// What need not be read is copied inside the kernel where it keeps its
/// place in a page and the file system can, through memory otherwise. On any failure the list
/// is left as it was and no new file remains.
Status rewrite_list(const ListLock& lock, const std::vector<ListEdit>& edits, const std::string* owner);

/// Replaces the whole locked list by contents (whole stored entries), by the
/// rewrite's steps: the same checks, the new file beside it with its mode,
/// group and owner, synced and renamed over it, the directory synced. On
/// any failure, or when contents gives anything but ok, the list is left as
/// it was and no new file remains.
Status replace_list(const ListLock& lock, const ListProducer& contents);

class ListReader;

/// Whether the entry just read (the reader's last) leaves the list.
using EntryDrop = std::function<bool(const ListReader& entry)>;
/// Called once every entry was decided: anything but ok, and nothing is written.
using DropCheck = std::function<Status()>;

/// Streams the locked list into a new one without the whole entries that
/// drop chooses, each decided as it is read, so that memory stays flat
/// whatever the list's size. Everything else stays byte for byte: the other
/// entries, and a partial entry, a Ctrl-Z and what follows it at the end.
/// When check gives anything but ok, or nothing was dropped, nothing is
/// written (dropped tells how many went). Otherwise the rewrite's steps:
/// the same checks, the new file beside it with its mode, group and owner,
/// synced and renamed over it, the directory synced. On any failure the
/// list is left as it was and no new file remains.
Status drop_entries(const ListLock& lock, const EntryDrop& drop, const DropCheck& check, std::uint64_t& dropped);

/// drop_entries and a streamed append in one rewrite: the entries drop
/// chooses leave, and the producer's entries go after the last whole entry
/// (before a partial entry or a Ctrl-Z, whose bytes stay after them). A
/// list not there yet is created holding them. check is called once every
/// entry was decided and the new entries written: anything but ok, and
/// nothing is written. Otherwise the rewrite's steps, as drop_entries
/// takes them, whether or not anything was dropped.
Status drop_and_append_entries(const ListLock& lock, const EntryDrop& drop, const ListProducer& entries,
                               const DropCheck& check, std::uint64_t& dropped);

/// The new list that a rewrite builds beside the (resolved) list path:
/// .<name>.kelvora-new in its directory. One that stays there is left from
/// a rewrite that did not finish, or belongs to one that runs now.
std::string new_list_path(const std::string& list_path);

/// Syncs the directory that holds path, so that a new name in it lasts.
/// Never fails: when the directory cannot be opened (mode 0300) or synced,
/// the status carries a warning ("the directory could not be synced: ..."),
/// since nothing is lost while the power stays on; a file system that
/// cannot sync a directory (EINVAL) is taken at its word.
Status sync_directory_of(FileSystem& fs, const std::string& path);

/// A file beside the list that takes bytes at its end for the length of
/// one rewrite (repair's LIST.rejected): a regular file of the running
/// user's, never reached through a link, created with mode 0600. Unless
/// commit() is called, it goes back to what it held (or goes, when open()
/// created it) in roll_back() or, at the latest, its destructor.
class SideFile {
public:
    SideFile(FileSystem& fs, std::string path);
    ~SideFile();
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    /// Once open: the file's device and inode.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }

    /// What it holds now, or why it may not be written: a link, something
    /// other than a regular file, a file of another user's (not_permitted).
    Status look();
    /// Opens it for appending, created when missing and its name synced
    /// (a directory that cannot be synced is a warning); the same refusals.
    Status open();
    /// False, with errno, when the bytes could not all be written.
    bool append(const char* data, std::size_t size);
    Status sync();
    /// What it took stays.
    void commit();
    /// Back to what it held; false, with errno, when that failed.
    bool roll_back();

private:
    FileSystem& fs_;
    std::string path_;
    int fd_ = -1;
    bool created_ = false, done_ = true;
    std::uint64_t old_size_ = 0, size_ = 0, device_ = 0, inode_ = 0;
    std::uint64_t writeback_started_ = 0;
};

#endif
