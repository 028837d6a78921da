// The door wrapper's configuration as both the wrapper and doctor read it,
// the names and numbers the host may give the door, and the accounts both
// take.
#include "config/door_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "list/list_format.h"

namespace {

using door_config::Problem;
using door_config::Settings;

TEST(DoorConfig, EveryProblemOfAFileInTheOrderTheWrapperMeetsThem) {
    struct Case {
        const char* what;
        std::string bytes;
        // An empty list means the bytes must parse without any problem.
        std::vector<std::string> problems;  ///< as problem_text gives them for "f"
    };
    // Some rows hold more than one rule. "all keys" ends without a newline, so its last line must
    // still count, and UTF8 passes without the hyphen. A value of only blanks and a carriage
    // return is reported like a missing line. make_home=yes is a valid value but is refused
    // without a users line.
    const Case cases[] = {
        {"the least", "list = l\nwaffle = w\n", {}},
        {"all keys",
         "list=l\nwaffle=w\nusers=u\nmake_home=yes\nprogram=p\nbridge=none\ncharset=UTF8\nidle=0\n"
         "allow_root=yes",
         {}},
        {"empty", "", {"f: no \"list = \" line (the list file)", "f: no \"waffle = \" line (the static file)"}},
        {"lines first, then values",
         "list = l\nwaffle\nmake_home = true\nuser = u\nlist = m\n",
         {"f line 2: not a \"key = value\" line", "f line 4: unknown key \"user\"", "f line 5: \"list\" is given twice",
          "f: no \"waffle = \" line (the static file)", "f: make_home must be yes or no, not \"true\""}},
        {"a value that is only blanks", "list = \t\r\nwaffle = w\n", {"f: no \"list = \" line (the list file)"}},
        {"every value wrong",
         "list=l\nwaffle=w\nmake_home=yes\nbridge=tcp\ncharset=latin1\nidle=60s\nallow_root=1\n",
         {"f: make_home = yes needs a \"users = \" line", "f: bridge must be pty or none, not \"tcp\"",
          "f: charset must be cp437 or utf-8, not \"latin1\"",
          "f: idle must be a number of seconds up to 999999999 (0: no limit), not \"60s\"",
          "f: allow_root must be yes or no, not \"1\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so a value parsed from one row cannot reach the next.
        Settings settings;
        std::vector<std::string> got;
        for (const Problem& problem : door_config::parse(c.bytes, settings))
            got.push_back(door_config::problem_text("f", problem));
        // Comparing whole vectors makes an extra, missing or reordered problem fail, not just a
        // wrong text.
        EXPECT_EQ(got, c.problems);
    }
    Settings settings;
    // The value starts after the first equals sign and loses the blanks and the carriage return
    // around it. Later equals signs and the # belong to it, so " list = a = b # c \r" gives "a = b
    // # c"; there are no comments at the end of a line.
    EXPECT_TRUE(
        door_config::parse(" list = a = b # c \r\nwaffle=w\nbridge = none\nallow_root = yes\n", settings).empty());
    EXPECT_EQ(settings.list, "a = b # c");
    EXPECT_FALSE(settings.bridge_pty);
    EXPECT_TRUE(settings.allow_root);
    // The text has no make_home line, so this is what a file that leaves the key out gets.
    EXPECT_FALSE(settings.make_home);
}

// Each text goes to both readers, so a row also shows that a charset name is no number of seconds
// and that a number is no charset.
TEST(DoorConfig, TheNamesAndNumbersTheHostMayGive) {
    struct Case {
        const char* what;
        std::string text;
        // utf8 counts only when charset_known is true, just as seconds counts only when idle_known
        // is.
        bool charset_known, utf8;
        bool idle_known;
        unsigned seconds;
    };
    // Charset names match in either case, but a blank before one is not trimmed here. Seconds are
    // read as decimal, so "0600" is 600 and not octal 384, and 999999999 is the last number taken:
    // 1000000000 is refused.
    const Case cases[] = {
        {"cp437", "cp437", true, false, false, 0},
        {"in capitals", "CP437", true, false, false, 0},
        {"utf-8", "utf-8", true, true, false, 0},
        {"utf8", "UtF8", true, true, false, 0},
        {"a blank before", " utf-8", false, false, false, 0},
        {"zero", "0", false, false, true, 0},
        {"leading zero", "0600", false, false, true, 600},
        {"the most", "999999999", false, false, true, 999999999},
        {"ten digits", "1000000000", false, false, false, 0},
        {"a sign", "-1", false, false, false, 0},
        {"empty", "", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        door_config::Charset charset = door_config::Charset::cp437;
        EXPECT_EQ(door_config::charset_named(c.text, charset), c.charset_known);
        if (c.charset_known) {
            EXPECT_EQ(charset == door_config::Charset::utf8, c.utf8);
        }
        // No row expects 12345, so a reader that reports success without storing its number fails
        // below, even for the row that wants 0.
        unsigned seconds = 12345;
        EXPECT_EQ(door_config::idle_seconds_named(c.text, seconds), c.idle_known);
        if (c.idle_known) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

// The stat record is filled in by hand, so files of other owners can be tried without making them
// or running as root. The last argument, 1000, is the id of the user running the door.
TEST(DoorConfig, AFileIsTrustedOnlyFromRootOrTheRunnerAndWritableByItsOwnerAlone) {
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::vector<std::string> refusals;
    };
    // Either write bit beyond the owner's brings this refusal: 0664 has the group's, 0606 has
    // everyone else's.
    const std::string writable = "refused the configuration file f: others than its owner may write it (chmod go-w f)";
    const std::string stranger =
        "refused the configuration file f: it belongs to user 7, not to root or to the user running the door "
        "(chown root f)";
    const Case cases[] = {
        {"root's", 0, 0644, {}},
        {"the runner's", 1000, 0600, {}},
        {"read-only", 1000, 0444, {}},
        {"its group writes", 0, 0664, {writable}},
        {"anyone writes", 1000, 0606, {writable}},
        {"another user's", 7, 0644, {stranger}},
        {"both", 7, 0666, {writable, stranger}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat info {};
        info.st_uid = c.owner;
        // The type bits go in with the permissions, as stat gives them for a regular file.
        info.st_mode = S_IFREG | c.mode;
        std::vector<std::string> got;
        for (const door_config::Refusal& refusal : door_config::file_refusals("f", info, 1000))
            got.push_back(door_config::refusal_text("f", refusal));
        // When both rules are broken the writable refusal comes before the one about the owner.
        EXPECT_EQ(got, c.refusals);
    }
}

// The account's rules, which the wrapper and the door both keep.
TEST(DoorConfig, AnAccountTheListCannotKeepIsRefused) {
    // One byte below field_limit::owner, which makes 1023: the longest account taken. One more
    // letter gives the 1024 bytes refused below.
    const std::string longest(field_limit::owner - 1, 'a');
    for (const std::string& account :
         {std::string("sam"), std::string("Samwise Gamgee"), std::string("Caf\x82"), longest, std::string("")})
        EXPECT_EQ(door_config::account_refusal(account), "") << account;
    // Each of these owner lines would read back as another account, or not at all.
    const std::string control = "refused an account that holds a control character";
    // The NUL row passes its length of 4, since a string made from the bare literal would end at
    // "sa" and hold no control character.
    struct Case {
        std::string account, why;
    } cases[] = {
        {longest + "a", "refused an account of 1024 bytes: the list keeps 1023 at most"},
        {std::string(5000, 'x'), "refused an account of 5000 bytes: the list keeps 1023 at most"},
        {"sa\nm", control},
        {"sa\rm", control},
        {"sa\x1am", control},
        {std::string("sa\0m", 4), control},
        {"\tsam", control},
        {"sam\x7f", control},
        {"feed:board-a", "refused an account that holds a colon"},
        {":", "refused an account that holds a colon"},
    };
    for (const Case& c : cases) EXPECT_EQ(door_config::account_refusal(c.account), c.why) << c.account;
}

// The one that names a home directory, where Print writes and the wrapper
// makes one: nothing that leads out of the users directory.
TEST(DoorConfig, OnlyAPlainAccountNamesAHomeDirectory) {
    // Dots are refused only when they are the whole name, "." or "..". Within a longer name, or as
    // three, they are ordinary characters.
    for (const char* account : {"sam", "Samwise Gamgee", "-sam", ".sam", "sam..", "...", "Caf\x82"})
        EXPECT_TRUE(door_config::names_home(account)) << account;
    // A slash is refused wherever it stands, even at the end as in "sam/", because the name must
    // stay a single path component.
    for (const char* account : {"", ".", "..", "../ann", "a/b", "/etc", "sam/", "/"})
        EXPECT_FALSE(door_config::names_home(account)) << account;
}

}  // namespace
