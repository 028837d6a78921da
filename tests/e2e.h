// End-to-end harness: runs the real kelvora binary in a fresh temporary
// directory with bytes on standard input (a pipe or a pty).
#ifndef KELVORA_TESTS_E2E_H
#define KELVORA_TESTS_E2E_H

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

/// "\n" to CR LF, as the program writes its text.
std::string crlf(const std::string& text);

/// The banner and menu as the program prints them before every key, in "\n"
/// form (pass through crlf to compare with output).
extern const std::string menu;

/// One entry's eleven values as stored, in file order.
struct Entry {
    std::string name, phone, baud, hours, os, software, features1, features2, sysop, owner, voice;
};
/// The stored bytes of entries: eleven CR LF lines each.
std::string list_bytes(const std::vector<Entry>& entries);
/// The entry layout of values as entered (no trailing space), in "\n" form.
std::string preview(const Entry& entry);
/// The entry layout for an entry read back (each value with its trailing
/// space), in "\n" form.
std::string layout(const Entry& entry);
/// Add's ten questions as the caller meets them: prompt, answer length, and
/// the field the answer goes to.
struct Question {
    const char* prompt;
    std::size_t length;
    std::string Entry::*field;
};
extern const Question questions[10];

/// A small realistic entry, distinct per seed and owned by owner.
Entry sample_entry(int seed, const std::string& owner = "sam");

/// A temporary directory that stands for the host; removed with the object.
class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    void write(const std::string& relative, const std::string& bytes) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void mkdir(const std::string& relative) const;
    /// Every regular file below the directory, by relative path.
    std::map<std::string, std::string> files() const;

private:
    std::string dir_;
};

struct Result {
    std::string out;
    int status = -1;  ///< exit status, or -1 when killed by a signal
    int signal = 0;   ///< the signal that ended it, if any
    bool timed_out = false;
};

struct Options {
    std::vector<std::string> args{"list", "sam"};
    std::map<std::string, std::string> env;  ///< added to (or, empty value: removed from) the environment
    int timeout_ms = 20000;
    std::string program;            ///< empty: the kelvora binary
    long file_size_limit = -1;      ///< when >= 0: the child's RLIMIT_FSIZE, with SIGXFSZ ignored
    long address_space_limit = -1;  ///< when >= 0: the child's RLIMIT_AS
    int uid = -1;                   ///< when >= 0 (needs root): run as this user, group gid, and groups
    int gid = -1;
    std::vector<gid_t> groups;
};

/// Runs the program in host.dir() with input on a pipe, then end of input.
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

/// True when the terminal settings that matter are the same.
bool same_mode(const struct termios& a, const struct termios& b);

}  // namespace e2e

#endif
