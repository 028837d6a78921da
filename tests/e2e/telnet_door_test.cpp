// The program as a door behind Debian's inetutils-telnetd on a loopback port
// (the test accepting as inetd does, telnetd -E starting the program),
// driven by Debian's telnet client on a pty and by a plain NVT client that
// refuses binary mode. Skipped when telnetd or telnet is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

std::string find_tool(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string slurp(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::vector<std::string> cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Processes whose command line mentions text (every one this test starts
// carries its host directory there).
std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(item->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        for (const std::string& arg : cmdline_of(static_cast<pid_t>(pid))) {
            if (arg.find(text) != std::string::npos) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

using e2e::add_dialogue;
using e2e::Question;
using e2e::questions;
using e2e::ruler;
using e2e::search_pause;
using e2e::search_prompt;
using e2e::search_selection;
using e2e::view_pause;

// Text as one word for sh.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The door as inetd runs it: the test listens on a loopback port that the
// kernel picks (held from the start, so no other test run can take it or
// answer on it) and hands the connection it accepts to telnetd, which runs
// the program for account sam on the host's list, for callers of the
// character set charset (empty: the default).
class Door {
public:
    Door(const e2e::Host& host, const std::string& telnetd, const std::string& charset = "") : host_(host) {
        // telnetd splits the -E text at blanks, and the checkout's path may
        // hold one: the command is a script in the host directory.
        host.write("door", "#!/bin/sh\nWAFFLE=" + quoted(host.path("static")) +
                               (charset.empty() ? "" : " KELVORA_CHARSET=" + quoted(charset)) + " exec " +
                               quoted(KELVORA_BIN) + " " + quoted(host.path("list")) + " sam\n");
        ::chmod(host.path("door").c_str(), 0755);
        args_ = {telnetd, "-h", "-E", host.path("door")};
    }
    ~Door() {
        for (pid_t pid : processes_mentioning(host_.dir())) ::kill(pid, SIGKILL);
        for (pid_t pid : telnetds_)
            if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;
    int port() const { return listener_.port(); }

    /// Accepts the connection of a client that connects (or has connected)
    /// and starts telnetd on it.
    bool accept_caller() {
        int connection = listener_.accept(60000);
        if (connection < 0) return false;
        pid_t pid = e2e::run_on_connection(connection, args_, host_.dir());
        ::close(connection);
        if (pid < 0) return false;
        telnetds_.push_back(pid);
        return true;
    }

    /// True once telnetd and the program have ended (a guard of a minute
    /// against one that never ends); each telnetd is reaped.
    bool wait_until_ended() {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (pid_t& pid : telnetds_)
                if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
            bool running = processes_mentioning(host_.dir()).size() > 0;
            if (!running) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    const e2e::Host& host_;
    e2e::LoopbackListener listener_;
    std::vector<std::string> args_;
    std::vector<pid_t> telnetds_;
};

struct Tools {
    std::string telnetd = find_tool("telnetd");
    std::string telnet = find_tool("telnet");
    std::string missing() const {
        if (telnetd.empty()) return "telnetd is not installed (Debian package inetutils-telnetd)";
        if (slurp(telnetd + " --version 2>&1").find("inetutils") == std::string::npos)
            return "telnetd is not GNU inetutils' (Debian package inetutils-telnetd)";
        return "";
    }
};

void make_host(const e2e::Host& host, const Entry& other) {
    host.mkdir("users");
    host.mkdir("users/sam");
    host.write("static", "# the door's host\r\nuser : " + host.path("users") + "\r\n\r\n");
    host.write("list", e2e::list_bytes({other}));
}

// Without binary mode telnetd sends a bare CR as CR NUL, and the pty's own
// output processing, which it switches on, adds a CR before each LF.
std::string as_written(std::string out) {
    std::string plain;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\0') {
            plain += '\r';
            ++i;
        } else {
            plain += out[i];
        }
    }
    std::string single;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain.compare(i, 3, "\r\r\n") == 0) continue;
        single += plain[i];
    }
    return single;
}

// Reads through a question's ruler and the blank after it, whatever its
// line ends.
std::string read_ruler(e2e::PtySession& caller, std::size_t length) {
    std::string seen = caller.read_until("[" + std::string(length, '-') + "]");
    return seen + caller.read_until(" ");
}

TEST(TelnetDoor, AddViewSearchPrintDeleteQuitWithDebiansTelnetClient) {
    Tools tools;
    if (!tools.missing().empty()) GTEST_SKIP() << tools.missing();
    if (tools.telnet.empty()) GTEST_SKIP() << "telnet is not installed (Debian package inetutils-telnet)";

    e2e::Host host;
    e2e::Host home;  // the client's HOME: no .telnetrc of the user's
    Entry ann = e2e::sample_entry(1, "ann");
    make_host(host, ann);
    Door door(host, tools.telnetd);
    ASSERT_GT(door.port(), 0) << "no loopback port to listen on";

    e2e::Options options;
    options.program = tools.telnet;
    options.args = {"127.0.0.1", std::to_string(door.port())};
    options.env["HOME"] = home.dir();
    e2e::PtySession caller(home, options);
    ASSERT_TRUE(door.accept_caller()) << "the client did not connect";

    // The client's own lines, then the program's banner and menu.
    std::string seen = caller.read_until("(Q)uit: ");
    EXPECT_NE(seen.find("Connected to 127.0.0.1."), std::string::npos) << seen;
    ASSERT_GE(seen.size(), crlf(menu).size());
    EXPECT_EQ(seen.substr(seen.size() - crlf(menu).size()), crlf(menu));

    // Add: each answer typed after its ruler, Enter as the client sends it.
    Entry sam = e2e::sample_entry(2);
    sam.name = "Night Owl";
    caller.send("a");
    seen = "";
    for (const Question& q : questions) {
        seen += caller.read_until(crlf(ruler(q.length)));
        caller.send(sam.*q.field + "\r");
    }
    seen += caller.read_until("(Y/N) ");
    caller.send("y");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, crlf(add_dialogue(sam)));
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));

    // View: both entries, one key at each pause.
    const std::string& pause = view_pause;
    caller.send("v");
    seen = caller.read_until(crlf(pause));
    caller.send(" ");
    seen += caller.read_until(crlf(pause));
    caller.send("x");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, crlf("v\n" + e2e::layout(ann) + pause + e2e::layout(sam) + pause + menu));

    // Search by name; the program echoes the line.
    caller.send("s");
    seen = caller.read_until("to quit: ");
    caller.send("C");
    seen += caller.read_until(crlf(ruler(20)));
    caller.send("OWL\r");
    seen += caller.read_until("to quit");
    caller.send("q");
    seen += caller.read_until("(Q)uit: ");
    Entry found = sam;
    found.name = "night owl";
    EXPECT_EQ(seen,
              crlf("s\n" + search_selection + search_prompt + "OWL\n" + e2e::layout(found) + search_pause + menu));

    // Print into the caller's home directory.
    caller.send("p");
    seen = caller.read_until(crlf(ruler(12)));
    caller.send("owl.txt\r");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, crlf("p\n" + e2e::print_question + "owl.txt\nWriting to file owl.txt\n" + menu));
    std::string printed = host.read("users/sam/owl.txt");
    EXPECT_EQ(printed.rfind(crlf("                   Ostrevane\n"), 0), 0u) << printed;
    std::size_t date = printed.find("\r\nPrinted ");
    ASSERT_NE(date, std::string::npos) << printed;
    // "Printed Www Mmm dd hh:mm:ss yyyy", two empty lines, then the entries.
    EXPECT_EQ(printed.substr(date + 2 + 8 + 24), crlf("\n\n\n" + e2e::layout(ann) + e2e::layout(sam)));

    // Delete: only the caller's own entry is offered.
    caller.send("d");
    seen = caller.read_until("(Y/N, Q to quit) ");
    caller.send("y");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, crlf("d\n" + e2e::layout(sam) + e2e::delete_question + e2e::entry_deleted + menu));
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann}));

    // Quit ends the program, and with it telnetd's connection.
    caller.send("q");
    seen = caller.wait_exit(20000);
    // telnetd ends the connection when the program ends, and may drop what
    // the program wrote last (here the echo of Q) without sending it. The
    // client says "Connection closed by foreign host." on its standard error.
    // On its way out telnetd has also been seen to send a NUL (a no-op to a
    // network terminal) ahead of that echo; the program wrote only "q\r\n".
    std::string shown;
    for (char c : seen)
        if (c != '\0') shown += c;
    EXPECT_EQ(std::string("q\r\n").rfind(shown, 0), 0u) << seen;
    EXPECT_FALSE(caller.result().timed_out);

    EXPECT_TRUE(door.wait_until_ended()) << "telnetd or the program is still running";

    auto files = host.files();
    EXPECT_EQ(files.size(), 5u);
    EXPECT_EQ(files.count("door"), 1u);
    EXPECT_EQ(files.count("list"), 1u);
    EXPECT_EQ(files.count("list.lock"), 1u);
    EXPECT_EQ(files.count("static"), 1u);
    EXPECT_EQ(files.count("users/sam/owl.txt"), 1u);
}

