// The program on a terminal: raw keys, its own echo, and the terminal left
// as it was found on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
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

// read_until hands back the output up to and including its marker, and the next read goes on from
// there. Each comparison therefore covers exactly what one key produced, and a second echo by the
// terminal would show up as extra bytes.
TEST(Terminal, KeysAreRawAndOnlyTheProgramEchoes) {
    e2e::Host host;
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}));
    e2e::PtySession session(host);
    EXPECT_EQ(session.read_until("(Q)uit: "), crlf(menu));
    // Enter arrives as CR (no mapping) and Ctrl-C is an ordinary key.
    session.send("\r");
    // The first CR is the program's echo of the Enter key, and the CR LF after it ends the line.
    // Had the terminal mapped CR to LF on input, the key would not come back as a CR.
    EXPECT_EQ(session.read_until("(Q)uit: "), "\r\r\n" + crlf(menu));
    session.send("\x03");
    // With signal keys on, Ctrl-C would raise SIGINT. Here byte 0x03 is echoed like another key
    // and the menu is printed again.
    EXPECT_EQ(session.read_until("(Q)uit: "), "\x03\r\n" + crlf(menu));
    // The pause key is not echoed by the terminal either.
    session.send("v");
    // The listing is read away up to the pause, so a stray echo of the Q below would stand in
    // front of the menu and fail the comparison.
    session.read_until("continue ...");
    session.send("Q");
    EXPECT_EQ(session.read_until("(Q)uit: "), crlf(menu));
    session.send("q");
    EXPECT_EQ(session.wait_exit(), "q\r\n");
    EXPECT_EQ(session.result().status, 0);
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

TEST(Terminal, TypeAheadIsKeptAcrossPrompts) {
    e2e::Host host;
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}));
    e2e::PtySession session(host);
    // The keys are sent before any prompt is read. The x must outlast the listing and its pauses
    // to reach the menu, and the q after it must end the program, so discarding pending input at a
    // prompt would break this.
    session.send("v  xq");
    std::string out = session.wait_exit();
    EXPECT_EQ(session.result().status, 0);
    EXPECT_NE(out.find("x\r\n"), std::string::npos);
}

TEST(Terminal, StaysRawThroughTheSearchLineWhereCtrlDIsNoHangUp) {
    e2e::Host host;
    Entry owl = e2e::sample_entry(2);  // "Night Owl 2"
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), owl}));
    e2e::PtySession session(host);
    session.read_until("(Q)uit: ");
    // Taken after the first prompt, when the program has already set its own mode; the later
    // checks compare with this one.
    struct termios raw = session.mode();
    session.send("sc");
    session.read_until("]\r\n ");
    EXPECT_TRUE(e2e::same_mode(session.mode(), raw)) << "the mode changed for the Search line";
    // Search takes a whole line, yet line editing, echo and signal keys are all still off, so the
    // program has to collect and echo the line itself.
    EXPECT_EQ(session.mode().c_lflag & (ICANON | ECHO | ISIG), 0u);
    // The terminal's end-of-file and interrupt keys are bytes to drop here.
    session.send("ow\x04l\x03\r");
    Entry found = owl;
    // Search shows the field it searched in lower case, so "Night Owl 2" is expected as "night owl
    // 2" while the other fields keep their case.
    found.name = "night owl 2";
    // The echo is "owl" alone: 0x04 and 0x03 were neither shown nor made part of the search text.
    EXPECT_EQ(session.read_until("to quit"), crlf("owl\n" + e2e::layout(found) + e2e::search_pause));
    EXPECT_TRUE(e2e::same_mode(session.mode(), raw));
    session.send("qq");
    session.wait_exit();
    EXPECT_EQ(session.result().status, 0);
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

TEST(Terminal, IsRestoredWhenTheProgramIsEndedBySignal) {
    // Those that dump core leave none in the test's directories.
    struct rlimit no_core {
        0, 0
    };
    struct rlimit old_core {};
    ::getrlimit(RLIMIT_CORE, &old_core);
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::vector<int> signals = {SIGHUP,    SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,  SIGXCPU, SIGSTKFLT,
                                SIGTRAP,   SIGABRT, SIGBUS, SIGFPE,  SIGSEGV, SIGILL};
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; real_time += (SIGRTMAX - SIGRTMIN) / 2)
        signals.push_back(real_time);
    for (int signal_number : signals) {
        // AddressSanitizer keeps these for its crash report, and the door
        // leaves a signal that something already handles as it is.
        if (e2e::address_sanitizer && (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE))
            continue;
        e2e::Host host;
        e2e::PtySession session(host);
        session.read_until("(Q)uit: ");
        EXPECT_FALSE(e2e::same_mode(session.mode(), session.mode_before()));
        session.kill_with(signal_number);
        session.wait_exit();
        EXPECT_EQ(session.result().signal, signal_number);
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << signal_number;
    }
    ::setrlimit(RLIMIT_CORE, &old_core);
}

