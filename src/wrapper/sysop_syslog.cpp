#include "wrapper/sysop_syslog.h"

#include "base/system_log.h"

namespace wrapper {

bool send_to_sysop_log(const std::string& text, const char* socket_path) {
    system_log::Connection logger(socket_path);
    return logger.send(system_log::framed(text));
}

}  // namespace wrapper
