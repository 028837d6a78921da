// The process runner: runs the real kelvora binary, kelvora-admin or another
// program in a host's directory with bytes on standard input, on a pipe or a
// pty.
#ifndef KELVORA_TESTS_SUPPORT_PROCESS_H
#define KELVORA_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/entries.h"
#include "support/host.h"

namespace e2e {

// Whether this build has AddressSanitizer, which needs more address space
// than a test's address_space_limit may leave.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

struct Result {
    std::string out;
    std::string err;  ///< standard error, when Options::stderr_apart or stderr_on_terminal
    int status = -1;  ///< exit status, or -1 when killed by a signal
    int signal = 0;   ///< the signal that ended it, if any
    bool timed_out = false;
};
/// How the program ended and everything it wrote, for a failure message.
std::ostream& operator<<(std::ostream& out, const Result& result);

struct Options {
    std::vector<std::string> args{"list", "sam"};
    std::map<std::string, std::string> env;  ///< added to (or, empty value: removed from) the environment
    int timeout_ms = 20000;
    std::string program;            ///< empty: the kelvora binary
    long file_size_limit = -1;      ///< when >= 0: the child's RLIMIT_FSIZE (the program must ignore SIGXFSZ itself)
    long address_space_limit = -1;  ///< when >= 0: the child's RLIMIT_AS
    int uid = -1;                   ///< when >= 0 (needs root): run as this user, group gid, and groups
    int gid = -1;
    std::vector<gid_t> groups;
    bool stderr_apart = false;  ///< standard error into Result::err (else it is the test's)
    bool own_session = false;   ///< a session of its own: no controlling terminal, /dev/tty cannot be opened
    /// Standard error on a pty of its own (its controlling terminal, in a
    /// session of its own) and what it shows into Result::err; standard
    /// output stays a pipe.
    bool stderr_on_terminal = false;
};

/// Runs the program in host.dir() with input on a pipe, then end of input.
/// The environment for a door that a test forks itself: the tester's own
/// without any KELVORA_ setting, then settings ("NAME=value"). Made before
/// the fork, as the child must not allocate.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::string>& settings = {});
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

Result run(const Host& host, const std::string& input, const Options& options = {});
inline Result run(const Host& host, const std::string& input, const std::vector<std::string>& args) {
    Options options;
    options.args = args;
    return run(host, input, options);
}

/// The program on a pty, driven step by step.
class PtySession {
public:
    PtySession(const Host& host, const Options& options = {});
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(const std::string& bytes);
    /// Reads until the output so far ends with (or contains) needle; gives
    /// everything read since the last call. Fails the test on time-out.
    std::string read_until(const std::string& needle, int timeout_ms = 10000);
    /// Waits for the program to end; gives what it wrote until then.
    std::string wait_exit(int timeout_ms = 10000);
    /// Closes the line, as a hang-up does.
    void hang_up();
    void kill_with(int signal);

    /// The terminal's mode as the program left it (or as it is now).
    struct termios mode() const;
    const struct termios& mode_before() const { return before_; }
    Result result() const { return result_; }
    pid_t pid() const { return pid_; }

private:
    void collect(int timeout_ms);
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    std::string pending_;
    struct termios before_ {};
    Result result_;
    bool exited_ = false;
};

/// A copy of a program (or script) in a fresh directory of mode 0755 under
/// /tmp, removed with the object: the checkout may lie in a private
/// directory that another user (Options::uid) cannot reach, or in one whose
/// path holds a blank, which a command line split at blanks cannot take.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string& program);
    /// Where the copy is; empty when it could not be made.
    const std::string& path() const { return path_; }
    /// Why another user could not run the copy, or empty.
    const std::string& why_others_cannot_run() const { return why_not_; }

private:
    Host dir_{Reach::everyone};
    std::string path_, why_not_;
};

/// True when the terminal settings that matter are the same.
bool same_mode(const struct termios& a, const struct termios& b);

}  // namespace e2e

// The sysop's tool end to end (the tests built with it only).
namespace admin_e2e {

using Run = e2e::Result;

/// Runs kelvora-admin with args in host.dir(): input on a pipe, standard
/// output and error apart, in a session of its own. file_size_limit, when
/// >= 0: the child's RLIMIT_FSIZE; address_space_limit, when >= 0: its
/// RLIMIT_AS.
Run admin(const e2e::Host& host, const std::vector<std::string>& args, const std::string& input = "",
          long file_size_limit = -1, long address_space_limit = -1);

/// The stored bytes of one entry from its eleven values in file order.
std::string entry(const std::vector<std::string>& values);

/// Door callers, each on its own node adding entries of its own, while
/// `meanwhile` runs; what each added (in its order) and how each ended.
struct DoorCallers {
    std::vector<std::vector<e2e::Entry>> added;
    std::vector<e2e::Result> results;
};
DoorCallers door_callers_adding(const e2e::Host& host, int callers, int adds, const std::function<void()>& meanwhile);

}  // namespace admin_e2e

#endif
