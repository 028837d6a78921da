// The one result of every list operation that can fail.
#ifndef KELVORA_LIST_LIST_STATUS_H
#define KELVORA_LIST_LIST_STATUS_H

#include <string>

struct Status {
    enum class Kind {
        ok,
        changed,        ///< the list changed meanwhile where the write was to go
        busy,           ///< another writer kept the lock past the wait
        cannot_open,    ///< the list cannot be opened, or is no regular file
        not_permitted,  ///< the process may not make this write, or the entry may not be stored
        io_error,       ///< any other failure of a system call
    };
    Kind kind = Kind::ok;
    std::string text;  ///< why, for the caller: the errno text or a sentence
    /// The file the failure concerns when it is not the list itself (its
    /// lock file, a link on its path); empty otherwise. Kept apart from text
    /// so that a message can name it in its own way.
    std::string path;
    /// On ok only: the change is made (the new list is in place) but may not
    /// survive a power cut, and why ("the directory could not be synced: ...").
    /// Report it as done with a warning, never as a failure.
    std::string warning;

    bool ok() const { return kind == Kind::ok; }
    /// "<path>: <text>", or text alone when no other file is concerned.
    std::string described() const { return path.empty() ? text : path + ": " + text; }
    static Status success() { return Status{}; }
};

Status failure(Status::Kind kind, std::string text);

/// The status for a failed system call's errno: not_permitted for EACCES,
/// EPERM and EROFS, io_error otherwise; the text is the errno text.
Status status_from_errno(int error);

/// cannot_open, with the open's errno text ("not a regular file" for
/// something else).
Status open_failure(int error);

/// status, concerning the file at path (a file of the caller's own, or the
/// lock file or a link of a list's).
Status with_path(Status status, std::string path);

/// changed: "the list changed meanwhile".
Status changed_meanwhile();

#endif
