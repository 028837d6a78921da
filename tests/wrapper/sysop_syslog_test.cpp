// The wrapper's line for the sysop's log: the shape a system logger reads,
// and never a wait, whether the logger takes nothing more or is not there.
#include "wrapper/sysop_syslog.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "support/host.h"

namespace {

// A logger's socket that the test reads, or lets fill.
class LoggerSocket {
public:
    explicit LoggerSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = path.size() < sizeof address.sun_path &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoggerSocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string receive() const {
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SysopSyslog, ALineAsTheLoggerReadsIt) {
    e2e::Host host;
    LoggerSocket logger(host.path("log"));
    if (!logger.bound()) GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    ASSERT_TRUE(wrapper::send_to_sysop_log("kelvora-door: refused it (chmod go-w)", host.path("log").c_str()));
    std::string line = logger.receive();
    std::regex shape(R"(<12>[A-Z][a-z][a-z] [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] kelvora\[[0-9]+\]: )");
    EXPECT_TRUE(std::regex_search(line, shape, std::regex_constants::match_continuous)) << line;
    EXPECT_EQ(line.substr(line.find("]: ") + 3), "kelvora-door: refused it (chmod go-w)");
}

TEST(SysopSyslog, NeverWaitsForALogger) {
    e2e::Host host;
    // None listens: the line goes nowhere.
    EXPECT_FALSE(wrapper::send_to_sysop_log("lost", host.path("nobody").c_str()));
    host.write("file", "");
    EXPECT_FALSE(wrapper::send_to_sysop_log("lost", host.path("file").c_str()));

    // One that reads nothing: once its queue is full, lines are dropped,
    // and the sender goes on.
    LoggerSocket logger(host.path("log"));
    if (!logger.bound()) GTEST_SKIP() << "the temporary directory's path is too long for a socket";
    bool dropped = false;
    for (int i = 0; i < 100000 && !dropped; ++i)
        dropped = !wrapper::send_to_sysop_log(std::string(1000, 'x'), host.path("log").c_str());
    EXPECT_TRUE(dropped);
    EXPECT_EQ(logger.receive().substr(0, 4), "<12>");
}

}  // namespace
