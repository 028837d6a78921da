// The exit statuses of kelvora-door of its own; any other is the program's.
#ifndef KELVORA_WRAPPER_EXIT_STATUS_H
#define KELVORA_WRAPPER_EXIT_STATUS_H

namespace wrapper {

enum ExitStatus {
    exit_ok = 0,
    exit_refused = 2,        ///< bad arguments, a refused account, or root without allow_root
    exit_configuration = 3,  ///< no configuration file, a refused one, or an error in it
    exit_home = 4,           ///< the home directory could not be made
    exit_no_connection = 5,  ///< --connect could not reach the host
    exit_not_found = 127,    ///< the program could not be found or run
};

}  // namespace wrapper

#endif
