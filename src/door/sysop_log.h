// What the caller is told without a path or a reason goes to the sysop as
// well, whole, to the system log (ident kelvora): never to the caller, whose
// texts stay as they are. A logger that takes no more never holds the
// door: its lines are dropped, and the next line that goes counts them.
#ifndef KELVORA_DOOR_SYSOP_LOG_H
#define KELVORA_DOOR_SYSOP_LOG_H

#include <string>

#include "list/list_status.h"

/// Where the log lines go: the system logger's datagram socket, /dev/log
/// unless a test names another.
void set_sysop_log_socket(const std::string& path);

/// Logs that account's command failed on path, and why.
void log_for_sysop(const std::string& account, const std::string& path, const std::string& reason);

/// Logs a list that could not be opened for reading, which the caller sees
/// as a list with no entries; unless it is only not created yet (its
/// directory is there).
void log_unreadable_list(const std::string& account, const std::string& path, const Status& status);

/// Tells the caller that a change was made but may not survive a power cut
/// (status.warning), after the command's own text; done says what was done
/// ("added"). Logged too.
void report_done_with_warning(const std::string& account, const std::string& path, const char* done,
                              const Status& status);

#endif
