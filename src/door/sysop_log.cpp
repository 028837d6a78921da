/*
 * Sends failures to syslog with the account and path, and tells the caller when a finished change
 * may not last. The other door commands call in here after an open or a write.
 */
#include "door/sysop_log.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include <waffle/waffle.h>

#include "list/file_system.h"

void log_for_sysop(const std::string& account, const std::string& path, const std::string& reason) {
    // Kept across calls so that openlog runs once, at the first message.
    static bool opened = false;
    if (!opened) {
        ::openlog("kelvora", LOG_PID, LOG_USER);
        opened = true;
    }
    ::syslog(LOG_WARNING, "account %s: %s: %s", account.c_str(), path.c_str(), reason.c_str());
}

void log_unreadable_list(const std::string& account, const std::string& path, const Status& status) {
    struct stat info;
    // lstat does not follow links, so a dangling link counts as present and is logged. errno is
    // tested before the second stat can change it.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT && ::stat(directory_of(path).c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        return;
    log_for_sysop(account, path, "the list cannot be read, so callers see no entries: " + status.described());
}

void report_done_with_warning(const std::string& account, const std::string& path, const char* done,
                              const Status& status) {
    // An empty warning means nothing to report, so callers may pass any successful status.
    if (status.warning.empty()) return;
    std::string text =
        std::string("The entry was ") + done + ", but " + status.warning + "; the change may not survive a power cut";
    do_error(text);
    log_for_sysop(account, path, text);
}