// No byte below 0x20 but the CR LF line ends, and no DEL.
bool only_text_and_line_ends(const std::string& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(list[i]);
        if (c == '\r' && i + 1 < list.size() && list[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Debian's telnet client in each of its modes for Enter, set with its own
// commands once the door's menu is there: binary (Enter as CR), CR LF in
// binary, and network ASCII (Enter as CR NUL, or CR LF). Each runs an arrow
// at the menu, a whole Add with an erase in it, and a Search whose Enter and
// pauses would show a stray LF.
TEST(TelnetDoor, AddAndSearchInEachModeOfDebiansTelnetClient) {
    Tools tools;
    if (!tools.missing().empty()) GTEST_SKIP() << tools.missing();
    if (tools.telnet.empty()) GTEST_SKIP() << "telnet is not installed (Debian package inetutils-telnet)";
    struct Mode {
        const char* what;
        std::vector<std::pair<std::string, std::string>> commands;  // each with what the client answers
        bool binary;
    };
    const std::pair<std::string, std::string> crlf_on = {"toggle crlf",
                                                         "Will send carriage returns as telnet <CR><LF>."};
    const std::pair<std::string, std::string> ascii = {"unset binary",
                                                       "Negotiating network ascii mode with remote host."};
    const std::vector<Mode> modes = {
        {"binary", {}, true},
        {"binary, toggle crlf", {crlf_on}, true},
        {"not binary", {ascii}, false},
        {"not binary, toggle crlf", {ascii, crlf_on}, false},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.what);
        e2e::Host host;
        e2e::Host home;
        Entry ann = e2e::sample_entry(2, "ann");  // "Night Owl 2"
        make_host(host, ann);
        Door door(host, tools.telnetd);
        ASSERT_GT(door.port(), 0) << "no loopback port to listen on";
        e2e::Options options;
        options.program = tools.telnet;
        options.args = {"127.0.0.1", std::to_string(door.port())};
        options.env["HOME"] = home.dir();
        e2e::PtySession caller(home, options);
        ASSERT_TRUE(door.accept_caller()) << "the client did not connect";
        caller.read_until("(Q)uit: ");
        struct termios session_mode = caller.mode();
        for (const auto& [command, answer] : mode.commands) {
            caller.send("\x1d");  // the client's escape character: one command line
            caller.read_until("telnet> ");
            caller.send(command + "\r");
            caller.read_until(answer + "\r\n");
            // Keys typed before the client has its terminal back in its own
            // mode would be taken as the next command line.
            auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!e2e::same_mode(caller.mode(), session_mode) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        // In network ASCII mode telnetd switches its pty's output processing
        // on, sooner or later as the client's answers come in, and the line
        // ends arrive as CR CR LF from then on: the screen is compared as
        // the program wrote it, and no wait is for a line end.
        auto screen = [&](const std::string& out) { return mode.binary ? out : as_written(out); };
        caller.send("\x1b[A");
        EXPECT_EQ(screen(caller.read_until("(Q)uit: ")), crlf("\n" + menu));

        Entry sam = e2e::sample_entry(3);
        sam.name = "Night Owl";
        caller.send("a");
        std::string seen;
        for (const Question& q : questions) {
            seen += read_ruler(caller, q.length);
            caller.send(q.field == &Entry::name ? std::string("Night Ox\x7fwl\r") : sam.*q.field + "\r");
        }
        seen += caller.read_until("(Y/N) ");
        caller.send("y");
        seen += caller.read_until("(Q)uit: ");
        EXPECT_EQ(screen(seen), crlf(add_dialogue(sam, "Night Ox\b \bwl")));

        caller.send("sc");
        seen = read_ruler(caller, 20);
        caller.send("OWL\r");
        seen += caller.read_until("to quit");
        caller.send("\r");
        seen += caller.read_until("to quit");
        caller.send("Q");
        seen += caller.read_until("(Q)uit: ");
        Entry ann_found = ann, sam_found = sam;
        ann_found.name = "night owl 2";
        sam_found.name = "night owl";
        EXPECT_EQ(screen(seen), crlf("s\n" + search_selection + search_prompt + "OWL\n" + e2e::layout(ann_found) +
                                     search_pause + e2e::layout(sam_found) + search_pause + menu));

        caller.send("q");
        caller.wait_exit(20000);
        EXPECT_FALSE(caller.result().timed_out);
        EXPECT_TRUE(door.wait_until_ended()) << "telnetd or the program is still running";
        std::string list = host.read("list");
        EXPECT_EQ(list, e2e::list_bytes({ann, sam}));
        EXPECT_TRUE(only_text_and_line_ends(list));
    }
}

// The list's CP437 text as a UTF-8 terminal shows it.
std::string in_utf8(const std::string& text) {
    std::string out;
    cp437::to_utf8_keeping_ascii(text, out);
    return out;
}

// A caller whose terminal speaks UTF-8 (the client passes its bytes on in
// binary mode): an Add typed in UTF-8, with an erase of a two-byte
// character, is stored as CP437; View shows the list's CP437 in UTF-8.
TEST(TelnetDoor, AUtf8CallerAddsAndViewsWithDebiansTelnetClient) {
    Tools tools;
    if (!tools.missing().empty()) GTEST_SKIP() << tools.missing();
    if (tools.telnet.empty()) GTEST_SKIP() << "telnet is not installed (Debian package inetutils-telnet)";

    e2e::Host host;
    e2e::Host home;
    Entry ann = e2e::sample_entry(1, "ann");
    ann.name = "\xc9\xcd\xbb Caf\x82 \xc8\xcd\xbc";
    ann.features2 = "\xb0\xb1\xb2\xdb na\xefve";
    make_host(host, ann);
    Door door(host, tools.telnetd, "utf-8");
    ASSERT_GT(door.port(), 0) << "no loopback port to listen on";
    e2e::Options options;
    options.program = tools.telnet;
    options.args = {"127.0.0.1", std::to_string(door.port())};
    options.env["HOME"] = home.dir();
    e2e::PtySession caller(home, options);
    ASSERT_TRUE(door.accept_caller()) << "the client did not connect";
    caller.read_until("(Q)uit: ");

    Entry sam = e2e::sample_entry(2);
    sam.name = "Jos\x82's \x9b\x9c\x9d";
    sam.sysop =
        "Ren\x82"
        "e M\x81ller";
    caller.send("a");
    std::string seen;
    for (const Question& q : questions) {
        seen += caller.read_until(crlf(ruler(q.length)));
        caller.send(q.field == &Entry::name ? std::string("Jos\xc3\xa4\x7f\xc3\xa9's ¢£¥\r")
                                            : in_utf8(sam.*q.field) + "\r");
    }
    seen += caller.read_until("(Y/N) ");
    caller.send("y");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen, crlf(in_utf8(add_dialogue(sam, "Jos\x84\b \b\x82's \x9b\x9c\x9d"))));
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));

    caller.send("v");
    seen = caller.read_until(crlf(view_pause));
    caller.send("é");  // one key
    seen += caller.read_until(crlf(view_pause));
    caller.send("x");
    seen += caller.read_until("(Q)uit: ");
    EXPECT_EQ(seen,
              crlf("v\n" + in_utf8(e2e::layout(ann)) + view_pause + in_utf8(e2e::layout(sam)) + view_pause + menu));

    caller.send("q");
    caller.wait_exit(20000);
    EXPECT_FALSE(caller.result().timed_out);
    EXPECT_TRUE(door.wait_until_ended()) << "telnetd or the program is still running";
    EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));
}

