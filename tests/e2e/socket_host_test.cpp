// The program under a host that listens for its doors, as a BBS package's
// "io: socket" does: the host listens on a loopback port and starts the door
// wrapper with --connect, which connects back, either through a pty bridge
// or with the connection itself as the program's standard input and output.
// A whole Add, Search, View and Quit goes over that connection, with Enter
// sent as CR, CR LF and CR NUL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "list/cp437.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/loopback.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

using Clock = std::chrono::steady_clock;

using e2e::add_dialogue;
using e2e::ruler;

// The list's CP437 text as a UTF-8 terminal shows it.
std::string in_utf8(const std::string& text) {
    std::string out;
    cp437::to_utf8_keeping_ascii(text, out);
    return out;
}

// Control bytes as C escapes, for failure messages.
std::string shown(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7f)
            out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            out += static_cast<char>(c);
    }
    return out;
}

// The host's side: a listening socket on 127.0.0.1, the wrapper started
// with --connect to it, and the one connection it makes.
class SocketHost {
public:
    SocketHost(const e2e::Host& host, const std::string& account) {
        if (listener_.port() < 0) return;
        std::string target = "127.0.0.1:" + std::to_string(listener_.port());

        // Made before the fork: the child only calls what is safe there.
        std::vector<std::string> strings = {wrapper_.path(), "--connect", target, account};
        std::size_t argc = strings.size();
        // The session's settings come from the configuration alone.
        for (char** item = environ; *item; ++item)
            if (std::strncmp(*item, "KELVORA_", 8) != 0) strings.push_back(*item);
        strings.push_back("KELVORA_CONF=" + host.path("kelvora.conf"));
        std::vector<char*> argv, envp;
        for (std::size_t i = 0; i < strings.size(); ++i)
            (i < argc ? argv : envp).push_back(const_cast<char*>(strings[i].c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();  // one process group for everything the door starts
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (::chdir(host.dir().c_str()) != 0) _exit(126);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(null);

        pollfd waiting{listener_.fd(), POLLIN, 0};
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !exited_) {
            if (::poll(&waiting, 1, 20) > 0) {
                connection_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
            reap();
        }
    }
    ~SocketHost() {
        if (connection_ >= 0) ::close(connection_);
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    bool connected() const { return connection_ >= 0; }
    pid_t pid() const { return pid_; }
    const std::string& seen() const { return seen_; }
    void send(const std::string& bytes) { ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    /// Reads until the bytes since the last call contain needle; false
    /// (and a failure) when the connection ends or nothing more comes.
    bool read_until(const std::string& needle) {
        while (pending_.find(needle) == std::string::npos) {
            if (!receive()) {
                ADD_FAILURE() << "waited for \"" << shown(needle) << "\"; after the last step came \""
                              << shown(pending_) << "\"";
                return false;
            }
        }
        std::size_t end = pending_.find(needle) + needle.size();
        seen_ += pending_.substr(0, end);
        pending_.erase(0, end);
        return true;
    }
    /// Reads to the end of the connection, then waits for the door's
    /// process; gives its exit status (-1 when it did not end).
    int wait_exit() {
        while (receive()) {
        }
        seen_ += pending_;
        pending_.clear();
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!exited_ && Clock::now() < deadline) {
            reap();
            ::usleep(2000);
        }
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    bool receive() {
        if (closed_) return false;
        pollfd ready{connection_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void reap() {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    }

    e2e::ProgramCopy wrapper_{KELVORA_DOOR_BIN};
    e2e::LoopbackListener listener_{1};
    int connection_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    bool closed_ = false;
    std::string pending_, seen_;
};

struct Bridge {
    const char* name;
    const char* setting;  ///< the config's bridge value
};
struct Enter {
    const char* name;
    std::string bytes;
};
void PrintTo(const Bridge& bridge, std::ostream* out) { *out << bridge.name; }
void PrintTo(const Enter& enter, std::ostream* out) { *out << enter.name; }
const Bridge bridges[] = {{"PtyBridge", "pty"}, {"PlainSocket", "none"}};
const Enter enters[] = {{"CR", "\r"}, {"CRLF", "\r\n"}, {"CRNUL", std::string("\r\0", 2)}};

class DoorConnectsBack : public testing::TestWithParam<std::tuple<Bridge, Enter>> {};

TEST_P(DoorConnectsBack, AddSearchViewQuit) {
    const auto& [bridge, enter] = GetParam();

    e2e::Host host;
    Entry ann = e2e::sample_entry(1, "ann");
    host.mkdir("users");
    host.write("static", "user : " + host.path("users") + "\r\n");
    host.write("list", e2e::list_bytes({ann}));
    host.write("kelvora.conf", "list = " + host.path("list") + "\nwaffle = " + host.path("static") +
                                   "\nusers = " + host.path("users") +
                                   "\nmake_home = yes\nprogram = " KELVORA_BIN "\nbridge = " + bridge.setting + "\n");
    // Whatever the umask: the wrapper refuses a file that others may write.
    ::chmod(host.path("kelvora.conf").c_str(), 0644);

    SocketHost door(host, "sam");
    ASSERT_TRUE(door.connected()) << "the door did not connect back";
    ASSERT_TRUE(door.read_until("(Q)uit: "));
    if (std::string(bridge.setting) == "none") {
        // The started process is now the program, the connection its input.
        char target[64] = {};
        std::string fd0 = "/proc/" + std::to_string(door.pid()) + "/fd/0";
        ASSERT_GT(::readlink(fd0.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << target;
    }

    Entry sam = e2e::sample_entry(2);
    sam.name = "Night Owl";
    door.send("a");
    for (const e2e::Question& q : e2e::questions) {
        ASSERT_TRUE(door.read_until(crlf(ruler(q.length))));
        door.send(sam.*q.field + enter.bytes);
    }
    ASSERT_TRUE(door.read_until("(Y/N) "));
    door.send("y");
    ASSERT_TRUE(door.read_until("(Q)uit: "));

    door.send("s");
    ASSERT_TRUE(door.read_until("to quit: "));
    door.send("C");
    ASSERT_TRUE(door.read_until(crlf(e2e::ruler(20))));
    door.send("OWL" + enter.bytes);
    ASSERT_TRUE(door.read_until("to quit"));
    door.send(" ");
    ASSERT_TRUE(door.read_until("(Q)uit: "));

    const std::string& pause = e2e::view_pause;
    door.send("v");
    ASSERT_TRUE(door.read_until(crlf(pause)));
    door.send(" ");
    ASSERT_TRUE(door.read_until(crlf(pause)));
    door.send("x");
    ASSERT_TRUE(door.read_until("(Q)uit: "));

    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);

    Entry found = sam;
    found.name = "night owl";
    EXPECT_EQ(door.seen(), crlf(menu + add_dialogue(sam) + "s\n" + e2e::search_selection + e2e::search_prompt +
                                "OWL\n" + e2e::layout(found) + e2e::search_pause + menu + "v\n" + e2e::layout(ann) +
                                pause + e2e::layout(sam) + pause + menu + "q\n"));
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));
    auto files = host.files();
    EXPECT_EQ(files.size(), 4u);
    for (const char* name : {"kelvora.conf", "list", "list.lock", "static"}) EXPECT_EQ(files.count(name), 1u) << name;
    struct stat home;
    EXPECT_TRUE(::stat(host.path("users/sam").c_str(), &home) == 0 && S_ISDIR(home.st_mode));
}

INSTANTIATE_TEST_SUITE_P(SocketHost, DoorConnectsBack,
                         testing::Combine(testing::ValuesIn(bridges), testing::ValuesIn(enters)),
                         [](const testing::TestParamInfo<DoorConnectsBack::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A caller whose terminal speaks UTF-8, as the wrapper's charset sets it:
// an Add typed in UTF-8 is stored as CP437, and View shows the list's CP437
// (accents, box drawing) in UTF-8.
class Utf8DoorConnectsBack : public testing::TestWithParam<Bridge> {};

TEST_P(Utf8DoorConnectsBack, AddViewQuit) {
    const Bridge& bridge = GetParam();

    e2e::Host host;
    Entry ann = e2e::sample_entry(1, "ann");
    ann.name = "\xc9\xcd\xbb Caf\x82 \xc8\xcd\xbc";
    ann.features2 = "\xb0\xb1\xb2\xdb na\xefve";
    host.mkdir("users");
    host.write("static", "user : " + host.path("users") + "\r\n");
    host.write("list", e2e::list_bytes({ann}));
    host.write("kelvora.conf",
               "list = " + host.path("list") + "\nwaffle = " + host.path("static") +
                   "\nprogram = " KELVORA_BIN "\ncharset = utf-8\nidle = 600\nbridge = " + bridge.setting + "\n");
    ::chmod(host.path("kelvora.conf").c_str(), 0644);

    SocketHost door(host, "sam");
    ASSERT_TRUE(door.connected()) << "the door did not connect back";
    ASSERT_TRUE(door.read_until("(Q)uit: "));

    Entry sam = e2e::sample_entry(2);
    sam.name = "Jos\x82's \x9b\x9c\x9d";
    sam.sysop =
        "Ren\x82"
        "e M\x81ller";
    door.send("a");
    for (const e2e::Question& q : e2e::questions) {
        ASSERT_TRUE(door.read_until(crlf(ruler(q.length))));
        door.send(in_utf8(sam.*q.field) + "\r");
    }
    ASSERT_TRUE(door.read_until("(Y/N) "));
    door.send("y");
    ASSERT_TRUE(door.read_until("(Q)uit: "));

    const std::string& pause = e2e::view_pause;
    door.send("v");
    ASSERT_TRUE(door.read_until(crlf(pause)));
    door.send("é");  // one key
    ASSERT_TRUE(door.read_until(crlf(pause)));
    door.send("x");
    ASSERT_TRUE(door.read_until("(Q)uit: "));
    door.send("q");
    EXPECT_EQ(door.wait_exit(), 0);

    EXPECT_EQ(door.seen(), crlf(menu + in_utf8(add_dialogue(sam)) + "v\n" + in_utf8(e2e::layout(ann)) + pause +
                                in_utf8(e2e::layout(sam)) + pause + menu + "q\n"));
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));
}

INSTANTIATE_TEST_SUITE_P(SocketHost, Utf8DoorConnectsBack, testing::ValuesIn(bridges),
                         [](const testing::TestParamInfo<Bridge>& info) { return std::string(info.param.name); });

}  // namespace
