/*
 * Turns errno values and fixed reasons into failed Status results, all built through failure;
 * with_path can then name the file concerned.
 */
#include "list/list_status.h"

#include <cerrno>
#include <cstring>

#include "list/file_system.h"

Status failure(Status::Kind kind, std::string text) {
    Status status;
    status.kind = kind;
    status.text = std::move(text);
    return status;
}

Status status_from_errno(int error) {
    bool refused = error == EACCES || error == EPERM || error == EROFS;
    return failure(refused ? Status::Kind::not_permitted : Status::Kind::io_error, std::strerror(error));
}

// The kind is cannot_open even for EACCES, which status_from_errno would make not_permitted.
Status open_failure(int error) { return failure(Status::Kind::cannot_open, open_error_text(error)); }

Status with_path(Status status, std::string path) {
    // Replaces any path set earlier; kind, text and warning stay as they came.
    status.path = std::move(path);
    return status;
}

Status changed_meanwhile() { return failure(Status::Kind::changed, "the list changed meanwhile"); }