// A client that refuses every option (a plain network virtual terminal), or
// every option but binary input, and sends Enter as CR LF or CR NUL. Without
// binary mode telnetd turns either into one CR; in binary mode it passes
// both bytes on, as a host that runs the door on a pty of its own does.
class NvtClient {
public:
    explicit NvtClient(int port, bool binary_input = false) : fd_(connect_loopback(port)), binary_(binary_input) {}
    ~NvtClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// Reads until the text so far (less the telnet commands) contains
    /// needle; gives what came since the last call. Empty on time-out or end.
    std::string read_until(const std::string& needle) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t at = text_.find(needle);
            if (at != std::string::npos) {
                std::string out = text_.substr(0, at + needle.size());
                text_.erase(0, at + needle.size());
                return out;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd poller{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&poller, 1, left) <= 0) return "";
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return "";
            }
            take(std::string(buffer, static_cast<std::size_t>(n)));
        }
    }
    /// Reads to the end of the connection.
    bool wait_closed() {
        while (!closed_ && !read_until(std::string("\xff\xff\xff", 3)).empty()) {
        }
        return closed_;
    }

private:
    void take(const std::string& bytes) {
        raw_ += bytes;
        std::size_t i = 0;
        while (i < raw_.size()) {
            unsigned char c = static_cast<unsigned char>(raw_[i]);
            if (c != 0xff) {
                text_ += raw_[i++];
                continue;
            }
            if (i + 1 >= raw_.size()) break;
            unsigned char verb = static_cast<unsigned char>(raw_[i + 1]);
            if (verb >= 251 && verb <= 254) {  // WILL WONT DO DONT
                if (i + 2 >= raw_.size()) break;
                char option = raw_[i + 2];
                if (verb == 251 || verb == 253) {
                    // Agree to send binary when asked; refuse everything else.
                    bool agree = binary_ && verb == 253 && option == 0;
                    char answer = agree ? '\xfb' : static_cast<char>(verb == 251 ? 254 : 252);
                    char reply[3] = {'\xff', answer, option};
                    send(std::string(reply, 3));
                }
                i += 3;
            } else if (verb == 250) {  // a subnegotiation, up to IAC SE
                std::size_t end = raw_.find("\xff\xf0", i + 2);
                if (end == std::string::npos) break;
                i = end + 2;
            } else {
                if (verb == 0xff) text_ += '\xff';
                i += 2;
            }
        }
        raw_.erase(0, i);
    }
    int fd_;
    bool binary_;
    bool closed_ = false;
    std::string raw_, text_;
};

