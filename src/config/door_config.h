// The door wrapper's configuration file, as kelvora-door and kelvora-admin's
// doctor both read it, and the host's values the door itself takes: each
// rule once. Nothing here prints; every problem comes back as a value.
#ifndef KELVORA_CONFIG_DOOR_CONFIG_H
#define KELVORA_CONFIG_DOOR_CONFIG_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace door_config {

/// The callers' character sets the door knows.
enum class Charset { cp437, utf8 };

/// cp437, utf-8 or utf8, in any case; false for any other name.
bool charset_named(std::string_view name, Charset& which);

/// The most seconds an idle limit takes.
constexpr unsigned longest_idle_seconds = 999999999;

/// Up to nine decimal digits, nothing else; false otherwise.
bool idle_seconds_named(std::string_view digits, unsigned& seconds);

/// Empty when the list can keep account as an owner; else why not: an
/// account the owner line cannot hold whole, or one that holds a control
/// byte, could never change or delete the entries it adds; one that holds
/// ':' could own another board's entries.
std::string account_refusal(std::string_view account);

/// Whether account names a directory of its own inside the users directory:
/// not empty, ".", ".." or holding "/".
bool names_home(std::string_view account);

/// The keys, in the order the manual page gives them.
constexpr const char* keys_named = "list, waffle, users, make_home, program, bridge, charset, idle or allow_root";

struct Settings {
    std::string list, waffle, users, program;
    bool make_home = false;
    bool bridge_pty = true;  ///< false: bridge = none
    std::string charset;     ///< as given; empty: not given
    std::string idle;        ///< as given; empty: not given
    bool allow_root = false;
};

/// What keeps the door from starting on a configuration.
struct Problem {
    std::size_t line = 0;  ///< 0: the file as a whole
    std::string what;      ///< as the wrapper says it after "<file>[ line N]: "
    std::string fix;       ///< what the sysop does about it
};

/// Reads the bytes of a configuration file into settings. Gives every
/// problem: the lines' in their order, then the values', in the order the
/// wrapper meets them (the first is the one it reports).
std::vector<Problem> parse(std::string_view bytes, Settings& settings);

/// "<file> line N: <what>" or "<file>: <what>".
std::string problem_text(const std::string& file, const Problem& problem);

/// Why whoever may change the file or a directory on its path is not to be
/// trusted with the door's user: what is wrong and the command that mends it.
struct Refusal {
    std::string what;
    std::string fix;
};

/// Whose configuration may be trusted: a login's must be root's, since the
/// caller may bring KELVORA_CONF along and a file of their own would choose
/// what runs.
enum class Trust { root_or_runner, root_alone };

/// The file's own verdict from its fstat: empty when its owner is root (or
/// runner, where trust allows) and no one else may write it.
std::vector<Refusal> file_refusals(const std::string& file, const struct stat& info, uid_t runner,
                                   Trust trust = Trust::root_or_runner);

/// The directories that lead to the file, as given and through its links:
/// each must belong to root, runner or the file's owner, and be writable by
/// no one else, unless root or runner owns it with the sticky bit set.
std::vector<Refusal> directory_refusals(const std::string& file, uid_t owner, uid_t runner);

/// "refused the configuration file <file>: <what> (<fix>)".
std::string refusal_text(const std::string& file, const Refusal& refusal);

/// The outcome of reading a configuration file through one descriptor.
struct Read {
    enum Outcome { read, missing, unreadable, refused } outcome = unreadable;
    std::string reason;             ///< unreadable: why, as errno or the file's type says it
    std::vector<Refusal> refusals;  ///< refused: each reason
    std::string bytes;              ///< read: the file
    struct stat info {};
};

/// Opens the file once (never waiting on a FIFO), judges that descriptor
/// and what leads to it, and reads it whole when it is trusted.
Read read_file(const std::string& file, uid_t runner, Trust trust = Trust::root_or_runner);

}  // namespace door_config

#endif
