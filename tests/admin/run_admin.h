// Runs the real kelvora-admin in a host directory: input on a pipe, standard
// output and error apart, in a session of its own (so no controlling
// terminal: /dev/tty cannot be opened).
#ifndef KELVORA_TESTS_ADMIN_RUN_ADMIN_H
#define KELVORA_TESTS_ADMIN_RUN_ADMIN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

namespace admin_e2e {

struct Run {
    std::string out;
    std::string err;
    int status = -1;  ///< exit status, -1 when killed
};

/// file_size_limit, when >= 0: the child's RLIMIT_FSIZE, SIGXFSZ left at its
/// default (the program must ignore it itself); address_space_limit, when
/// >= 0: its RLIMIT_AS.
inline Run admin(const e2e::Host& host, const std::vector<std::string>& args, const std::string& input = "",
                 long file_size_limit = -1, long address_space_limit = -1) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Made before the fork: the child must not allocate.
    std::vector<std::string> strings{KELVORA_ADMIN_BIN};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string dir = host.dir();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        if (file_size_limit >= 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(file_size_limit);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (address_space_limit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(address_space_limit);
            if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (::chdir(dir.c_str()) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    Run run;
    std::size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        ::close(to_child);
        to_child = -1;
    }
    int open_outputs = 2;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&run.out, &run.err};
    while (open_outputs > 0) {
        pollfd polls[3];
        int count = 0;
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) polls[count++] = {fds[i], POLLIN, 0};
        if (to_child >= 0) polls[count++] = {to_child, POLLOUT, 0};
        int ready = ::poll(polls, static_cast<nfds_t>(count), 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ::kill(pid, SIGKILL);  // hung: the test fails on its output
            break;
        }
        for (int p = 0; p < count; ++p) {
            if (!polls[p].revents) continue;
            if (polls[p].fd == to_child) {
                ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written == input.size()) {
                    ::close(to_child);
                    to_child = -1;
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (polls[p].fd != fds[i]) continue;
                char buffer[65536];
                ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i]);
                    fds[i] = -1;
                    --open_outputs;
                }
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (to_child >= 0) ::close(to_child);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

/// The stored bytes of one entry from its eleven values in file order.
inline std::string entry(const std::vector<std::string>& values) {
    std::string bytes;
    for (const std::string& v : values) bytes += v + "\r\n";
    return bytes;
}

/// Door callers, each on its own node adding entries of its own, while
/// `meanwhile` runs; what each added (in its order) and how each ended.
struct DoorCallers {
    std::vector<std::vector<e2e::Entry>> added;
    std::vector<e2e::Result> results;
};
inline DoorCallers door_callers_adding(const e2e::Host& host, int callers, int adds,
                                       const std::function<void()>& meanwhile) {
    DoorCallers door;
    door.added.resize(static_cast<std::size_t>(callers));
    door.results.resize(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        std::string account = "bob" + std::to_string(c), keys;
        for (int a = 0; a < adds; ++a) {
            e2e::Entry e = e2e::sample_entry(100 + c * adds + a, account);
            door.added[static_cast<std::size_t>(c)].push_back(e);
            keys += "a";
            for (const e2e::Question& q : e2e::questions) keys += e.*q.field + "\r";
            keys += "y";
        }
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

#endif
