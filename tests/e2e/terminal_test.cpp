// The program on a terminal: raw keys, its own echo, and the terminal left
// as it was found on every way out.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <map>
#include <string>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

TEST(Terminal, KeysAreRawAndOnlyTheProgramEchoes) {
    e2e::Host host;
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}));
    e2e::PtySession session(host);
    EXPECT_EQ(session.read_until("(Q)uit: "), crlf(menu));
    // Enter arrives as CR (no mapping) and Ctrl-C is an ordinary key.
    session.send("\r");
    EXPECT_EQ(session.read_until("(Q)uit: "), "\r\r\n" + crlf(menu));
    session.send("\x03");
    EXPECT_EQ(session.read_until("(Q)uit: "), "\x03\r\n" + crlf(menu));
    // The pause key is not echoed by the terminal either.
    session.send("v");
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
    struct termios raw = session.mode();
    session.send("sc");
    session.read_until("]\r\n ");
    EXPECT_TRUE(e2e::same_mode(session.mode(), raw)) << "the mode changed for the Search line";
    EXPECT_EQ(session.mode().c_lflag & (ICANON | ECHO | ISIG), 0u);
    // The terminal's end-of-file and interrupt keys are bytes to drop here.
    session.send("ow\x04l\x03\r");
    Entry found = owl;
    found.name = "night owl 2";
    EXPECT_EQ(session.read_until("to quit"), crlf("owl\n" + e2e::layout(found) + e2e::search_pause));
    EXPECT_TRUE(e2e::same_mode(session.mode(), raw));
    session.send("qq");
    session.wait_exit();
    EXPECT_EQ(session.result().status, 0);
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

TEST(Terminal, IsRestoredWhenTheProgramIsEndedBySignal) {
    for (int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
        e2e::Host host;
        e2e::PtySession session(host);
        session.read_until("(Q)uit: ");
        EXPECT_FALSE(e2e::same_mode(session.mode(), session.mode_before()));
        session.kill_with(signal_number);
        session.wait_exit();
        EXPECT_EQ(session.result().signal, signal_number);
        EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before())) << signal_number;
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
    EXPECT_FALSE(session.result().timed_out);
    EXPECT_EQ(host.read("list"), e2e::list_bytes({e2e::sample_entry(1)}));
}

TEST(Terminal, TheUsageErrorLeavesTheTerminalAlone) {
    e2e::Host host;
    e2e::Options options;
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
