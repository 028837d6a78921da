// The command line and the main menu, through the real binary.
#include <gtest/gtest.h>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::menu;

namespace {

// Starts the program on a fresh host directory for each test, feeds it a string of keys and
// compares its output, exit status and files with what is expected. Expected screens are built
// from the menu text, the echoed key and a line end, then passed through crlf as one piece. The
// status tells the endings apart: 0 after q, 1 when input ends or output fails, 255 for the usage.
TEST(CommandLine, TooFewArgumentsGiveTheUsageAndStatus255) {
    e2e::Host host;
    const std::string usage = "kelvora: usage: kelvora [drive:][\\path\\]<filname> <user>\r\n";
    // Neither no argument nor a list without a user is enough; both stop before the menu, so the q
    // is not echoed.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"list"}}) {
        auto result = e2e::run(host, "q", args);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.status, 255);
    }
    // The early exit must leave nothing behind in the host directory, not even a lock file.
    EXPECT_TRUE(host.files().empty());
}

TEST(CommandLine, ExtraArgumentsAreIgnoredAndLongOnesKeptWhole) {
    e2e::Host host;
    // A path well past the classic 127 characters.
    std::string long_name = std::string(200, 'd') + "/" + std::string(200, 'l');
    // The directory and the file name have 200 characters each, so the path has 401 while both
    // parts stay below the usual limit of 255 for one name.
    host.mkdir(std::string(200, 'd'));
    host.write(long_name, e2e::list_bytes({e2e::sample_entry(1)}));
    auto result = e2e::run(host, "vxq", std::vector<std::string>{long_name, std::string(200, 'u'), "extra"});
    EXPECT_EQ(result.status, 0);
    // The entry can only be shown if the whole path was opened; a path cut short would name no
    // list.
    EXPECT_NE(result.out.find("The Keep 1"), std::string::npos) << result;
}

TEST(Menu, QuitEndsWithStatus0AndEchoesTheKeyAsTyped) {
    e2e::Host host;
    for (std::string key : {"q", "Q"}) {
        auto result = e2e::run(host, key);
        // The echo keeps the case of the key, though both cases quit.
        EXPECT_EQ(result.out, crlf(menu + key + "\n"));
        EXPECT_EQ(result.status, 0);
    }
}

TEST(Menu, UnknownKeysAreEchoedAndBringTheMenuBack) {
    e2e::Host host;
    // Enter echoes its CR; a zero byte and its scan code (a DOS extended key)
    // act as two keys (escape sequences are in keys_test.cpp).
    std::string keys = std::string("\rz\x00", 3) + "H" + "q";
    auto result = e2e::run(host, keys);
    // Five keys give five menus: one before each key, and none after the q.
    std::string expected = menu + "\r\n" + menu + "z\n" + menu + std::string("\0\n", 2) + menu + "H\n" + menu + "q\n";
    EXPECT_EQ(result.out, crlf(expected));
    EXPECT_EQ(result.status, 0);
}

TEST(Menu, EndOfInputEndsTheProgramAtOnce) {
    e2e::Host host;
    auto result = e2e::run(host, "");
    // A program that kept asking after the end of input would run into the time limit here.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, crlf(menu));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(host.files().empty());
}

TEST(Menu, AMissingListIsNoErrorAtStartUp) {
    e2e::Host host;
    auto result = e2e::run(host, "vq");
    EXPECT_EQ(result.out, crlf(menu + "v\n" + e2e::no_entries + menu + "q\n"));
}

TEST(Menu, AFailedWriteToTheLineEndsTheProgram) {
    e2e::Host host;
    const std::string program = KELVORA_BIN;
    // A full device, and a pipe whose reader has gone (EPIPE, SIGPIPE ignored).
    const std::vector<std::string> scripts = {
        "exec '" + program + "' list sam >/dev/full; ",
        "{ { '" + program + "' list sam; echo \"rc=$?\" >&3; } | (exec 0<&-); } 3>&1",
    };
    for (const auto& script : scripts) {
        e2e::Options options;
        options.program = "/bin/sh";
        options.args = {"-c", script};
        // An unknown key brings the menu back, so this many of them give the program plenty to
        // write before its input runs out.
        auto result = e2e::run(host, std::string(200000, 'x'), options);
        EXPECT_FALSE(result.timed_out) << script;
        // The first script sends everything to the full device and leaves no output, so its status
        // counts; the second reports in its output.
        if (result.out.empty())
            EXPECT_EQ(result.status, 1) << script;
        else
            EXPECT_EQ(result.out, "rc=1\n") << script;
    }
}

}  // namespace
