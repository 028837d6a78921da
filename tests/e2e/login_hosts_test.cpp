// The door run as the caller's own account, by hosts that log callers in:
// sshd forcing the wrapper on the accounts of a group, and telnetd with
// login for an account whose login shell is the wrapper. Each test makes a
// throwaway group and account (removed after), starts its own daemon with
// its own configuration on loopback, logs the account in with the real
// client on a pty, adds an entry and prints the list, and finds the entry,
// the home directory and the printed file the account's. Needs root;
// skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.h"
#include "support/host.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The tools a test needs, each with the Debian package that has it; the
// first missing one, or empty.
std::string first_missing(const std::vector<std::pair<std::string, std::string>>& tools) {
    for (const auto& [path, package] : tools)
        if (!executable(path)) return "no " + path + " (Debian package " + package + ")";
    return "";
}

const std::vector<std::pair<std::string, std::string>> account_tools = {
    {"/usr/sbin/groupadd", "passwd"}, {"/usr/sbin/useradd", "passwd"},  {"/usr/sbin/userdel", "passwd"},
    {"/usr/sbin/groupdel", "passwd"}, {"/usr/sbin/chpasswd", "passwd"},
};

e2e::Result run_tool(const e2e::Host& host, const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "") {
    e2e::Options options;
    options.program = program;
    options.args = args;
    options.stderr_apart = true;
    options.own_session = true;
    options.timeout_ms = 120000;
    return e2e::run(host, input, options);
}

std::string random_letters(std::size_t count) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(letter(random));
    return out;
}

std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(item->d_name, &end, 10);
        struct stat info;
        if (*end == '\0' && pid > 0 && ::stat(("/proc/" + std::string(item->d_name)).c_str(), &info) == 0 &&
            info.st_uid == uid)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// The account removed, with whatever still runs as it (a session that
// outlived its connection must not keep userdel from removing it); false
// when userdel refuses. userdel removes the group of the same name with it.
bool remove_account(const e2e::Host& host, const std::string& name, uid_t uid, std::string& why) {
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left = processes_of(uid);
        if (left.empty()) break;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    e2e::Result removed = run_tool(host, "/usr/sbin/userdel", {name});
    why = removed.err;
    return removed.status == 0;
}

// What the comment of a throwaway account says: the test process that made it.
const std::string made_by = "kelvora test account of process ";

// Accounts whose test was killed before it could remove them (its process
// is gone, or is no longer a test).
void remove_accounts_of_ended_tests(const e2e::Host& host) {
    std::vector<std::pair<std::string, uid_t>> stale;
    ::setpwent();
    while (struct passwd* user = ::getpwent()) {
        std::string comment = user->pw_gecos ? user->pw_gecos : "";
        if (std::string(user->pw_name).rfind("kvt", 0) != 0 || comment.rfind(made_by, 0) != 0) continue;
        std::string pid = comment.substr(made_by.size());
        std::ifstream command("/proc/" + pid + "/cmdline");
        std::string program;
        std::getline(command, program, '\0');
        if (program.find("kelvora_tests") == std::string::npos) stale.emplace_back(user->pw_name, user->pw_uid);
    }
    ::endpwent();
    std::string why;
    for (const auto& [name, uid] : stale) remove_account(host, name, uid, why);
}

// A system group and a system account of the same random name, made for
// one test and removed with the object. The account has no password
// unless given one ("*" lets sshd take a key).
class ThrowawayAccount {
public:
    ThrowawayAccount(const e2e::Host& host, const std::string& home, const std::string& shell,
                     const std::string& password = "")
        : host_(host), name_("kvt" + random_letters(9)) {
        remove_accounts_of_ended_tests(host);
        e2e::Result made = run_tool(host, "/usr/sbin/groupadd", {"--system", name_});
        if (made.status != 0) {
            why_not_ = "groupadd failed: " + made.err;
            return;
        }
        group_made_ = true;
        made = run_tool(host, "/usr/sbin/useradd",
                        {"--system", "--no-create-home", "--home-dir", home, "--shell", shell, "--gid", name_,
                         "--password", "*", "--comment", made_by + std::to_string(::getpid()), name_});
        if (made.status != 0) {
            why_not_ = "useradd failed: " + made.err;
            return;
        }
        user_made_ = true;
        if (!password.empty()) {
            made = run_tool(host, "/usr/sbin/chpasswd", {}, name_ + ":" + password + "\n");
            if (made.status != 0) {
                why_not_ = "chpasswd failed: " + made.err;
                return;
            }
        }
        struct passwd* user = ::getpwnam(name_.c_str());
        struct group* group = ::getgrnam(name_.c_str());
        if (!user || !group) {
            why_not_ = "the new account " + name_ + " cannot be looked up";
            return;
        }
        uid_ = user->pw_uid;
        gid_ = group->gr_gid;
    }
    ~ThrowawayAccount() {
        std::string why;
        if (user_made_) {
            EXPECT_TRUE(remove_account(host_, name_, uid_, why)) << "userdel " << name_ << ": " << why;
        }
        if (group_made_ && ::getgrnam(name_.c_str())) run_tool(host_, "/usr/sbin/groupdel", {name_});
    }
    ThrowawayAccount(const ThrowawayAccount&) = delete;
    ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    const e2e::Host& host_;
    std::string name_, why_not_;
    bool group_made_ = false, user_made_ = false;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
};

