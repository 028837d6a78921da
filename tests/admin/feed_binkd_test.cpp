// The recipe of docs/feeds.md, run: two boards on this machine, each a binkd
// node on a loopback port. Board A's timed job exports and signs its feed
// and attaches it for B; A's binkd sends it; B's timed job imports it; B's
// callers see A's entries and cannot change them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/process.h"
#include "support/shell.h"

extern char** environ;

namespace {

using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;

const std::string source = KELVORA_SOURCE_DIR;

std::string binkd_program() {
    if (::access("/usr/sbin/binkd", X_OK) == 0) return "/usr/sbin/binkd";
    shell::Rendered found = shell::capture("command -v binkd 2>/dev/null");
    if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    return "";
}

std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A loopback port nobody listens on now.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Waits for what must happen soon; the bound only keeps a broken set-up
// from hanging the suite, it is no measure of speed.
bool eventually(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A binkd node's configuration, as docs/feeds.md gives it.
std::string binkd_config(const std::string& dir, const std::string& address, int port, const std::string& peer,
                         int peer_port, const std::string& name) {
    return "domain kelnet " + dir +
           "/outbound 1\n"
           "address " +
           address +
           "@kelnet\n"
           "sysname \"" +
           name +
           "\"\n"
           "location \"Loopback\"\n"
           "sysop \"The sysop of " +
           name +
           "\"\n"
           "nodeinfo 115200,TCP,BINKP\n"
           "iport " +
           std::to_string(port) +
           "\n"
           "listen 127.0.0.1\n"
           "pid-file " +
           dir +
           "/binkd.pid\n"
           "log " +
           dir +
           "/binkd.log\n"
           "loglevel 4\n"
           "conlog 0\n"
           "inbound " +
           dir +
           "/inbound\n"
           "inbound-nonsecure " +
           dir +
           "/inbound-unsecure\n"
           "node " +
           peer + "@kelnet 127.0.0.1:" + std::to_string(peer_port) + " feed-secret\n";
}

// A binkd server of this test's, ended with the test.
class Server {
public:
    Server(const std::string& program, const std::string& config) {
        std::vector<std::string> words{program, "-s", "-q", config};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

TEST(FeedBinkd, BoardAsFeedArrivesAndBoardBsCallersSeeItAndCannotChangeIt) {
    std::string binkd = binkd_program();
    if (binkd.empty()) GTEST_SKIP() << "binkd is not installed (Debian package binkd)";
    if (!shell::have("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed (Debian package openssh-client)";
    e2e::Host host;
    if (host.dir().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
        std::string::npos)
        GTEST_SKIP() << "binkd's configuration cannot name the directory " << host.dir();
    for (const char* dir : {"a", "a/outbound", "a/spool", "a/inbound", "a/inbound-unsecure", "b", "b/outbound",
                            "b/inbound", "b/inbound-unsecure"})
        host.mkdir(dir);
    // B's port, once B's binkd listens on it: another program may take a
    // free port before binkd does, and then B tries another.
    auto configure = [&host](int& b_port) {
        int a_port = free_port();
        b_port = free_port();
        host.write("a/binkd.cfg", binkd_config(host.path("a"), "1:1/1", a_port, "1:1/2", b_port, "Board A"));
        host.write("b/binkd.cfg", binkd_config(host.path("b"), "1:1/2", b_port, "1:1/1", a_port, "Board B"));
        return a_port > 0 && b_port > 0;
    };

    // Board A: its own entries, one that a feed gave it, its key; B trusts that key as board-a's.
    const std::vector<Entry> a_own{sample_entry(1, "sam"), sample_entry(2, "ann")};
    host.write("a/list", list_bytes({a_own[0], sample_entry(3, "feed:board-c"), a_own[1]}));
    ASSERT_EQ(
        shell::capture("ssh-keygen -q -t ed25519 -N '' -C board-a -f " + sh_quoted(host.path("a/key")) + " </dev/null")
            .status,
        0);
    host.write("b/allowed_signers", "board-a namespaces=\"kelvora-feed\" " + host.read("a/key.pub"));
    const Entry b_own = sample_entry(4, "bob");
    host.write("b/list", list_bytes({b_own}));

    // A's timed job, then A's binkd calls B's and sends what is attached.
    std::string env = "KELVORA_ADMIN=" + sh_quoted(KELVORA_ADMIN_BIN) + " ";
    shell::Rendered sent = shell::capture(env + "sh " + sh_quoted(source + "/docs/examples/kelvora-feed-send") + " " +
                                          sh_quoted(host.path("a/list")) + " board-a " + sh_quoted(host.path("a/key")) +
                                          " " + sh_quoted(host.path("a/spool")) + " " +
                                          sh_quoted(host.path("a/outbound/00010002.flo")) + " 2>&1");
    ASSERT_EQ(sent.status, 0) << sent.out;
    std::unique_ptr<Server> b_server;
    for (int attempt = 0; attempt < 5 && !b_server; ++attempt) {
        int b_port = 0;
        ASSERT_TRUE(configure(b_port));
        b_server = std::make_unique<Server>(binkd, host.path("b/binkd.cfg"));
        ASSERT_TRUE(eventually([&] { return listening(b_port) || !b_server->running(); }));
        if (!b_server->running()) b_server.reset();
    }
    ASSERT_TRUE(b_server) << (host.exists("b/binkd.log") ? host.read("b/binkd.log") : "no log");
    auto arrived = [&] {
        auto files = host.files();
        int feeds = 0;
        for (const auto& [name, bytes] : files)
            if (name.rfind("b/inbound/board-a-", 0) == 0) ++feeds;
        return feeds == 2;
    };
    // A call that failed (a loaded machine) leaves the attachment for the next.
    for (int call = 0; call < 5 && !arrived(); ++call)
        shell::capture("timeout 300 " + sh_quoted(binkd) + " -p -c -q " + sh_quoted(host.path("a/binkd.cfg")) +
                       " </dev/null >/dev/null 2>&1");
    ASSERT_TRUE(eventually(arrived)) << (host.exists("a/binkd.log") ? host.read("a/binkd.log") : "no log");

    // B's timed job imports it.
    shell::Rendered received = shell::capture(
        env + "sh " + sh_quoted(source + "/docs/examples/kelvora-feed-receive") + " " + sh_quoted(host.path("b/list")) +
        " " + sh_quoted(host.path("b/inbound")) + " " + sh_quoted(host.path("b/allowed_signers")) + " 2>&1");
    EXPECT_EQ(received.status, 0) << received.out;
    std::vector<Entry> imported = a_own;
    for (Entry& e : imported) e.owner = "feed:board-a";
    const std::string b_list = list_bytes({b_own, imported[0], imported[1]});
    EXPECT_EQ(host.read("b/list"), b_list);
    int done = 0;
    for (const auto& [name, bytes] : host.files()) {
        EXPECT_NE(name.rfind("b/inbound/board-a-", 0), 0u) << name << " is left in the inbound";
        if (name.rfind("b/inbound/feeds-done/board-a-", 0) == 0) ++done;
        EXPECT_NE(name.rfind("b/inbound/feeds-refused/", 0), 0u) << name << " was refused";
    }
    EXPECT_EQ(done, 2);

    // B's callers, sam among them (who owns these entries on board A): View
    // shows A's entries; Change and Delete offer bob his own entry alone,
    // and sam nothing.
    auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    struct Caller {
        std::string account, keys;
        int offered;
    } callers[] = {{"sam", "v   cdq", 0}, {"bob", "v   cndnq", 1}};
    for (const Caller& c : callers) {
        e2e::Result run = e2e::run(host, c.keys, std::vector<std::string>{"b/list", c.account});
        EXPECT_EQ(run.status, 0) << c.account << "\n" << run;
        for (const Entry& e : imported)
            EXPECT_NE(run.out.find(e2e::crlf(e2e::layout(e))), std::string::npos) << c.account << ": " << e.name;
        EXPECT_EQ(count(run.out, e2e::crlf(e2e::change_question)), c.offered) << c.account << "\n" << run;
        EXPECT_EQ(count(run.out, e2e::crlf(e2e::delete_question)), c.offered) << c.account;
        EXPECT_EQ(count(run.out, e2e::crlf(e2e::none_of_yours)), 2 - 2 * c.offered) << c.account;
        EXPECT_EQ(host.read("b/list"), b_list) << c.account;
    }
}

}  // namespace
