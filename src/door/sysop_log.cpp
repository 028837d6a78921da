/*
 * Sends failure lines to the system log over one shared connection and counts those that could not
 * go. The other reporters log through log_for_sysop, so that count covers their lines too.
 */
#include "door/sysop_log.h"

#include <sys/stat.h>

#include <cerrno>

#include <waffle/waffle.h>

#include "base/system_log.h"
#include "list/file_system.h"

namespace {

// A line that cannot go is dropped, and the next line that goes says how
// many were.
system_log::Connection log_connection;
unsigned long dropped = 0;

}  // namespace

void set_sysop_log_socket(const std::string& path) {
    log_connection = system_log::Connection(path);
    dropped = 0;
}

void log_for_sysop(const std::string& account, const std::string& path, const std::string& reason) {
    std::string message = "account " + account + ": " + path + ": " + reason;
    if (dropped > 0)
        message += " (" + std::to_string(dropped) + " earlier line" + (dropped == 1 ? "" : "s") + " dropped)";
    // Only a successful send clears the count: after two failures the third line reports 2
    // dropped, and if it fails too the count becomes 3.
    if (log_connection.send(system_log::framed(message)))
        dropped = 0;
    else
        ++dropped;
}

void log_unreadable_list(const std::string& account, const std::string& path, const Status& status) {
    struct stat info;
    // ENOENT could also mean a missing directory, so that is checked separately. lstat does not
    // follow links, so a dangling one counts as present and is logged.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT && ::stat(directory_of(path).c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        return;
    log_for_sysop(account, path, "the list cannot be read, so callers see no entries: " + status.described());
}

void report_done_with_warning(const std::string& account, const std::string& path, const char* done,
                              const Status& status) {
    if (status.warning.empty()) return;
    std::string text =
        std::string("The entry was ") + done + ", but " + status.warning + "; the change may not survive a power cut";
    do_error(text);
    log_for_sysop(account, path, text);
}