// A board in a host directory that every user may reach, laid out as the
// README's quick start lays one out: the list, its lock and their
// directory, and the users directory, the group's; copies of the program
// and the wrapper, and a configuration of its own that names them.
struct Board {
    explicit Board(const e2e::Host& host) : host(host) {}
    const e2e::Host& host;

    // Empty, or why the board cannot be made.
    std::string make(gid_t group) const {
        host.mkdir("bin");
        if (::chmod(host.path("bin").c_str(), 0755) != 0 || !host.copy_in(KELVORA_BIN, "bin/kelvora", 0755) ||
            !host.copy_in(KELVORA_DOOR_BIN, "bin/kelvora-door", 0755))
            return "cannot copy the programs into " + host.dir();
        host.mkdir("home");
        host.mkdir("doors");
        host.mkdir("users");
        host.write("doors/bbslist", "");
        host.write("doors/bbslist.lock", "");
        host.write("static", "user : " + host.path("users") + "\n");
        host.write("kelvora.conf", "list      = " + host.path("doors/bbslist") +
                                       "\nwaffle    = " + host.path("static") + "\nusers     = " + host.path("users") +
                                       "\nmake_home = yes\nprogram   = " + host.path("bin/kelvora") + "\n");
        for (const char* dir : {"doors", "users"})
            if (::chown(host.path(dir).c_str(), 0, group) != 0 || ::chmod(host.path(dir).c_str(), 02775) != 0)
                return std::string("cannot give ") + dir + " to the group";
        for (const char* file : {"doors/bbslist", "doors/bbslist.lock"})
            if (::chown(host.path(file).c_str(), 0, group) != 0 || ::chmod(host.path(file).c_str(), 0660) != 0)
                return std::string("cannot give ") + file + " to the group";
        if (::chmod(host.path("kelvora.conf").c_str(), 0644) != 0 || ::chmod(host.path("static").c_str(), 0644) != 0)
            return "cannot make the configuration readable";
        return "";
    }
    std::string door() const { return host.path("bin/kelvora-door"); }
    std::string conf() const { return host.path("kelvora.conf"); }
};

// What the logged-in caller does: the menu (after whatever the host says
// first), a whole Add, a Print, and Quit.
void add_print_and_quit(e2e::PtySession& caller, const e2e::Entry& entry) {
    std::string seen = caller.read_until("(Q)uit: ", 120000);  // a login on a loaded machine
    ASSERT_GE(seen.size(), e2e::crlf(e2e::menu).size()) << seen;
    EXPECT_EQ(seen.substr(seen.size() - e2e::crlf(e2e::menu).size()), e2e::crlf(e2e::menu));

    caller.send("a");
    seen = "";
    for (const e2e::Question& q : e2e::questions) {
        seen += caller.read_until(e2e::crlf(e2e::ruler(q.length)));
        caller.send(entry.*q.field + "\r");
    }
    seen += caller.read_until("(Y/N) ");
    caller.send("y");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, e2e::crlf(e2e::add_dialogue(entry)));

    caller.send("p");
    seen = caller.read_until(e2e::crlf(e2e::ruler(12)));
    caller.send("owl.txt\r");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, e2e::crlf("p\n" + e2e::print_question + "owl.txt\nWriting to file owl.txt\n" + e2e::menu));

    caller.send("q");
    caller.wait_exit(120000);
    EXPECT_FALSE(caller.result().timed_out);
}