TEST(TelnetDoor, EnterAsCrLfOrCrNulFromAPlainNetworkTerminalInAsciiOrBinaryMode) {
    Tools tools;
    if (!tools.missing().empty()) GTEST_SKIP() << tools.missing();
    for (int run = 0; run < 4; ++run) {
        bool binary = run >= 2;
        std::string enter = run % 2 ? std::string("\r\0", 2) : std::string("\r\n");
        SCOPED_TRACE(std::string(enter[1] == '\n' ? "CR LF" : "CR NUL") + (binary ? ", binary" : ", ascii"));
        e2e::Host host;
        Entry ann = e2e::sample_entry(1, "ann");
        make_host(host, ann);
        Door door(host, tools.telnetd);
        ASSERT_GT(door.port(), 0) << "no loopback port to listen on";
        NvtClient caller(door.port(), binary);
        ASSERT_TRUE(caller.connected());
        ASSERT_TRUE(door.accept_caller());

        std::string seen = caller.read_until("(Q)uit: ");
        ASSERT_FALSE(seen.empty());
        Entry sam = e2e::sample_entry(3);
        caller.send("a");
        seen = "";
        for (const Question& q : questions) {
            std::string part = caller.read_until("]\r");
            part += caller.read_until(" ");
            ASSERT_FALSE(part.empty()) << seen;
            seen += part;
            caller.send(sam.*q.field + enter);
        }
        seen += caller.read_until("(Y/N) ");
        caller.send("y");
        seen += caller.read_until("(Q)uit: ");
        EXPECT_EQ(as_written(seen), crlf(add_dialogue(sam)));
        EXPECT_EQ(host.read("list"), e2e::list_bytes({ann, sam}));
        EXPECT_TRUE(only_text_and_line_ends(host.read("list")));

        // Search by sysop: both match; Enter goes on at the first pause, and
        // the byte after its CR must not answer the second.
        caller.send("sf");
        seen = caller.read_until("]\r");
        seen += caller.read_until(" ");
        caller.send("number" + enter);
        seen += caller.read_until("to quit");
        caller.send(enter);
        seen += caller.read_until("to quit");
        caller.send("Q");
        seen += caller.read_until("(Q)uit: ");
        Entry ann_found = ann, sam_found = sam;
        ann_found.sysop = "sysop number 1";
        sam_found.sysop = "sysop number 3";
        EXPECT_EQ(as_written(seen),
                  crlf("s\n" + search_selection + search_prompt + "number\n" + e2e::layout(ann_found) + search_pause +
                       e2e::layout(sam_found) + search_pause + menu));

        caller.send("q");
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_TRUE(door.wait_until_ended()) << "telnetd or the program is still running";
    }
}

}  // namespace