// The door as a shell's job on a pty: a process group of its own in the
// foreground, whose parent waits in the same session, as a shell with job
// control runs it. Only such a job can be stopped.
class Job {
public:
    /// With controlling false, the pty is no controlling terminal of the
    /// session, as under a host that never made it one.
    Job(const e2e::Host& host, const std::string& setting, bool controlling = true) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        ::tcgetattr(slave_, &before_);
        std::string program = KELVORA_BIN, list = "list", account = "sam";
        char* argv[] = {program.data(), list.data(), account.data(), nullptr};
        e2e::ChildEnvironment env(setting.empty() ? std::vector<std::string>{} : std::vector<std::string>{setting});
        std::string dir = host.dir();
        shell_ = ::fork();
        if (shell_ == 0) {
            ::setsid();
            if (controlling) ::ioctl(slave_, TIOCSCTTY, 0);
            pid_t door = ::fork();
            if (door == 0) {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);
                if (controlling) ::tcsetpgrp(slave_, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                ::dup2(slave_, 0);
                ::dup2(slave_, 1);
                ::close(slave_);
                ::close(master_);
                if (::chdir(dir.c_str()) != 0) _exit(126);
                ::execve(argv[0], argv, env.envp());
                _exit(127);
            }
            ::setpgid(door, door);
            int raw = 0;
            while (::waitpid(door, &raw, WUNTRACED) == door && WIFSTOPPED(raw)) {
            }
            _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
        }
    }
    ~Job() {
        if (door_ > 0) ::kill(door_, SIGKILL);
        if (shell_ > 0) ::kill(shell_, SIGKILL);
        if (shell_ > 0) ::waitpid(shell_, nullptr, 0);
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    std::string read_until(const std::string& needle) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pending_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t at = pending_.find(needle);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << needle << "\" in \"" << pending_ << "\"";
            return pending_;
        }
        std::string got = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        if (door_ <= 0) door_ = door_of(shell_);
        return got;
    }
    void send(const std::string& bytes) {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE();
    }
    void signal(int signal_number) { ::kill(door_, signal_number); }
    /// The one child of the shell.
    static pid_t door_of(pid_t shell) {
        std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
        pid_t child = -1;
        children >> child;
        return child;
    }
    /// Whether the door is stopped, once it has had the time to be.
    bool stopped() {
        for (int tries = 0; tries < 2000; ++tries) {
            std::ifstream stat("/proc/" + std::to_string(door_) + "/stat");
            std::string line;
            std::getline(stat, line);
            std::size_t at = line.rfind(") ");
            if (at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'T') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    /// How the door ended; -1 when it was killed, or did not end and was.
    int wait_exit() {
        int raw = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(shell_, &raw, WNOHANG) != shell_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the door did not end";
                return -1;  // killed with the object
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        shell_ = -1;
        door_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    struct termios mode() const {
        struct termios now {};
        ::tcgetattr(slave_, &now);
        return now;
    }
    const struct termios& mode_before() const { return before_; }

private:
    int master_ = -1, slave_ = -1;
    pid_t shell_ = -1, door_ = -1;
    struct termios before_ {};
    std::string pending_;
};

// Stopped with SIGTSTP in the middle of an answer, the door gives the
// terminal back while it is stopped; taken up again with SIGCONT, it is raw
// again, shows the screen as it was with the answer so far, and the Add
// goes on where it was.
TEST(Terminal, AStopGivesTheTerminalBackAndTheSessionGoesOnWhereItWas) {
    struct Case {
        const char* what;
        std::string setting;
        bool controlling;
    } cases[] = {
        {"no idle limit", "", true},
        {"an idle limit", "KELVORA_IDLE_SECONDS=600", true},
        {"a terminal that is not the controlling one", "", false},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
        Job job(host, c.setting, c.controlling);
        std::string screen = job.read_until("(Q)uit: ");
        struct termios raw = job.mode();
        ASSERT_FALSE(e2e::same_mode(raw, job.mode_before()));
        Entry added = e2e::sample_entry(7);
        std::string keys = e2e::typed(added);
        std::size_t half = added.name.size() / 2;
        job.send("a" + keys.substr(0, half));
        screen += job.read_until(added.name.substr(0, half));

        job.signal(SIGTSTP);
        ASSERT_TRUE(job.stopped());
        EXPECT_TRUE(e2e::same_mode(job.mode(), job.mode_before())) << "raw while stopped " << c.what;
        job.signal(SIGCONT);
        // The last screenful again (no size set: 24 lines), the half answer last.
        std::size_t from = screen.size();
        for (int lines = 1; lines < 24 && from > 0; ++lines) {
            std::size_t at = screen.rfind('\n', from - 1);
            from = at == std::string::npos ? 0 : at;
        }
        if (screen[from] == '\n') ++from;
        EXPECT_EQ(job.read_until(added.name.substr(0, half)), "\r\n" + screen.substr(from));
        EXPECT_TRUE(e2e::same_mode(job.mode(), raw)) << "not raw again " << c.what;

        job.send(keys.substr(half) + "yq");
        job.read_until("q\r\n");
        EXPECT_EQ(job.wait_exit(), 0) << c.what;
        EXPECT_TRUE(e2e::same_mode(job.mode(), job.mode_before()));
        EXPECT_EQ(host.read("list"), e2e::list_bytes({e2e::sample_entry(1), added}));
    }
}

TEST(Terminal, AHangUpEndsTheProgram) {
    e2e::Host host;
    host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    e2e::PtySession session(host);
    session.send("v");
    session.read_until("continue ...");
    session.hang_up();
    session.wait_exit();
    // Shows that the program ended by itself on the hang-up and was not stopped by the time limit.
    EXPECT_FALSE(session.result().timed_out);
    EXPECT_EQ(host.read("list"), e2e::list_bytes({e2e::sample_entry(1)}));
}

TEST(Terminal, TheUsageErrorLeavesTheTerminalAlone) {
    e2e::Host host;
    e2e::Options options;
    // One argument where the usage line asks for two, the file name and the user.
    options.args = {"list"};
    e2e::PtySession session(host, options);
    EXPECT_EQ(session.wait_exit(), "kelvora: usage: kelvora [drive:][\\path\\]<filname> <user>\r\n");
    EXPECT_EQ(session.result().status, 255);
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

// What the host sets wrong ends the session before the menu, and before the
// list is looked at: a character set or an idle limit the door does not know,
// an account whose entries the list could not keep.
TEST(Terminal, ASessionTheHostSetUpWrongIsRefusedAtTheStart) {
    const std::string idle_rule = "\": it must be a number of seconds up to 999999999 (0 for no limit)";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string account, message;
    } cases[] = {
        {"an unknown character set",
         {{"KELVORA_CHARSET", "latin1"}},
         "sam",
         "kelvora: KELVORA_CHARSET is \"latin1\": it may be cp437 or utf-8"},
        {"an idle limit that is no number",
         {{"KELVORA_IDLE_SECONDS", "10m"}},
         "sam",
         "kelvora: KELVORA_IDLE_SECONDS is \"10m" + idle_rule},
        {"an account longer than the owner line keeps",
         {},
         std::string(1024, 'a'),
         "kelvora: refused an account of 1024 bytes: the list keeps 1023 at most"},
        {"an account with a control byte",
         {},
         "sam\x1b[2J",
         "kelvora: refused an account that holds a control character"},
        {"an account with a colon, as another board's entries are owned",
         {},
         "feed:board-a",
         "kelvora: refused an account that holds a colon"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
        auto before = host.files();
        e2e::Options options;
        options.args = {"list", c.account};
        options.env = c.env;
        e2e::Result piped = e2e::run(host, "a", options);
        EXPECT_EQ(piped.out, c.message + "\r\n") << c.what;
        EXPECT_EQ(piped.status, 2) << c.what;

        e2e::PtySession session(host, options);
        EXPECT_EQ(session.wait_exit(), c.message + "\r\n") << c.what;
        EXPECT_EQ(session.result().status, 2) << c.what;
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << c.what;
        EXPECT_EQ(host.files(), before) << c.what;
    }
}

}  // namespace
