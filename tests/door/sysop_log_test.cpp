// What the door logs for the sysop never reaches the caller: where a
// failure's message has no path or reason, the caller's bytes stay exactly
// the texts they were, with no path, no reason and nothing on standard
// error, whatever the log gets.
#include "door/sysop_log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <vector>

#include "door/commands.h"
#include "support/console_child.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"
#include "support/screens.h"

using e2e::crlf;
using e2e::menu;

namespace {

const std::string no_entries = "\tThere are no BBS entries.\n";

TEST(SysopLog, TheCallersTextsStayAsTheyWere) {
    e2e::Host host;
    host.mkdir("users");
    host.write("static", "user : " + host.path("users") + "\n");
    host.mkdir("a_directory");
    struct Case {
        const char* what;
        std::string list;
        std::string keys;
        std::string out;  // the whole output, "" to check only what it holds
        std::string holds;
    } cases[] = {
        {"View of a list in a missing directory", "missing/list", "vq", menu + "v\n" + no_entries + menu + "q\n", ""},
        {"Delete of a list that is a directory", "a_directory", "dq", menu + "d\n" + no_entries + menu + "q\n", ""},
        {"Change of a list in a missing directory", "missing/list", "cq", menu + "c\n" + no_entries + menu + "q\n", ""},
        {"Add to a list in a missing directory", "missing/list", "a" + std::string(10, '\r') + "yq", "",
         "\n\nkelvora: \nCouldn't open file to write\n\n"},
        {"Print without a home directory", "list", "pout.txt\rq", "", "Couldn't access your directory\n"},
    };
    for (const Case& test : cases) {
        e2e::Options options;
        options.args = {test.list, "sam"};
        options.env["WAFFLE"] = host.path("static");
        options.stderr_apart = true;
        e2e::Result result = e2e::run(host, test.keys, options);
        if (!test.out.empty()) {
            EXPECT_EQ(result.out, crlf(test.out)) << test.what;
        }
        if (!test.holds.empty()) {
            EXPECT_NE(result.out.find(crlf(test.holds)), std::string::npos) << test.what << ": " << result;
        }
        EXPECT_EQ(result.out.find(host.dir()), std::string::npos) << test.what << ": " << result.out;
        EXPECT_EQ(result.out.find("No such file"), std::string::npos) << test.what << ": " << result.out;
        EXPECT_EQ(result.err, "") << test.what;
        EXPECT_EQ(result.status, 0) << test.what;
    }
}

// A system logger of the test's own: a datagram socket in a directory of
// its own, which the door is told to log to.
class Logger {
public:
    Logger() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_ = dir_.path("log");
        if (path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Logger() {
        ::close(fd_);
        set_sysop_log_socket("/dev/log");
    }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    /// Every line that came, in order.
    std::vector<std::string> lines() {
        std::vector<std::string> got;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        return got;
    }
    /// Fills the logger's queue as a logger that takes no more: its own
    /// lines, until one would have to wait. How many went in.
    int fill() {
        int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        int sent = 0;
        if (::connect(sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            while (::send(sender, "filler", 6, MSG_DONTWAIT) == 6) ++sent;
        ::close(sender);
        return sent;
    }

private:
    e2e::Host dir_{e2e::Reach::everyone};
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// A line as syslog(3) frames it, facility user and priority warning, with
// the program's ident and process id: what follows them, or "" when the
// frame is not so.
std::string message_of(const std::string& line) {
    static const std::regex frame(
        "<12>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] kelvora\\[[0-9]+\\]: ");
    std::smatch head;
    if (!std::regex_search(line, head, frame, std::regex_constants::match_continuous)) return "";
    return line.substr(static_cast<std::size_t>(head.length(0)));
}

// One failure, one line: the caller's account, the file and the reason.
TEST(SysopLog, AFailureIsOneLineWithTheAccountThePathAndTheReason) {
    Logger logger;
    if (!logger.bound()) GTEST_SKIP() << "no socket at " << logger.path();
    e2e::Host host;
    host.mkdir("a_directory");
    struct Case {
        const char* what;
        std::string list, keys;
        void (*command)(const CommandLine&);
        std::string logged;
    } cases[] = {
        {"Add to a list in a missing directory", "missing/list", std::string(10, '\r') + "y", getentry,
         "account sam: " + host.path("missing/list") + ": an entry could not be added: No such file or directory"},
        {"View of a list that is a directory", "a_directory", "", viewlist,
         "account sam: " + host.path("a_directory") +
             ": the list cannot be read, so callers see no entries: not a regular file"},
    };
    for (const Case& test : cases) {
        CommandLine args{host.path(test.list), "sam"};
        in_child(test.keys, [&] {
            set_sysop_log_socket(logger.path());
            test.command(args);
        });
        std::vector<std::string> lines = logger.lines();
        ASSERT_EQ(lines.size(), 1u) << test.what;
        EXPECT_EQ(message_of(lines[0]), test.logged) << test.what << ": " << lines[0];
    }
}

// A logger that takes no more holds nothing up: each line that cannot go
// is dropped at once, and the next line that goes says how many were.
TEST(SysopLog, ALoggerThatTakesNoMoreLosesLinesButNeverHoldsTheDoor) {
    Logger logger;
    if (!logger.bound()) GTEST_SKIP() << "no socket at " << logger.path();
    set_sysop_log_socket(logger.path());
    log_for_sysop("sam", "/bbs/list", "the first");
    ASSERT_GT(logger.fill(), 0);
    for (int i = 0; i < 100; ++i) log_for_sysop("sam", "/bbs/list", "lost");
    std::vector<std::string> lines = logger.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(message_of(lines[0]), "account sam: /bbs/list: the first");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "filler");
    log_for_sysop("sam", "/bbs/list", "the next");
    log_for_sysop("sam", "/bbs/list", "the last");
    lines = logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "account sam: /bbs/list: the next (100 earlier lines dropped)");
    EXPECT_EQ(message_of(lines[1]), "account sam: /bbs/list: the last");
    // No logger at all: nothing is held either, and the count goes on.
    set_sysop_log_socket(logger.path() + ".none");
    log_for_sysop("sam", "/bbs/list", "lost");
    EXPECT_TRUE(logger.lines().empty());
}

}  // namespace