// The entry is in the list under the account's name, and the home
// directory and the printed file were made by the account.
void expect_the_callers(const Board& board, const ThrowawayAccount& account, const e2e::Entry& entry) {
    std::vector<e2e::StoredEntry> stored;
    std::string why;
    ASSERT_TRUE(e2e::split_entries(board.host.read("doors/bbslist"), stored, &why)) << why;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].owner(), account.name());
    EXPECT_EQ(stored[0].bytes, e2e::list_bytes({entry}));
    for (const std::string& made : {"users/" + account.name(), "users/" + account.name() + "/owl.txt"}) {
        struct stat info;
        ASSERT_EQ(::lstat(board.host.path(made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_uid, account.uid()) << made;
    }
}

// sshd on a loopback port of its own choosing: a random port, another on
// EADDRINUSE, so no port is picked by the test and released for a race.
class Sshd {
public:
    ~Sshd() { stop(); }

    // Empty once it listens, else why it does not.
    std::string start(const e2e::Host& host, const std::string& config_without_port) {
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<int> ports(20000, 60999);
        std::string said;
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = ports(random);
            host.write("sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" + config_without_port);
            said = launch(host.path("sshd_config"));
            if (said.empty()) return "";
            if (said.find("Address already in use") == std::string::npos) break;
        }
        return "sshd did not start: " + said;
    }
    int port() const { return port_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (log_ >= 0) ::close(log_);
        log_ = -1;
    }

private:
    // Runs sshd and reads its log until it listens (empty) or ends (what it said).
    std::string launch(const std::string& config) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(pipe_fds[1], 2);
            ::execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        ::close(null);
        ::close(pipe_fds[1]);
        std::string said;
        auto guard = Clock::now() + std::chrono::seconds(120);  // only against an sshd that hangs
        while (said.find("Server listening on") == std::string::npos && Clock::now() < guard) {
            pollfd fd{pipe_fds[0], POLLIN, 0};
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[1024];
            ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        if (said.find("Server listening on") != std::string::npos) {
            pid_ = pid;
            log_ = pipe_fds[0];  // kept open: sshd goes on logging there
            return "";
        }
        ::close(pipe_fds[0]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return said.empty() ? "no word from sshd" : said;
    }

    pid_t pid_ = -1;
    int log_ = -1;
    int port_ = -1;
};

std::string needs_root() {
    if (::geteuid() != 0) return "needs root: it makes a throwaway account, and the host switches to it";
    return "";
}

TEST(LoginHosts, SshdForcesTheDoorOnTheGroupsAccountsAndItRunsAsTheCaller) {
    std::string why = needs_root();
    if (why.empty())
        why = first_missing({{"/usr/sbin/sshd", "openssh-server"},
                             {"/usr/bin/ssh", "openssh-client"},
                             {"/usr/bin/ssh-keygen", "openssh-client"}});
    if (why.empty()) why = first_missing(account_tools);
    if (why.empty() && !executable("/run/sshd"))
        why =
            "no /run/sshd, the directory sshd needs for privilege separation (the ssh service makes it; or mkdir "
            "-m 0755 /run/sshd)";
    if (!why.empty()) GTEST_SKIP() << why;

    e2e::Host host(e2e::Reach::everyone);
    if (!host.why_others_cannot_reach().empty()) GTEST_SKIP() << host.why_others_cannot_reach();
    ThrowawayAccount account(host, host.path("home"), "/bin/sh");
    ASSERT_EQ(account.why_not(), "");
    Board board(host);
    ASSERT_EQ(board.make(account.gid()), "");
    ASSERT_EQ(::chown(host.path("home").c_str(), account.uid(), account.gid()), 0);

    for (const char* key : {"host_key", "caller_key"}) {
        e2e::Result made =
            run_tool(host, "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", host.path(key)});
        ASSERT_EQ(made.status, 0) << made;
    }
    host.mkdir("keys");
    host.write("keys/" + account.name(), host.read("caller_key.pub"));
    ::chmod(host.path("keys/" + account.name()).c_str(), 0644);

    // The guide's block, with the test's configuration in place of
    // /etc/kelvora.conf; the rest keeps sshd to the test's own files and to
    // the key. StrictModes is off as /tmp above the key file is everyone's.
    Sshd sshd;
    ASSERT_EQ(
        sshd.start(host, "HostKey " + host.path("host_key") + "\nPidFile none\nAuthorizedKeysFile " +
                             host.path("keys/%u") +
                             "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nUseDNS no\nPrintMotd no\nPrintLastLog no\n"
                             "Match Group " +
                             account.name() + "\n    ForceCommand " + board.door() +
                             " --login\n    DisableForwarding yes\n    SetEnv KELVORA_CONF=" + board.conf() + "\n"),
        "");
    host.write("known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + host.read("host_key.pub"));

    e2e::Options options;
    options.program = "/usr/bin/ssh";
    // -F: no configuration of root's, nor a ~/.ssh made for it.
    options.args = {"-F", "/dev/null", "-tt", "-i", host.path("caller_key"), "-o", "IdentitiesOnly=yes", "-o",
                    "BatchMode=yes", "-o", "UserKnownHostsFile=" + host.path("known_hosts"), "-o",
                    "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR", "-p",
                    std::to_string(sshd.port()), account.name() + "@127.0.0.1",
                    // ForceCommand runs in place of what the caller asks for.
                    "/bin/echo", "a shell"};
    options.env["SSH_AUTH_SOCK"] = "";
    options.timeout_ms = 300000;
    e2e::Entry entry = e2e::sample_entry(2, account.name());
    {
        e2e::PtySession caller(host, options);
        add_print_and_quit(caller, entry);
        EXPECT_EQ(caller.result().status, 0) << caller.result();  // Quit's status, which sshd passes on
    }
    sshd.stop();
    expect_the_callers(board, account, entry);
}

// Accepts one connection on a loopback port that the kernel picks, held
// from the start, and runs telnetd on it, as inetd does.
class Telnetd {
public:
    Telnetd() : listener_(1) {}
    ~Telnetd() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Telnetd(const Telnetd&) = delete;
    Telnetd& operator=(const Telnetd&) = delete;
    int port() const { return listener_.port(); }

    bool accept_and_run(const std::vector<std::string>& args) {
        int connection = listener_.accept(120000);
        if (connection < 0) return false;
        pid_ = e2e::run_on_connection(connection, args);
        ::close(connection);
        return pid_ > 0;
    }
    // telnetd's status once it ends with its connection.
    int wait() {
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    e2e::LoopbackListener listener_;
    pid_t pid_ = -1;
};

TEST(LoginHosts, TelnetdLogsInAnAccountWhoseLoginShellIsTheDoor) {
    std::string why = needs_root();
    if (why.empty())
        why = first_missing({{"/usr/sbin/telnetd", "inetutils-telnetd"},
                             {"/usr/bin/telnet", "inetutils-telnet"},
                             {"/bin/login", "login"},
                             {"/usr/bin/env", "coreutils"}});
    if (why.empty()) why = first_missing(account_tools);
    if (!why.empty()) GTEST_SKIP() << why;

    e2e::Host host(e2e::Reach::everyone);
    if (!host.why_others_cannot_reach().empty()) GTEST_SKIP() << host.why_others_cannot_reach();
    Board board(host);
    const std::string password = "pw-" + random_letters(16);
    ThrowawayAccount account(host, host.path("home"), board.door(), password);
    ASSERT_EQ(account.why_not(), "");
    ASSERT_EQ(board.make(account.gid()), "");
    ASSERT_EQ(::chown(host.path("home").c_str(), account.uid(), account.gid()), 0);

    Telnetd telnetd;
    ASSERT_GT(telnetd.port(), 0) << "no loopback port to listen on";
    e2e::Host client_home;  // the client's HOME: no .telnetrc of root's
    e2e::Options options;
    options.program = "/usr/bin/telnet";
    options.args = {"127.0.0.1", std::to_string(telnetd.port())};
    options.env["HOME"] = client_home.dir();
    options.timeout_ms = 300000;
    e2e::PtySession caller(client_home, options);
    // telnetd runs login as it does by default; telnetd clears the
    // environment, and login -p keeps what it is given, so the test's
    // configuration reaches the wrapper in place of /etc/kelvora.conf.
    ASSERT_TRUE(telnetd.accept_and_run(
        {"/usr/sbin/telnetd", "-h", "-E", "/usr/bin/env KELVORA_CONF=" + board.conf() + " /bin/login -p -h localhost"}))
        << "the client did not connect";

    caller.read_until("login: ", 120000);
    caller.send(account.name() + "\r");
    caller.read_until("Password: ", 120000);
    caller.send(password + "\r");
    e2e::Entry entry = e2e::sample_entry(3, account.name());
    add_print_and_quit(caller, entry);
    telnetd.wait();
    expect_the_callers(board, account, entry);
}

}  // namespace
