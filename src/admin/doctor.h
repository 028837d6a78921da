// doctor: the host's set-up checked as the door will meet it, from the door
// wrapper's configuration file or from the paths given.
#ifndef KELVORA_ADMIN_DOCTOR_H
#define KELVORA_ADMIN_DOCTOR_H

#include <string>

#include "admin/output.h"
#include "list/file_system.h"

namespace admin {

struct DoctorOptions {
    std::string conf;  ///< the wrapper's configuration file; empty: none
    // Given on the command line, each in place of the configuration's:
    std::string list;
    std::string waffle;  ///< the static file
    std::string users;
    std::string account;  ///< the user the door runs as, to check what it may do; empty: none
};

/// Writes one line per problem to out ("<path>: <what is wrong>; <what to
/// do>"). exit_ok when all is sound, exit_problems when something is wrong,
/// exit_error when the configuration cannot be read.
int doctor(const DoctorOptions& options, Output& out, FileSystem& fs = system_files());

}  // namespace admin

#endif
