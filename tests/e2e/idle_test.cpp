// The idle time-out: a caller who sends no key for KELVORA_IDLE_SECONDS is
// told so in one line and the session ends with status 0, the terminal
// restored and nothing written, whatever prompt it waited at. Only the
// outcome is checked, never how long it took; the line stays open, as a
// host that does not notice the hang-up leaves it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

const std::string idle_line = "\r\nNo key for 1 second: the session ends\r\n";

// The program with its input on a pipe that the test keeps open; unless
// read_output, nothing is read of its output until it has ended, as a host
// that no longer reads the line.
e2e::Result run_on_open_pipe(const e2e::Host& host, const std::string& keys, bool read_output = true,
                             const std::string& charset = "") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    std::string program = KELVORA_BIN, list = "list", account = "sam";
    char* argv[] = {program.data(), list.data(), account.data(), nullptr};
    std::vector<std::string> settings = {"KELVORA_IDLE_SECONDS=1"};
    if (!charset.empty()) settings.push_back("KELVORA_CHARSET=" + charset);
    e2e::ChildEnvironment env(settings);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        if (::chdir(host.dir().c_str()) != 0) _exit(126);
        ::execve(argv[0], argv, env.envp());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    e2e::Result result;
    if (::write(in[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "short write";
    int raw = 0;
    if (!read_output) {
        // A door that never ends is killed at last, and that is the failure.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &raw, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(in[1]);
        ::close(out[0]);
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return result;
    }
    // Read to the end of the output; a door that never ends is killed at
    // last, and that is the failure.
    for (;;) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(pid, &raw, 0);
    ::close(in[1]);
    ::close(out[0]);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

struct Case {
    const char* what;
    std::string keys;
};

// Every kind of prompt, with an Add, a Change and a Delete left half done.
std::vector<Case> prompts() {
    Entry fresh = e2e::sample_entry(7);
    std::string all_answers = e2e::typed(fresh);
    return {
        {"the menu", ""},
        {"a half-typed Add", "aNight Ow"},
        {"an Add at its last question", "a" + all_answers},
        {"a half-typed Change", "cyNew na"},
        {"a Change at its last question", "cy" + all_answers},
        {"the Delete question", "d"},
        {"a pause in View", "v"},
        {"the Search line", "scow"},
        {"the Print file name", "pbbs"},
    };
}

void expect_ended_by_idle(const std::string& out, const e2e::Result& result, const std::string& what) {
    EXPECT_FALSE(result.timed_out) << what;
    EXPECT_EQ(result.status, 0) << what;
    ASSERT_GE(out.size(), idle_line.size()) << what;
    EXPECT_EQ(out.substr(out.size() - idle_line.size()), idle_line) << what;
    EXPECT_EQ(out.find("No key"), out.size() - idle_line.size() + 2) << what << ": said once";
}

TEST(Idle, EndsTheSessionAtAnyPromptOnAPipeAndWritesNothing) {
    for (const Case& c : prompts()) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
        auto before = host.files();
        e2e::Result result = run_on_open_pipe(host, c.keys);
        expect_ended_by_idle(result.out, result, c.what);
        EXPECT_EQ(host.files(), before) << c.what;
    }
    e2e::Host host;
    EXPECT_EQ(run_on_open_pipe(host, "").out, crlf(menu) + idle_line);
}

TEST(Idle, EndsTheSessionAtAnyPromptOnAPtyAndRestoresTheTerminal) {
    for (const Case& c : prompts()) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
        auto before = host.files();
        e2e::Options options;
        options.env["KELVORA_IDLE_SECONDS"] = "1";
        e2e::PtySession session(host, options);
        std::string out = session.read_until("(Q)uit: ");
        session.send(c.keys);
        out += session.wait_exit(60000);
        expect_ended_by_idle(out, session.result(), c.what);
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << c.what;
        EXPECT_EQ(host.files(), before) << c.what;
    }
}

// A host that no longer reads the line: the door's writes wait no longer
// than the idle limit either, and the caller is then gone.
TEST(Idle, AnOutputNoOneReadsEndsTheSessionToo) {
    e2e::Host host;
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(e2e::sample_entry(i, "ann"));
    host.write("list", e2e::list_bytes(entries));
    auto before = host.files();
    // Far more of View than any pipe holds.
    e2e::Result result = run_on_open_pipe(host, "v" + std::string(3000, ' ') + "q", false);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(host.files(), before);
}

// A UTF-8 caller whose character never ends (a lead byte, then nothing)
// is idle too: the wait for the rest of it ends at the limit like any other.
TEST(Idle, ACharacterLeftHalfSentEndsTheSessionAtTheLimit) {
    struct Case {
        const char* what;
        std::string keys;
    } cases[] = {
        {"a lone lead byte at the menu", "\xC3"},
        {"two bytes of three in an answer", "aNight \xE2\x95"},
        {"a lone lead byte at the Search line", "sc\xC3"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
        auto before = host.files();
        e2e::Result piped = run_on_open_pipe(host, c.keys, true, "utf-8");
        expect_ended_by_idle(piped.out, piped, c.what + std::string(", on a pipe"));

        e2e::Options options;
        options.env["KELVORA_IDLE_SECONDS"] = "1";
        options.env["KELVORA_CHARSET"] = "utf-8";
        e2e::PtySession session(host, options);
        std::string out = session.read_until("(Q)uit: ");
        session.send(c.keys);
        out += session.wait_exit(60000);
        expect_ended_by_idle(out, session.result(), c.what + std::string(", on a pty"));
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << c.what;
        EXPECT_EQ(host.files(), before) << c.what;
    }
}

// The limit counts from the last key: a caller who types a key every half
// limit for three limits, in the middle of an Add, keeps the session, and
// the entry goes in. (Without any key, the tests above end it.)
TEST(Idle, EachKeyStartsTheLimitAgain) {
    e2e::Host host;
    e2e::Options options;
    const int limit_seconds = 4;
    options.env["KELVORA_IDLE_SECONDS"] = std::to_string(limit_seconds);
    e2e::PtySession session(host, options);
    session.read_until("(Q)uit: ");
    Entry added = e2e::sample_entry(3);
    std::string keys = "a" + e2e::typed(added);
    const std::size_t slow = 6;  // keys, each half a limit after the last
    for (std::size_t i = 0; i < slow; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(limit_seconds * 1000 / 2));
        session.send(keys.substr(i, 1));
    }
    session.send(keys.substr(slow) + "yq");
    std::string out = session.wait_exit(60000);
    EXPECT_EQ(out.find("No key"), std::string::npos) << out;
    EXPECT_EQ(session.result().status, 0);
    EXPECT_EQ(host.read("list"), e2e::list_bytes({added}));
}

// The line a host gives the door, as fd 0 and fd 1 alike.
enum class Line { pipe, pty, socket };

struct Unread {
    e2e::Result result;
    bool left_blocking = false;  // the host's own descriptor, after the door
    bool mode_restored = true;
};

// The door on a line whose far end stops reading once the menu is shown:
// the keys are sent and nothing more is read. The host keeps its end open
// and shares the door's description, as a host that dup'ed it would.
Unread run_unread(const e2e::Host& host, const std::string& keys, Line line) {
    Unread outcome;
    int door_in = -1, door_out = -1, far_in = -1, far_out = -1;
    struct termios before {};
    if (line == Line::pipe) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return outcome;
        door_in = in[0], far_in = in[1], door_out = out[1], far_out = out[0];
    } else if (line == Line::pty) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return outcome;
        ::tcgetattr(slave, &before);
        door_in = door_out = slave;
        far_in = far_out = master;
    } else {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return outcome;
        int small = 1024;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        door_in = door_out = pair[0];
        far_in = far_out = pair[1];
    }
    std::string program = KELVORA_BIN, list = "list", account = "sam";
    char* argv[] = {program.data(), list.data(), account.data(), nullptr};
    e2e::ChildEnvironment env({"KELVORA_IDLE_SECONDS=1"});
    pid_t pid = ::fork();
    if (pid == 0) {
        if (line == Line::pty) {
            ::setsid();
            ::ioctl(door_in, TIOCSCTTY, 0);
        }
        ::dup2(door_in, 0);
        ::dup2(door_out, 1);
        if (::chdir(host.dir().c_str()) != 0) _exit(126);
        ::execve(argv[0], argv, env.envp());
        _exit(127);
    }
    // The menu first, so that no key reaches the terminal before raw mode.
    std::string seen;
    while (seen.find("(Q)uit: ") == std::string::npos) {
        pollfd ready{far_out, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(far_out, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("(Q)uit: "), std::string::npos) << seen;
    if (::write(far_in, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "short write";
    // A door that never ends is killed at last, and that is the failure.
    int raw = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.result.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.left_blocking = !(::fcntl(door_out, F_GETFL) & O_NONBLOCK) && !(::fcntl(door_in, F_GETFL) & O_NONBLOCK);
    if (line == Line::pty) {
        struct termios after {};
        ::tcgetattr(door_in, &after);
        outcome.mode_restored = e2e::same_mode(before, after);
    }
    ::close(door_in);
    ::close(far_in);
    if (line == Line::pipe) {
        ::close(door_out);
        ::close(far_out);
    }
    return outcome;
}

// A line that stops taking output holds no write for longer than the idle
// limit, whatever kind it is: a terminal with room for a few bytes, or a
// socket with a small buffer, takes what it can and then nothing. The
// caller is then gone, and the host's own descriptor is as it gave it.
TEST(Idle, ALineThatStopsTakingOutputEndsTheSessionWhateverItIs) {
    struct Case {
        const char* what;
        Line line;
    } cases[] = {
        {"a pipe", Line::pipe},
        {"a pty whose master is not read", Line::pty},
        {"a socket with a small send buffer", Line::socket},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        std::vector<Entry> entries;
        for (int i = 0; i < 3000; ++i) entries.push_back(e2e::sample_entry(i, "ann"));
        host.write("list", e2e::list_bytes(entries));
        auto before = host.files();
        // Forty entries of View are more than a pty holds; the rest fills the others.
        Unread outcome = run_unread(host, "v" + std::string(3000, ' ') + "q", c.line);
        EXPECT_FALSE(outcome.result.timed_out) << c.what;
        EXPECT_EQ(outcome.result.status, 1) << c.what;
        EXPECT_TRUE(outcome.left_blocking) << c.what;
        EXPECT_TRUE(outcome.mode_restored) << c.what;
        EXPECT_EQ(host.files(), before) << c.what;
    }
}

// Keys that keep coming are no idle time, and 0 is no limit.
TEST(Idle, KeysAndNoLimitLetTheSessionGoOn) {
    for (const char* limit : {"0", "600"}) {
        e2e::Host host;
        e2e::Options options;
        options.env["KELVORA_IDLE_SECONDS"] = limit;
        e2e::Result result = e2e::run(host, "xq", options);
        EXPECT_EQ(result.out, crlf(menu + "x\n" + menu + "q\n")) << limit;
        EXPECT_EQ(result.status, 0) << limit;
    }
}

}  // namespace
