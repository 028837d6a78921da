// One line for the sysop's log, sent to the system logger's socket without
// ever waiting: a logger that takes nothing, or none at all, loses the line
// and holds nothing up.
#ifndef KELVORA_WRAPPER_SYSOP_SYSLOG_H
#define KELVORA_WRAPPER_SYSOP_SYSLOG_H

#include <string>

#include "base/system_log.h"

namespace wrapper {

/// Sends text at warning level, ident kelvora, to the datagram socket at
/// socket_path; false when it did not go.
bool send_to_sysop_log(const std::string& text, const char* socket_path = system_log::default_socket);

}  // namespace wrapper

#endif
