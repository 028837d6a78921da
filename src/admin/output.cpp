/*
 * Puts the tool's messages into words and gets text out to descriptors. message_text joins the
 * parts both for say, which writes straight to standard error, and for add_line, which goes
 * through an Output's buffer. The first write error sticks in the Output until finish_output turns
 * it into an exit status.
 */
#include "admin/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admin/progress.h"
#include "list/file_system.h"

namespace admin {

std::string error_text(int error) { return std::strerror(error); }

std::string message_text(const Message& message) {
    std::string text;
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += ": ";
        text += part;
    };
    for (const std::string& part : message.before) add(part);
    add(message.subject);
    add(message.reason);
    // With nothing before it, after stands alone, without the "; ".
    if (!message.after.empty()) text += (text.empty() ? "" : "; ") + message.after;
    return text;
}

void say(const Message& message) {
    std::string line = "kelvora-admin: " + message_text(message) + "\n";
    clear_progress_line();
    write_all(2, line.data(), line.size());
}

Message status_message(const std::string& path, const Status& status, std::string after) {
    return Message{{}, status.path.empty() ? path : status.path, status.text, std::move(after)};
}

Message done_but(const std::string& path, const std::string& done, const std::string& warning) {
    return Message{{}, path, done + ", but " + warning, "the change may not survive a power cut"};
}

Message wrong_usage(const std::string& command, const std::string& why) { return Message{{}, command, why, ""}; }

bool Output::flush() {
    // Text bound for a file or a pipe leaves the progress line standing.
    if (!buffer_.empty() && (fd_ == 2 || ::isatty(fd_) == 1)) clear_progress_line();
    // After an error the write is skipped but the buffer is still emptied, so later text cannot
    // pile up.
    if (error_ == 0 && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    buffer_.clear();
    return error_ == 0;
}

void add_line(Output& out, const Message& message) { out.add(message_text(message) + "\n"); }

int finish_output(Output& out, int status) {
    if (out.flush()) return status;
    say(Message{{"cannot write the output"}, "", error_text(out.error()), ""});
    return exit_error;
}

}  // namespace admin
