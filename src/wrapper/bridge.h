// --connect: the door on a connection to a host that listens for it, either
// as the program's own standard input and output or through a pty of the
// wrapper's own.
#ifndef KELVORA_WRAPPER_BRIDGE_H
#define KELVORA_WRAPPER_BRIDGE_H

#include <string>

#include "base/fd.h"

namespace wrapper {

/// A TCP connection to host:port; not ok, with why, when none could be made.
Fd connect_to(const std::string& host, const std::string& port, std::string& why);

/// Runs argv[0] with the connection as its standard input and output, in
/// place of this process. Returns only when the exec failed (errno set).
void exec_on_connection(Fd connection, char* const argv[]);

/// Runs argv[0] on a raw pty of its own and carries bytes both ways between
/// the pty and the connection until either side ends. When idle_seconds is
/// not 0 and the caller has sent nothing for longer than that (the door's own
/// limit has had its time), the program is hung up on, as when the caller
/// hangs up: nothing is left waiting on a line that no longer reads.
/// Gives the program's exit status (128 + the signal that ended it), or -1
/// with why when it could not be started.
int run_on_pty(Fd connection, char* const argv[], unsigned idle_seconds, std::string& why);

}  // namespace wrapper

#endif
