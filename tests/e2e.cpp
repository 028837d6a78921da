/*
 * Runs the program under test as a child process in a temporary directory and supplies the bytes
 * it is expected to print or store. A Host owns the directory and its files; run() feeds a fixed
 * input through pipes, while PtySession talks to the program step by step over a pseudo-terminal.
 * Both build a Launch before they fork, and the child then only makes system calls until it
 * executes the program. The expected texts use plain LF and have to go through crlf() before they
 * are compared with output.
 */
#include "e2e.h"

#include <dirent.h>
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
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, because poll() takes one as an order to wait without limit.
// Part of a millisecond is cut off, so 0.9 ms left counts as 0.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Uses lstat so that a symbolic link is removed itself and its target left alone. Failures are
// passed over, which lets the cleanup go on with the rest.
void remove_tree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        ::chmod(path.c_str(), 0700);
        // The mode was set to 0700 first, so a directory that a test had locked can still be
        // listed and emptied. It has to be empty before rmdir can succeed.
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* item = readdir(dir)) {
                std::string name = item->d_name;
                // Skipping these two names keeps the recursion from looping or climbing out of the
                // tree.
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Maps each regular file's path, relative to root, to its bytes. Links are left out, an empty
// directory leaves no trace, and a directory that cannot be opened is skipped without notice.
void list_files(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
    std::string full = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(full.c_str());
    if (!dir) return;
    while (dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        if (lstat((root + "/" + child).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            list_files(root, child, out);
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(root + "/" + child, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[child] = bytes.str();
        }
    }
    closedir(dir);
}

// Everything the child needs, made before the fork: between fork and exec
// the child must not allocate, since another test thread may hold the
// allocator's lock at the moment of the fork.
struct Launch {
    std::string dir;
    std::string program;
    // Owns the text that argv and envp point into, so it must not change once those pointers are
    // taken.
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    // -1 leaves a limit unset, while 0 is a real limit.
    long file_size_limit = -1;
    long address_space_limit = -1;
    // The gid and the groups take effect only when uid is not negative.
    int uid = -1, gid = -1;
    std::vector<gid_t> groups;
};

// The child inherits the test's environment, with options.env on top. An empty value removes a
// variable: HOME set to "" leaves the child with no HOME at all.
std::unique_ptr<Launch> prepare_launch(const Host& host, const Options& options) {
    auto launch = std::make_unique<Launch>();
    launch->dir = host.dir();
    launch->program = options.program.empty() ? KELVORA_BIN : options.program;
    launch->file_size_limit = options.file_size_limit;
    launch->address_space_limit = options.address_space_limit;
    launch->uid = options.uid;
    launch->gid = options.gid;
    launch->groups = options.groups;
    std::vector<std::string> env;
    for (char** item = environ; *item; ++item) {
        std::string entry = *item;
        std::string name = entry.substr(0, entry.find('='));
        // Names given in options.env are left out here, so an override never stands beside the
        // inherited value.
        if (!options.env.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (!value.empty()) env.push_back(name + "=" + value);
    launch->strings.push_back(launch->program);
    launch->strings.insert(launch->strings.end(), options.args.begin(), options.args.end());
    // Marks where the arguments end within the shared list. With two arguments it is 3, so strings
    // 0 to 2 go to argv and the rest to envp.
    std::size_t argc = launch->strings.size();
    launch->strings.insert(launch->strings.end(), env.begin(), env.end());
    // Pointers are taken only after the last insertion, because a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::size_t i = 0; i < launch->strings.size(); ++i) {
        char* text = const_cast<char*>(launch->strings[i].c_str());
        (i < argc ? launch->argv : launch->envp).push_back(text);
    }
    // execve finds the end of both arrays by their null pointers.
    launch->argv.push_back(nullptr);
    launch->envp.push_back(nullptr);
    return launch;
}

// Runs in the child and never returns. It leaves through _exit, so exit handlers and buffered
// output copied from the test process are not run or flushed a second time. A test sees status 126
// when the setup failed and 127 when the program could not be executed.
[[noreturn]] void exec_program(const Launch& launch) {
    if (::chdir(launch.dir.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    if (launch.file_size_limit >= 0) {
        // Writes past the limit then fail or come up short instead of killing.
        ::signal(SIGXFSZ, SIG_IGN);
        // Lowering the hard limit along with the soft one keeps an unprivileged program from
        // raising it again. Limits and ignored signals stay in force across execve.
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
        // The order matters: groups, then gid, then uid. Once setuid has given up root, the other
        // two calls would be refused.
        if (::setgroups(launch.groups.size(), launch.groups.data()) != 0 ||
            ::setgid(static_cast<gid_t>(launch.gid)) != 0 || ::setuid(static_cast<uid_t>(launch.uid)) != 0)
            _exit(126);
    }
    ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
    _exit(127);
}

// A death by signal gives status -1, which no exit code from 0 to 255 can be mistaken for; the
// signal is kept separately.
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
    // Polls with WNOHANG because waitpid has no time-out. The child is checked before the clock,
    // so one that has already ended is not reported as late even when the deadline has passed.
    int raw = 0;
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

// A static object, so writing to a program that has already quit gives an error instead of killing
// the test process. An ignored signal would survive execve, which is why exec_program restores the
// default.
struct IgnoreSigpipe {
    IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

}  // namespace

// Puts a CR before each LF without looking for one already there: "a\r\n" would become "a\r\r\n",
// so pass text with plain LFs.
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::string menu =
    "\n\n\n\tOstrevane\n"
    "\tA shared list of bulletin boards, for every caller\n"
    "\n\n\n(A)dd, (V)iew, (S)earch, (P)rint, (C)hange, (D)elete, (Q)uit: ";

// In the order the questions are asked, which differs from the order list_bytes() stores the
// fields in. The last prompt is empty because the one before it introduces both lines. The owner
// is not asked for.
const Question questions[10] = {
    {"\nWhat is the name of the BBS? ", 19, &Entry::name},
    {"\nWhat is the phone number? ", 14, &Entry::phone},
    {"\nWhat is the SysOp's name? ", 29, &Entry::sysop},
    {"\nWhat is a voice phone number to call the sysop? ", 14, &Entry::voice},
    {"\nWhat BBS software is used? ", 19, &Entry::software},
    {"\nWhat Operating System is used? ", 19, &Entry::os},
    {"\nWhat is the max bps (baud)? ", 7, &Entry::baud},
    {"\nWhat are the hours of operation? ", 19, &Entry::hours},
    {"\nYou now have two lines to describe your BBS:\nEach line may be up to 64 characters long\n", 63,
     &Entry::features1},
    {"", 63, &Entry::features2},
};

// Writes eleven lines for each entry, with the owner tenth. Values go out as they are, which lets
// tests store overlong or binary ones, but an LF inside a value would shift the fields after it.
std::string list_bytes(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        for (const std::string* value : {&e.name, &e.phone, &e.baud, &e.hours, &e.os, &e.software, &e.features1,
                                         &e.features2, &e.sysop, &e.owner, &e.voice}) {
            out += *value;
            out += "\r\n";
        }
    }
    return out;
}

std::string preview(const Entry& e) {
    // Pads short values and never cuts long ones: "Waffle" gets 14 spaces to reach 20, while a
    // value of 21 characters would push the rest of its row along.
    auto pad = [](const std::string& value, std::size_t width) {
        return value.size() < width ? value + std::string(width - value.size(), ' ') : value;
    };
    return "\n\nName:     " + pad(e.name, 20) + "          Phone:  " + pad(e.phone, 20) + "\n" +
           "Software: " + pad(e.software, 20) + "          OS:     " + pad(e.os, 20) + "\n" +
           "Hours:    " + pad(e.hours, 20) + "          Baud:   " + pad(e.baud, 7) + "\n" +
           "Sysop:    " + pad(e.sysop, 30) + "Voice:  " + pad(e.voice, 15) + "\n" +
           "Comments: " + pad(e.features1, 65) + "\n          " + pad(e.features2, 65) + "\n";
}

// An entry from the list file carries a space after each value. The padding mostly hides it, but a
// baud of seven characters becomes eight and runs one past its column. The owner needs none
// because preview() does not print it.
std::string layout(const Entry& e) {
    Entry read_back = e;
    for (std::string* value :
         {&read_back.name, &read_back.phone, &read_back.baud, &read_back.hours, &read_back.os, &read_back.software,
          &read_back.features1, &read_back.features2, &read_back.sysop, &read_back.voice})
        *value += ' ';
    return preview(read_back);
}

// The same seed always gives the same entry, so tests can rely on its values: seed 2 is "Night Owl
// 2" with Opus at 9600. Seeds five apart share software and system but differ by the number in the
// name. A negative seed would index outside the tables.
Entry sample_entry(int seed, const std::string& owner) {
    static const char* names[] = {"Rusty Anchor", "The Keep", "Night Owl", "Data Barn", "Moonbase"};
    static const char* softwares[] = {"Wildcat!", "Waffle", "Opus", "RemoteAccess", "PCBoard"};
    static const char* systems[] = {"MS-DOS 5.0", "Unix", "OS/2", "DR-DOS", "Xenix"};
    Entry e;
    e.name = std::string(names[seed % 5]) + " " + std::to_string(seed);
    e.phone = "555-01" + std::to_string(10 + seed % 90);
    e.baud = seed % 2 ? "2400" : "9600";
    e.hours = seed % 3 ? "24 hours" : "10pm-6am";
    e.os = systems[seed % 5];
    e.software = softwares[seed % 5];
    e.features1 = "Files and messages, board " + std::to_string(seed);
    e.features2 = "Echomail, doors";
    e.sysop = "Sysop Number " + std::to_string(seed);
    e.owner = owner;
    e.voice = "555-02" + std::to_string(10 + seed % 90);
    return e;
}

Host::Host() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvora-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    // An empty TMPDIR is treated like an unset one.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buffer.data();
}

Host::~Host() { remove_tree(dir_); }

// Replaces any earlier content. Parent directories are not created and a failed write is not
// reported, so make the directory first.
void Host::write(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A missing file reads as an empty string, just like an empty one; exists() tells them apart.
std::string Host::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool Host::exists(const std::string& relative) const {
    // With lstat, a link whose target is gone still counts as existing.
    struct stat info;
    return ::lstat(path(relative).c_str(), &info) == 0;
}

void Host::mkdir(const std::string& relative) const { ::mkdir(path(relative).c_str(), 0755); }

std::map<std::string, std::string> Host::files() const {
    std::map<std::string, std::string> out;
    list_files(dir_, "", out);
    return out;
}

// Serves input and output in one poll loop. Writing all the input first could deadlock, with the
// child stuck on a full output pipe while the test is stuck on a full input pipe.
Result run(const Host& host, const std::string& input, const Options& options) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec removes the child's spare pipe ends. If it kept the write end of its own
    // input, it would never see the end of that input. The dup2 copies on 0 and 1 do not carry the
    // flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto launch = prepare_launch(host, options);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        exec_program(*launch);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    Result result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    int out_fd = out_pipe[0];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // The loop closes the input after its last byte, and with no bytes to send that has to happen
    // here, so the child sees the end of input at once.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    while (out_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // The input's slot is left out once it is closed. A result of 0 means the deadline passed,
        // and errors other than EINTR are handled as a time-out too.
        int ready = ::poll(fds, in_fd >= 0 ? 2 : 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        // Tests for any event, since a hang-up may come without POLLIN; the read then returns 0
        // and ends the loop.
        if (fds[0].revents) {
            char buffer[65536];
            ssize_t n = ::read(out_fd, buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(out_fd);
                out_fd = -1;
            }
        }
        if (in_fd >= 0 && fds[1].revents) {
            ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that quits early makes the write fail. That only closes the input, and the
            // output is still read to its end.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    // After a time-out the deadline becomes now, so a child still running is killed without more
    // waiting. One that merely closed its output keeps the time it had left.
    reap(pid, result.timed_out ? Clock::now() : deadline, result);
    return result;
}

// The test keeps the slave side open as well. That lets mode() work after the program has ended,
// and keeps reads on the master from failing when the child closes its own copies.
PtySession::PtySession(const Host& host, const Options& options) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &before_);
    auto launch = prepare_launch(host, options);
    pid_ = ::fork();
    // setsid comes first because only a session leader can take the terminal as its controlling
    // one, as TIOCSCTTY then does.
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(slave_, 0);
        ::dup2(slave_, 1);
        if (slave_ > 2) ::close(slave_);
        exec_program(*launch);
    }
}

// Kills and collects a program that wait_exit() did not see end, so a test that stops early leaves
// no process behind.
PtySession::~PtySession() {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

// Goes on after short writes. Other errors end it silently, so a lost send shows up later as a
// failed read_until().
void PtySession::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Waits for output once and does at most one read, so callers loop until they have enough. An
// error or a time-out leaves pending_ as it was.
void PtySession::collect(int timeout_ms) {
    if (master_ < 0) return;
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
}

// Returns everything up to and including the first match and keeps the rest: with "ab: cd"
// pending, ": " gives "ab: " and leaves "cd" for the next call. On a time-out it records a test
// failure, hands over all pending text and lets the test go on.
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
    std::string got = pending_.substr(0, at + needle.size());
    pending_.erase(0, at + needle.size());
    return got;
}

std::string PtySession::wait_exit(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    while (!exited_) {
        // Output is drained during the wait, because a program blocked on a full terminal buffer
        // could not reach its exit.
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
    // Holds only what earlier read_until() calls left over, not the whole session.
    result_.out = all;
    return all;
}

void PtySession::hang_up() {
    ::close(master_);
    // Closing the master hangs up the terminal for the program. The -1 stops collect() and the
    // destructor from using the closed descriptor.
    master_ = -1;
}

// Only sends the signal; wait_exit() must still collect the program. Call it before that, while
// the pid still belongs to the child.
void PtySession::kill_with(int signal) { ::kill(pid_, signal); }

struct termios PtySession::mode() const {
    struct termios now {};
    ::tcgetattr(slave_, &now);
    return now;
}

// Compares the flags and control characters by name instead of the whole struct, so padding bytes
// cannot make equal modes look different.
bool same_mode(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace e2e
