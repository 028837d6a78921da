/*
 * Checks a feed's signature by running ssh-keygen as a child process, with the feed on its
 * standard input and its output collected through a second pipe. One poll loop serves both pipes
 * until the child closes its output; then the exit status becomes the verdict. The digest of the
 * bytes read for the child goes back to the caller, who can compare it with what it parses later.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "admin/feed.h"
#include "base/block_buffer.h"
#include "list/shown_entry.h"

extern char** environ;

namespace admin {

namespace {

constexpr std::size_t said_limit = 4096;  // of ssh-keygen's words, for a message
constexpr std::size_t piece = std::size_t{64} * 1024;

// Owns both ends; -1 marks an end that is closed or was never opened, so closing one early and
// again in the destructor does no harm.
struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        // The child keeps only the copies made on 0, 1 and 2. If it inherited the write end of its
        // own input, it would never see that input end.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        close(read);
        close(write);
    }
};

// Its first line, without the program's name where it starts with it.
std::string first_line(const std::string& said) {
    std::string line = said.substr(0, said.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Control characters become '?', so that the child's output cannot upset the message's layout.
    // The cast leaves bytes from 0x80 up as they are, where char is signed.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return line.empty() ? "no reason given" : line;
}

}  // namespace

SignatureCheck verify_feed_signature(FileSystem& fs, int fd, const std::string& allowed_signers,
                                     const std::string& origin, const std::string& signature, std::uint64_t& digest) {
    auto not_run = [](std::string why) { return SignatureCheck{SignatureCheck::Verdict::not_run, std::move(why)}; };
    Pipe in, out;
    if (!in.open() || !out.open()) return not_run("cannot run ssh-keygen: " + error_text(errno));
    // No shell: the arguments go as they are. The origin is checked before
    // (no blank, no leading '-'); the paths come after their options.
    std::vector<std::string> words = {
        "ssh-keygen", "-Y",     "verify", "-f", allowed_signers, "-I", origin, "-n", feed_signature_namespace,
        "-s",         signature};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // The pointers lead into words, which must stay unchanged until the spawn is done.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, out.write, 2);
    // This program ignores SIGPIPE; ssh-keygen gets the usual signals.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "ssh-keygen", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copies of the child's ends have to go: while out.write is open here, out.read
    // never reaches its end and the loop below would not finish.
    Pipe::close(in.read);
    Pipe::close(out.write);
    // posix_spawnp returns the error number instead of setting errno.
    if (spawned != 0) return not_run("cannot run ssh-keygen (Debian: openssh-client): " + error_text(spawned));

    // The feed goes in while what it says comes out, so that neither waits
    // for the other.
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
    EntryDigest sent;
    BlockBuffer buffer(piece);
    std::string said;
    std::uint64_t offset = 0;
    std::size_t held = 0, at = 0;
    int read_error = 0;
    while (out.read >= 0) {
        // A new block is read only when the last one is fully written. If the pipe takes 4096 of
        // 65536 bytes, at becomes 4096 and the other 61440 follow in later rounds.
        if (in.write >= 0 && at == held) {
            ssize_t n = fs.pread(fd, buffer.get(), piece, offset);
            if (n < 0) read_error = errno;
            // Closing the pipe tells the child that the feed is complete. After a read error it
            // does so too early, but read_error then overrides whatever verdict comes of it.
            if (n <= 0) {
                Pipe::close(in.write);
            } else {
                sent.add(buffer.get(), static_cast<std::size_t>(n));
                offset += static_cast<std::uint64_t>(n);
                held = static_cast<std::size_t>(n);
                at = 0;
            }
        }
        // Once the input is closed only the first element is polled, and the revents of the second
        // stay 0.
        struct pollfd polled[2] = {{out.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        if (::poll(polled, in.write >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in.write >= 0 && (polled[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in.write, buffer.get() + at, held - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Pipe::close(in.write);  // it stopped reading: what it says tells why
            }
        }
        if (polled[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char text[4096];
            ssize_t n = ::read(out.read, text, sizeof text);
            // Past the limit the output is still read but thrown away; if it were left in the
            // pipe, the child could block on writing and never exit.
            if (n > 0 && said.size() < said_limit) said.append(text, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) Pipe::close(out.read);
        }
    }
    // Closed before the wait, so that a child still reading gets its end of input.
    Pipe::close(in.write);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    digest = sent.value();
    if (read_error != 0) return not_run(error_text(read_error));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return SignatureCheck{};
    // Exit status 127 without a word is how a spawn may report that the program could not be
    // started, so it does not count against the signature.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && said.empty())
        return not_run("cannot run ssh-keygen (Debian: openssh-client)");
    // Every other ending, death by a signal included, counts as a bad signature.
    return SignatureCheck{SignatureCheck::Verdict::bad, first_line(said)};
}

}  // namespace admin
