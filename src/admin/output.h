// What every command of the admin tool says and how: its exit statuses, its
// messages and its buffered output.
#ifndef KELVORA_ADMIN_OUTPUT_H
#define KELVORA_ADMIN_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_format.h"
#include "list/list_status.h"

namespace admin {

enum ExitStatus { exit_ok = 0, exit_problems = 1, exit_error = 2 };

/// One message of a command's, its parts kept apart until it is said, as
/// git says them: "nothing removed: LIST: Permission denied".
struct Message {
    /// Said first, each followed by ": ": what was not done ("nothing
    /// removed"), or the file whose work a failure on another file stopped.
    std::vector<std::string> before;
    std::string subject;  ///< the file the message is about (or the command, the option, "FILE:LINE")
    std::string reason;   ///< what is wrong, or what was done
    std::string after;    ///< what follows from it ("nothing added")
};

/// "<before>: <subject>: <reason>; <after>", each part left out with its
/// separator when empty: the one place a message's text is put together.
std::string message_text(const Message& message);

/// Writes "kelvora-admin: <message_text>\n" to standard error, in one write.
void say(const Message& message);

/// A failure of the list library's, or any Status, on the file at path:
/// about the other file it names (the lock file, a link) when it names one.
Message status_message(const std::string& path, const Status& status, std::string after = "");

/// "<path>: <done>, but <warning>; the change may not survive a power cut":
/// a change made whose directory could not be synced after it.
Message done_but(const std::string& path, const std::string& done, const std::string& warning);

/// A command line a command cannot run: "<command>: <why>".
Message wrong_usage(const std::string& command, const std::string& why);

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

/// Adds message_text(message) and a line end to out: a line of a report.
void add_line(Output& out, const Message& message);

/// Flushes out; on failure says so and gives exit_error, otherwise status.
int finish_output(Output& out, int status);

/// The errno text.
std::string error_text(int error);

}  // namespace admin

#endif
