// The writing half of the list module: an entry's stored form, the append,
// the one rewrite, and the lock that every write to the list file holds.
#ifndef KELVORA_LIST_FILE_WRITE_H
#define KELVORA_LIST_FILE_WRITE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "bbs_list.h"

/// An answer as it is stored: without its CR, LF and Ctrl-Z bytes.
std::string stored_value(std::string_view answer);

/// Appends the entry's eleven lines, CR LF each, in file order, to out. False,
/// with out untouched, when a value holds CR, LF or Ctrl-Z.
bool format_entry(const BBS& bbs, std::string& out);

/// Appends one entry to the list file at listname, under the lock: before the
/// first Ctrl-Z if the file holds one, after a CR LF if the data does not end
/// in a line end. All or nothing, and on disk when it returns true. A failure
/// is reported through do_error and leaves the list file as it was.
bool writetolist(const BBS& bbs);

/// The exclusive lock on a list file: flock on its companion file, the list
/// path plus ".lock", which is never renamed. Waits at most `wait` for it.
/// Take it before reading what a write depends on; never hold it while
/// waiting for a key.
class ListLock {
public:
    static constexpr std::chrono::milliseconds default_wait{5000};

    explicit ListLock(const std::string& list_path, std::chrono::milliseconds wait = default_wait);
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

    bool held() const { return fd_ >= 0; }
    /// Why it is not held: busy (another writer kept it past the wait), or
    /// the lock file could not be opened or locked (error() has the text).
    bool busy() const { return busy_; }
    const std::string& error() const { return error_; }
    const std::string& list_path() const { return list_path_; }

private:
    std::string list_path_;
    int fd_ = -1;
    bool busy_ = false;
    std::string error_;
};

enum class RewriteStatus { ok, changed, failed };

struct RewriteResult {
    RewriteStatus status = RewriteStatus::failed;
    std::string error;  ///< the errno text when failed
};

/// Replaces the bytes [offset, offset + expected.size()) of the locked list
/// file with replacement, if they still equal expected (an insertion passes
/// an empty expected); otherwise gives changed and writes nothing. The new
/// list is built in a new file beside it, synced and renamed over it, keeping
/// its permission bits and, where allowed, its owner. On any failure the list
/// is left as it was and no new file remains.
RewriteResult rewrite_list(const ListLock& lock, std::uint64_t offset, std::string_view expected,
                           std::string_view replacement);

#endif
