/*
 * Runs a program as a child of the test, either once over pipes with its output collected, or
 * interactively on a pseudo-terminal. Both ways build a Launch in the parent, fork, connect the
 * child's descriptors, and leave the session, directory, limits and user to exec_program just
 * before execve. Waiting for the exit is bounded by a steady-clock deadline; past it the child
 * gets SIGKILL and the result is marked as timed out. The admin_e2e helpers sit on top of run, one
 * of them calling it from several threads at once.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit: a deadline 5 ms in the past must
// give 0, not -5.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Everything the child needs, made before the fork: between fork and exec
// the child must not allocate, since another test thread may hold the
// allocator's lock at the moment of the fork.
struct Launch {
    std::string dir;
    std::string program;
    // Owns the text that argv and envp point into, so it must not change once those are filled.
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    long file_size_limit = -1;
    long address_space_limit = -1;
    int uid = -1, gid = -1;
    std::vector<gid_t> groups;
    bool own_session = false;
    bool stderr_on_terminal = false;
};

std::unique_ptr<Launch> prepare_launch(const Host& host, const Options& options) {
    auto launch = std::make_unique<Launch>();
    launch->dir = host.dir();
    launch->program = options.program.empty() ? KELVORA_BIN : options.program;
    launch->file_size_limit = options.file_size_limit;
    launch->address_space_limit = options.address_space_limit;
    launch->uid = options.uid;
    launch->gid = options.gid;
    launch->groups = options.groups;
    // A terminal can become the controlling one only for a session leader, so stderr_on_terminal
    // implies a session of its own.
    launch->own_session = options.own_session || options.stderr_on_terminal;
    launch->stderr_on_terminal = options.stderr_on_terminal;
    std::vector<std::string> env;
    // The host's settings for a session come from the test alone, so that a
    // tester's own KELVORA_CHARSET cannot change a byte-exact dialogue.
    for (char** item = environ; *item; ++item) {
        std::string entry = *item;
        std::string name = entry.substr(0, entry.find('='));
        // A name the test sets itself is dropped here, so that the child does not get it twice.
        // Given with an empty value, it is not added back below either, which removes the variable
        // from the child's environment.
        if (!options.env.count(name) && name != "KELVORA_CHARSET" && name != "KELVORA_IDLE_SECONDS")
            env.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (!value.empty()) env.push_back(name + "=" + value);
    launch->strings.push_back(launch->program);
    launch->strings.insert(launch->strings.end(), options.args.begin(), options.args.end());
    std::size_t argc = launch->strings.size();
    launch->strings.insert(launch->strings.end(), env.begin(), env.end());
    // Pointers are taken only now that every string is in place, since a growing vector moves its
    // strings and would leave earlier pointers dangling. The program counts in argc: with two
    // arguments argc is 3, so indexes 0 to 2 go to argv and the rest to envp.
    for (std::size_t i = 0; i < launch->strings.size(); ++i) {
        char* text = const_cast<char*>(launch->strings[i].c_str());
        (i < argc ? launch->argv : launch->envp).push_back(text);
    }
    launch->argv.push_back(nullptr);
    launch->envp.push_back(nullptr);
    return launch;
}

[[noreturn]] void exec_program(const Launch& launch) {
    // This has to come before TIOCSCTTY, which needs a session leader. In a PtySession the child
    // already leads a session, and the second setsid just fails without effect.
    if (launch.own_session) ::setsid();
    if (launch.stderr_on_terminal) ::ioctl(2, TIOCSCTTY, 0);
    if (::chdir(launch.dir.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    if (launch.file_size_limit >= 0) {
        // SIGXFSZ at its default: the program itself must ignore it, so that
        // a write past the limit fails instead of killing it.
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(launch.file_size_limit);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (launch.address_space_limit >= 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(launch.address_space_limit);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (launch.uid >= 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or gid. The directory and the limits are set earlier, still with the rights of
        // the test's own user.
        if (::setgroups(launch.groups.size(), launch.groups.data()) != 0 ||
            ::setgid(static_cast<gid_t>(launch.gid)) != 0 || ::setuid(static_cast<uid_t>(launch.uid)) != 0)
            _exit(126);
    }
    ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed a second time in the child.
    _exit(127);
}

void decode_status(int raw, Result& result) {
    if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.status = -1;
        result.signal = WTERMSIG(raw);
    }
}

// Waits for pid until the deadline; kills it on time-out.
void reap(pid_t pid, Clock::time_point deadline, Result& result) {
    int raw = 0;
    // The child is polled every 2 ms, and always at least once before the deadline is looked at. A
    // child that has already ended is therefore reported with its real status even when the
    // deadline has passed.
    for (;;) {
        pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return;
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            break;
        }
        ::usleep(2000);
    }
    decode_status(raw, result);
}

// Constructed before main, so that writing to a child that has closed its input fails with EPIPE
// instead of killing the test. An ignored signal stays ignored across exec, which is why
// exec_program puts SIGPIPE back to its default.
struct IgnoreSigpipe {
    IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

// Bytes as a failure message shows them: line ends and control bytes
// visible, each line of output on a line of its own.
std::string visible(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes;
        // as unsigned they go out unchanged. Byte 0x1b has the halves 1 and 11 and is shown as
        // \x1b.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += std::string("\\x") + hex[byte >> 4] + hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Result& result) {
    if (result.timed_out)
        out << "timed out and killed";
    else if (result.signal)
        out << "killed by signal " << result.signal;
    else
        out << "exit status " << result.status;
    if (result.status == 126 || result.status == 127) out << " (126, 127: the test's child could not start it)";
    out << "; standard output (" << result.out.size() << " bytes):\n" << visible(result.out);
    if (!result.err.empty()) out << "\nstandard error:\n" << visible(result.err);
    return out << "\n";
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& settings) {
    for (char** item = environ; *item; ++item)
        if (std::string(*item).rfind("KELVORA_", 0) != 0) entries_.emplace_back(*item);
    entries_.insert(entries_.end(), settings.begin(), settings.end());
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

Result run(const Host& host, const std::string& input, const Options& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // A pty reads like a pipe here, but for its EIO once the child's side is closed.
    if (options.stderr_on_terminal) {
        if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (options.stderr_apart && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    auto launch = prepare_launch(host, options);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        // With neither stderr option set, err_pipe stays at -1 and the child writes to the test's
        // own standard error.
        if (err_pipe[1] >= 0) ::dup2(err_pipe[1], 2);
        exec_program(*launch);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent must give up its copies of the child's ends, or the reads below would never see
    // the end of the output.
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    Result result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    // Standard output and error, read until both are closed.
    int outputs[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    // Input and output are served in one loop with a non-blocking input pipe. If all input were
    // written first, a child blocked on a full output pipe and a test blocked on a full input pipe
    // would wait for each other until the deadline. Input not yet sent when both outputs close is
    // dropped.
    while (outputs[0] >= 0 || outputs[1] >= 0) {
        pollfd fds[3] = {{outputs[0], POLLIN, 0}, {outputs[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int ready = ::poll(fds, 3, ms_left(deadline));  // negative descriptors are left out
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read must still happen to find the end.
            if (outputs[i] < 0 || !fds[i].revents) continue;
            char buffer[65536];
            ssize_t n = ::read(outputs[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(outputs[i]);
                outputs[i] = -1;
            }
        }
        if (in_fd >= 0 && fds[2].revents) {
            ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    for (int fd : outputs)
        if (fd >= 0) ::close(fd);
    // A child may close its outputs and run on, so it keeps what remains of the time; after a
    // time-out it gets none.
    reap(pid, result.timed_out ? Clock::now() : deadline, result);
    return result;
}

// The parent keeps the slave side open for the object's whole life. The terminal thus outlasts the
// child, and mode() can still read its settings after the exit to compare with those saved before
// the fork.
PtySession::PtySession(const Host& host, const Options& options) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &before_);
    auto launch = prepare_launch(host, options);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(slave_, 0);
        ::dup2(slave_, 1);
        if (slave_ > 2) ::close(slave_);
        exec_program(*launch);
    }
}

PtySession::~PtySession() {
    // Once the child has been waited for, its pid may belong to another process, so it must not be
    // signalled again.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtySession::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void PtySession::collect(int timeout_ms) {
    if (master_ < 0) return;
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
}

std::string PtySession::read_until(const std::string& needle, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.find(needle) == std::string::npos && ms_left(deadline) > 0) collect(ms_left(deadline));
    std::size_t at = pending_.find(needle);
    if (at == std::string::npos) {
        ADD_FAILURE() << "timed out waiting for \"" << needle << "\"; got \"" << pending_ << "\"";
        std::string all;
        all.swap(pending_);
        return all;
    }
    // Returns the text up to and including needle and keeps the rest for the next call: with
    // "Name: Age: " pending, waiting for "Name: " leaves "Age: ".
    std::string got = pending_.substr(0, at + needle.size());
    pending_.erase(0, at + needle.size());
    return got;
}

std::string PtySession::wait_exit(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    while (!exited_) {
        // The output is drained while waiting, since a child blocked on a full terminal could
        // never exit.
        collect(10);
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            decode_status(raw, result_);
            break;
        }
        if (ms_left(deadline) == 0) {
            ADD_FAILURE() << "the program did not end";
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            exited_ = true;
            decode_status(raw, result_);
            break;
        }
    }
    // What is still on the line after the exit.
    for (int i = 0; i < 5; ++i) collect(5);
    std::string all;
    all.swap(pending_);
    // Holds only what earlier read_until calls have not already handed out.
    result_.out = all;
    return all;
}

// Closing the master hangs up the terminal, and the kernel sends SIGHUP to the session leader. The
// -1 stops collect from reading and the destructor from closing the descriptor twice.
void PtySession::hang_up() {
    ::close(master_);
    master_ = -1;
}

void PtySession::kill_with(int signal) { ::kill(pid_, signal); }

struct termios PtySession::mode() const {
    struct termios now {};
    ::tcgetattr(slave_, &now);
    return now;
}

ProgramCopy::ProgramCopy(const std::string& program) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
    std::string name = program.substr(program.rfind('/') + 1);
    if (dir_.copy_in(program, name, 0755))
        path_ = dir_.path(name);
    else
        why_not_ = program + " could not be copied into " + dir_.dir();
    if (why_not_.empty()) why_not_ = dir_.why_others_cannot_reach();
}

bool same_mode(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace e2e

namespace admin_e2e {

#ifdef KELVORA_ADMIN_BIN
Run admin(const e2e::Host& host, const std::vector<std::string>& args, const std::string& input, long file_size_limit,
          long address_space_limit) {
    e2e::Options options;
    options.program = KELVORA_ADMIN_BIN;
    options.args = args;
    options.file_size_limit = file_size_limit;
    options.address_space_limit = address_space_limit;
    options.stderr_apart = true;
    // A new session has no controlling terminal, so the program cannot reach the tester's through
    // /dev/tty.
    options.own_session = true;
    // Only a hang guard: a whole list exported or imported under the
    // sanitizers on a loaded machine takes a while.
    options.timeout_ms = 240000;
    return e2e::run(host, input, options);
}
#endif

std::string entry(const std::vector<std::string>& values) {
    std::string bytes;
    for (const std::string& v : values) bytes += v + "\r\n";
    return bytes;
}

DoorCallers door_callers_adding(const e2e::Host& host, int callers, int adds, const std::function<void()>& meanwhile) {
    DoorCallers door;
    // Sized before any thread starts: each thread writes only its own slot, and the vector never
    // reallocates under it.
    door.added.resize(static_cast<std::size_t>(callers));
    door.results.resize(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        std::string account = "bob" + std::to_string(c), keys;
        for (int a = 0; a < adds; ++a) {
            // Numbers do not overlap between callers: with 3 adds each, caller 0 uses 100 to 102
            // and caller 1 uses 103 to 105.
            e2e::Entry e = e2e::sample_entry(100 + c * adds + a, account);
            door.added[static_cast<std::size_t>(c)].push_back(e);
            keys += "a";
            for (const e2e::Question& q : e2e::questions) keys += e.*q.field + "\r";
            keys += "y";
        }
        // keys and account are copied because they end with this round of the loop; host and door
        // can be references because every thread is joined before the return.
        threads.emplace_back([&host, &door, c, keys, account] {
            door.results[static_cast<std::size_t>(c)] =
                e2e::run(host, keys + "q", std::vector<std::string>{"list", account});
        });
    }
    meanwhile();
    for (std::thread& thread : threads) thread.join();
    return door;
}

}  // namespace admin_e2e
