// What every command of the admin tool says and how: its exit statuses, its
// messages and its buffered output.
#ifndef KELVORA_ADMIN_OUTPUT_H
#define KELVORA_ADMIN_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "list/list_format.h"
#include "list/list_status.h"

namespace admin {

enum ExitStatus { exit_ok = 0, exit_problems = 1, exit_error = 2 };

/// Writes "kelvora-admin: <text>\n" to standard error, in one write.
void message(const std::string& text);

/// Text for a descriptor, gathered and written in large pieces. After a
/// failed write nothing more is written; the text added is dropped.
class Output {
public:
    explicit Output(int fd = 1) : fd_(fd) {}
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void add(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= flush_size) flush();
    }
    /// For writing into directly; call added() after.
    std::string& buffer() { return buffer_; }
    void added() {
        if (buffer_.size() >= flush_size) flush();
    }
    /// Drops what is held and not yet written.
    void discard() { buffer_.clear(); }
    /// Writes out what is held; false once any write has failed.
    bool flush();
    bool failed() const { return error_ != 0; }
    /// The errno of the failed write.
    int error() const { return error_; }

private:
    static constexpr std::size_t flush_size = std::size_t{256} * 1024;
    int fd_;
    int error_ = 0;
    std::string buffer_;
};

/// "<path>: <done>, but <warning>; the change may not survive a power cut":
/// for a change made whose directory could not be synced after it.
void warn_done(const std::string& path, const std::string& done, const std::string& warning);

/// Flushes out; on failure says so and gives exit_error, otherwise status.
int finish_output(Output& out, int status);

/// Says "<before><path>: <why>" (status_text) for a failure of the list
/// library's on the list at path.
void report(const std::string& path, const Status& status, const std::string& before = "");

/// "<path>: <what the list library said>", or the path of the other file the
/// failure concerns (the lock file, a link) in place of path.
std::string status_text(const std::string& path, const Status& status);

/// The errno text.
std::string error_text(int error);

}  // namespace admin

#endif
