// The door wrapper kelvora-door, run with a scratch configuration and a
// stand-in for the program that reports how it was started: the arguments
// and environment it execs with, the one directory it may make, what it
// refuses, and its messages and exit statuses; then on a connection back to
// a host, with the real program behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.h"
#include "support/host.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

// Resolves links in path, since the wrapper's messages name a directory by the path it really has,
// and the temporary directory may itself be reached through a link. When realpath fails, for
// instance because nothing is there, the path comes back as given.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    // Both results become a std::string before the function returns, so the local buffer does not
    // outlive its use.
    return ::realpath(path.c_str(), buffer) ? buffer : path;
}

// Prints how it was started, then exits with a status of its own.
const std::string reporter =
    "#!/bin/sh\n"
    "printf '[%s]' \"$0\" \"$@\"\n"
    "printf '\\nWAFFLE=%s\\nKELVORA_DOOR_ACCOUNT=%s\\nKELVORA_CONF=%s\\nMARK=%s\\n' \"${WAFFLE-unset}\" "
    "\"${KELVORA_DOOR_ACCOUNT-unset}\" \"${KELVORA_CONF-unset}\" \"${MARK-unset}\"\n"
    "printf 'KELVORA_CHARSET=%s\\nKELVORA_IDLE_SECONDS=%s\\n' \"${KELVORA_CHARSET-unset}\" "
    "\"${KELVORA_IDLE_SECONDS-unset}\"\n"
    "exit 7\n";

// One finished run of the wrapper, as the tests compare it. The two streams share one string
// because the shell that run() starts joins them.
struct Ran {
    std::string out;  ///< standard output and standard error
    int status;
};

// GoogleTest builds a new fixture for each test, so each starts with its own scratch host and no
// configuration file. A test first calls configure() or write_conf(), then run(), and compares the
// output with program_ran() or with a message.
class DoorWrapper : public testing::Test {
protected:
    DoorWrapper() {
        host.mkdir("users");
        host.mkdir("bin");
        host.write("kelvora", reporter);
        ::chmod(host.path("kelvora").c_str(), 0755);
    }

    /// The configuration file, writable by its owner alone whatever the umask.
    void write_conf(const std::string& text, mode_t mode = 0644) const {
        // The file is written first and given its mode afterwards, because a mode asked for at
        // creation is cut down by the umask while chmod sets it exactly. Tests of refused modes
        // depend on that.
        host.write("kelvora.conf", text);
        ::chmod(host.path("kelvora.conf").c_str(), mode);
    }

    /// The settings every run needs, then more lines.
    void configure(const std::string& more = "") const {
        write_conf("list = " + host.path("my list") + "\nwaffle = " + host.path("static") +
                   "\nusers = " + host.path("users") + "\nprogram = " + host.path("kelvora") + "\n" + more);
    }

    // Starts the wrapper through a shell that joins standard error to standard output and then
    // execs it, so the status is the wrapper's own. The door's path becomes $0 and the arguments
    // become "$@", which keeps each one whole: run({"Samwise Gamgee"}) passes a single argument
    // with its blank.
    Ran run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
        e2e::Options options;
        options.program = "/bin/sh";
        options.args = {"-c", "exec \"$0\" \"$@\" 2>&1", door.path()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        // emplace leaves an entry that is already there alone, so whatever a test passes in env
        // wins over these defaults. That is how a test points KELVORA_CONF at another file.
        env.emplace("KELVORA_CONF", host.path("kelvora.conf"));
        env.emplace("MARK", "kept");
        // An empty value takes the variable out of the child's environment, so a setting in the
        // tester's own shell cannot change the expected "unset".
        env.emplace("KELVORA_CHARSET", "");
        env.emplace("KELVORA_IDLE_SECONDS", "");
        env.emplace("PATH", host.path("bin") + ":/usr/bin:/bin");
        options.env = env;
        e2e::Result result = e2e::run(host, "", options);
        return {result.out, result.status};
    }

    /// What the stand-in reports when the wrapper runs the program.
    std::string program_ran(const std::string& list, const std::string& account, const std::string& charset = "unset",
                            const std::string& idle = "unset") const {
        // Builds the text the reporter script prints, in the same order. KELVORA_DOOR_ACCOUNT is
        // expected to be unset even in tests that set it, so the wrapper must drop it, while
        // MARK=kept shows that unrelated variables pass through.
        return "[" + host.path("kelvora") + "][" + list + "][" + account + "]\nWAFFLE=" + host.path("static") +
               "\nKELVORA_DOOR_ACCOUNT=unset\nKELVORA_CONF=" + host.path("kelvora.conf") +
               "\nMARK=kept\nKELVORA_CHARSET=" + charset + "\nKELVORA_IDLE_SECONDS=" + idle + "\n";
    }

    // lstat looks at the name itself, so a link that leads to a directory does not count as one.
    bool is_directory(const std::string& relative) const {
        struct stat info;
        return ::lstat(host.path(relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // Where other users may run it too: the checkout may be private.
    e2e::ProgramCopy door{KELVORA_DOOR_BIN};
    e2e::Host host;
};

// The account holds a blank and must arrive as one argument. Comparing files() before and after
// shows any regular file made, changed or removed; a directory would not show there, hence the
// separate look for the home.
TEST_F(DoorWrapper, ExecsTheProgramWithTheListAndTheWholeAccount) {
    configure();
    auto before = host.files();
    Ran ran = run({"Samwise Gamgee"});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "Samwise Gamgee"));
    EXPECT_EQ(ran.status, 7);
    EXPECT_EQ(host.files(), before);
    EXPECT_FALSE(host.exists("users/Samwise Gamgee"));  // not asked to make it
}

// Pins the file's syntax: the key ends at the first "=", blanks around key and value go, and the
// rest is taken literally. So "list = /bbs/a=b #c" gives "/bbs/a=b #c", and a "#" starts a comment
// only as the first character of a line that is not blank.
TEST_F(DoorWrapper, ReadsKeyValueLinesAsTheyStand) {
    struct Case {
        const char* name;
        std::string config;
        std::string list;
    };
    // Each case needs these two settings beside its list line. None needs a users line, since
    // make_home is not asked for.
    const std::string program = "program = " + host.path("kelvora") + "\n";
    const std::string waffle = "waffle = " + host.path("static") + "\n";
    const Case cases[] = {
        {"comments and empty lines", "# the door\n\n   # indented\n" + waffle + "list = /bbs/list\n" + program,
         "/bbs/list"},
        {"blanks around key and value", " \t list\t=   /bbs/a list  \t\n" + waffle + program, "/bbs/a list"},
        {"CR LF line ends", "list = /bbs/list\r\n" + waffle + program, "/bbs/list"},
        {"no blanks, no last line end", waffle + program + "list=/bbs/list", "/bbs/list"},
        {"= and # inside the value", "list = /bbs/a=b #c\n" + waffle + program, "/bbs/a=b #c"},
        {"quotes and $ taken as bytes", "list = \"/bbs/$HOME\" `id`\n" + waffle + program, "\"/bbs/$HOME\" `id`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // configure() would not do here: it writes a list line of its own, and the case's line
        // would then be refused as a second one.
        write_conf(c.config);
        Ran ran = run({"sam"});
        EXPECT_EQ(ran.out, program_ran(c.list, "sam"));
        EXPECT_EQ(ran.status, 7);
    }
}

// Runs the same account under three conditions: not asked, asked with no home yet, and asked with
// a home already in use.
TEST_F(DoorWrapper, MakesTheHomeDirectoryOnlyWhenAsked) {
    configure("make_home = no\n");
    EXPECT_EQ(run({"Sam"}).status, 7);
    EXPECT_FALSE(host.exists("users/Sam"));

    configure("make_home = yes\n");
    // Taken after configure(), which changes kelvora.conf itself; taken earlier, the comparison
    // below would fail on that change.
    auto before = host.files();
    Ran ran = run({"Sam"});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "Sam"));
    EXPECT_TRUE(is_directory("users/Sam"));
    EXPECT_EQ(host.files(), before);  // a directory and nothing else

    // The file inside would be lost if the wrapper cleared or remade an existing home, so its
    // bytes are read back after the second run.
    host.write("users/Sam/kept.txt", "mine");  // one that is there is left alone
    EXPECT_EQ(run({"Sam"}).out, program_ran(host.path("my list"), "Sam"));
    EXPECT_EQ(host.read("users/Sam/kept.txt"), "mine");
}

// Covers the two ways a home can fail: its own name is taken by something that is no directory,
// and its parent is missing. Both end with status 4, and the program is not started.
TEST_F(DoorWrapper, ReportsAHomeDirectoryItCannotMake) {
    configure("make_home = yes\n");
    // The link leads nowhere, so a check that follows it finds nothing, yet mkdir still fails
    // because the name is taken.
    ASSERT_EQ(::symlink("nowhere", host.path("users/Sam").c_str()), 0);
    Ran ran = run({"Sam"});
    // mkdir's own reason follows.
    EXPECT_EQ(ran.out.rfind("kelvora-door: could not create the home directory: mkdir: ", 0), 0u) << ran.out;
    // Only the start of the message and the path in it are checked, as the wording of the reason
    // belongs to the system's mkdir.
    EXPECT_NE(ran.out.find(host.path("users/Sam")), std::string::npos) << ran.out;
    EXPECT_EQ(ran.status, 4);

    ::unlink(host.path("users/Sam").c_str());
    // rmdir takes only an empty directory, which is why the link has to be gone first. With users
    // missing, the wrapper must say so rather than create the whole path.
    ASSERT_EQ(::rmdir(host.path("users").c_str()), 0);
    ran = run({"Sam"});
    EXPECT_EQ(ran.out, "kelvora-door: the users directory " + host.path("users") + " does not exist\n");
    EXPECT_EQ(ran.status, 4);
    EXPECT_FALSE(host.exists("users"));  // no parents made
}

// And every account that the door itself would refuse, before a home is made.
TEST_F(DoorWrapper, RefusesAnAccountThatWouldChangeAPathOrThatTheDoorRefuses) {
    // make_home is on so that an account accepted by mistake, or checked too late, would leave a
    // directory behind.
    configure("make_home = yes\n");
    auto before = host.files();
    // Begins with the quote that closes the account: for "a/b" the whole line reads: refused the
    // account "a/b": it may not be empty, and so on.
    const std::string rule = "\": it may not be empty, \".\" or \"..\", hold \"/\" or start with \"-\"\n";
    for (const char* account : {"", ".", "..", "../ann", "a/b", "/etc", "sam/", "-rf", "--bridged", "-", "--"}) {
        SCOPED_TRACE(account);
        Ran ran = run({account});
        EXPECT_EQ(ran.out, "kelvora-door: refused the account \"" + std::string(account) + rule);
        EXPECT_EQ(ran.status, 2);
    }
    // These messages leave the account's bytes out, so an escape sequence such as the one that
    // clears a screen is not echoed. The last case is one byte past the limit: 1024 against 1023.
    struct Case {
        std::string account, why;
    } cases[] = {
        {"sam\nann", "refused an account that holds a control character"},
        {"sam\r", "refused an account that holds a control character"},
        {"\x1b[2J", "refused an account that holds a control character"},
        {"tab\there", "refused an account that holds a control character"},
        {"del\x7f", "refused an account that holds a control character"},
        {"feed:board-a", "refused an account that holds a colon"},
        {std::string(1024, 'a'), "refused an account of 1024 bytes: the list keeps 1023 at most"},
    };
    for (const Case& c : cases) {
        Ran ran = run({c.account});
        EXPECT_EQ(ran.out, "kelvora-door: " + c.why + "\n") << c.account;
        EXPECT_EQ(ran.status, 2) << c.account;
    }
    EXPECT_EQ(host.files(), before);
    // files() lists regular files alone, so a home made for a refused account needs its own check.
    // "-rf" would be a valid directory name, which makes it a useful one to look for.
    EXPECT_FALSE(host.exists("users/-rf"));
}

// Each list of arguments misses one of the accepted forms: none at all, two accounts, --connect
// without its target or account, and --login or --help with something after it. The text goes out
// before any program starts, so the output is the usage line alone.
TEST_F(DoorWrapper, UsageErrors) {
    configure();
    const std::string usage =
        "kelvora-door: usage: kelvora-door [--connect HOST:PORT] ACCOUNT, or kelvora-door --login\n";
    // With two arguments "--bridged" is a usage error; alone, it is taken as an account and
    // refused for its leading "-", which another test covers.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                               {"sam", "ann"},
                                                                               {"--connect", "127.0.0.1:4000"},
                                                                               {"--connect"},
                                                                               {"--bridged", "sam"},
                                                                               {"--login", "sam"},
                                                                               {"--help", "sam"}}) {
        Ran ran = run(args);
        EXPECT_EQ(ran.out, usage) << args.size();
        EXPECT_EQ(ran.status, 2);
    }
}

// Covers errors in the text of the file, then a file that is missing or unreadable, then a program
// that cannot be run. The first two kinds end with 3, the last with 127, the status shells use for
// a command that is not found.
TEST_F(DoorWrapper, ConfigurationErrors) {
    struct Case {
        std::string config;
        std::string message;
    };
    const std::string conf = host.path("kelvora.conf");
    const std::string list = "list = /bbs/list\n";
    const std::string waffle = "waffle = /bbs/static\n";
    const Case cases[] = {
        {waffle, conf + ": no \"list = \" line (the list file)"},
        {list + "waffle =  \n", conf + ": no \"waffle = \" line (the static file)"},
        {list + waffle + "\n/bbs/users\n", conf + " line 4: not a \"key = value\" line"},
        {list + waffle + "user = /bbs/users\n", conf + " line 3: unknown key \"user\""},
        {list + waffle + "LIST = /bbs/other\n", conf + " line 3: unknown key \"LIST\""},
        {list + waffle + "list = /bbs/other\n", conf + " line 3: \"list\" is given twice"},
        {list + waffle + "make_home = true\n", conf + ": make_home must be yes or no, not \"true\""},
        {list + waffle + "make_home = yes\n", conf + ": make_home = yes needs a \"users = \" line"},
        {list + waffle + "bridge = tcp\n", conf + ": bridge must be pty or none, not \"tcp\""},
        {list + waffle + "charset = latin1\n", conf + ": charset must be cp437 or utf-8, not \"latin1\""},
        {list + waffle + "charset = utf-16\n", conf + ": charset must be cp437 or utf-8, not \"utf-16\""},
        {list + waffle + "idle = 10m\n",
         conf + ": idle must be a number of seconds up to 999999999 (0: no limit), not \"10m\""},
        {list + waffle + "idle = -1\n",
         conf + ": idle must be a number of seconds up to 999999999 (0: no limit), not \"-1\""},
        {list + waffle + "idle = 1000000000\n",
         conf + ": idle must be a number of seconds up to 999999999 (0: no limit), not \"1000000000\""},
        {list + waffle + "idle = 600\nidle = 60\n", conf + " line 4: \"idle\" is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        write_conf(c.config);
        Ran ran = run({"sam"});
        EXPECT_EQ(ran.out, "kelvora-door: " + c.message + "\n");
        EXPECT_EQ(ran.status, 3);
    }

    // This entry takes the place of the default KELVORA_CONF, and the message must name the path
    // that was tried.
    Ran ran = run({"sam"}, {{"KELVORA_CONF", host.path("missing.conf")}});
    EXPECT_EQ(ran.out, "kelvora-door: no configuration file " + host.path("missing.conf") +
                           " (set KELVORA_CONF to use another)\n");
    EXPECT_EQ(ran.status, 3);
    // A directory exists at that path but cannot be read as a file, so the message differs from
    // the one for a missing file.
    ran = run({"sam"}, {{"KELVORA_CONF", host.path("users")}});
    EXPECT_EQ(ran.out, "kelvora-door: cannot read the configuration file " + host.path("users") + "\n");
    EXPECT_EQ(ran.status, 3);

    // This test makes no static file, so the program setting names something that does not exist.
    // The message names both the path and the configuration it came from.
    write_conf(list + waffle + "program = " + host.path("static") + "\n");
    ran = run({"sam"});
    EXPECT_EQ(ran.out,
              "kelvora-door: " + host.path("static") + " (program = in " + conf + ") is not an executable file\n");
    EXPECT_EQ(ran.status, 127);
}

// The configuration's charset and idle reach the program as KELVORA_CHARSET and
// KELVORA_IDLE_SECONDS. A key that is given wins over the caller's environment; without it, the
// environment's value passes through unchanged.
TEST_F(DoorWrapper, GivesTheProgramTheCharsetAndIdleLimitOfItsConfiguration) {
    struct Case {
        const char* what;
        std::string more;
        std::map<std::string, std::string> env;
        std::string charset, idle;
    };
    // "UTF-8" shows that the name is accepted in capitals and handed on as written. "0" shows that
    // no limit is passed as a value, not as an unset variable.
    const Case cases[] = {
        {"neither key", "", {}, "unset", "unset"},
        {"the example's values", "charset = utf-8\nidle = 600\n", {}, "utf-8", "600"},
        {"a name in capitals, no limit", "charset = UTF-8\nidle = 0\n", {}, "UTF-8", "0"},
        {"cp437 over the environment's",
         "charset = cp437\nidle = 60\n",
         {{"KELVORA_CHARSET", "utf-8"}, {"KELVORA_IDLE_SECONDS", "5"}},
         "cp437",
         "60"},
        {"without the keys the environment's stand",
         "",
         {{"KELVORA_CHARSET", "utf-8"}, {"KELVORA_IDLE_SECONDS", "5"}},
         "utf-8",
         "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.more);
        Ran ran = run({"sam"}, c.env);
        EXPECT_EQ(ran.out, program_ran(host.path("my list"), "sam", c.charset, c.idle));
        EXPECT_EQ(ran.status, 7);
    }
}

// Whoever may change the file chooses the program that runs as the door's user.
TEST_F(DoorWrapper, RefusesAConfigurationOthersMayChange) {
    const std::string conf = host.path("kelvora.conf");
    const std::string writable = "kelvora-door: refused the configuration file " + conf +
                                 ": others than its owner may write it (chmod go-w " + conf + ")\n";
    // Each of these modes has a write bit for the group or for others, that is, mode & 022 is not
    // zero: 0620 leaves 020 and 0602 leaves 002. The modes in the next loop all leave 0, whatever
    // else they allow.
    for (mode_t mode : {0664, 0646, 0666, 0620, 0602, 0775}) {
        // The trace shows the mode in decimal, so a failure for 0664 is labelled 436.
        SCOPED_TRACE(mode);
        configure();
        ::chmod(conf.c_str(), mode);
        Ran ran = run({"sam"});
        EXPECT_EQ(ran.out, writable);
        EXPECT_EQ(ran.status, 3);
    }
    for (mode_t mode : {0644, 0600, 0640, 0444, 0400, 0744}) {
        SCOPED_TRACE(mode);
        configure();
        ::chmod(conf.c_str(), mode);
        EXPECT_EQ(run({"sam"}).out, program_ran(host.path("my list"), "sam"));
    }

    // Through a link, the file it leads to counts.
    configure();
    ASSERT_EQ(::rename(conf.c_str(), host.path("real.conf").c_str()), 0);
    // The link's target is relative and is resolved from the link's own directory, so it finds
    // real.conf beside it.
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    EXPECT_EQ(run({"sam"}).status, 7);
    ::chmod(host.path("real.conf").c_str(), 0666);
    // The mode that counts is that of real.conf, but the message names the path the wrapper was
    // given, which is the link.
    EXPECT_EQ(run({"sam"}).out, writable);
    // The link goes away so that the next configure() makes a plain file at this path; chmod and
    // chown follow links and would otherwise act on real.conf.
    ASSERT_EQ(::unlink(conf.c_str()), 0);

    // An owner who is neither root nor the user running it: only root can
    // make such a file here.
    if (::geteuid() != 0) return;
    configure();
    // A group of -1 leaves the group as it is, so the owner is the only thing wrong with the file.
    ASSERT_EQ(::chown(conf.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    Ran ran = run({"sam"});
    EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + conf +
                           ": it belongs to user 65534, not to root or to the user running the door (chown root " +
                           conf + ")\n");
    EXPECT_EQ(ran.status, 3);
}

// The default path is read in a root of the test's own: a private mount
// namespace with a fresh /etc, so that the machine's own configuration is
// never read nor acted on.
TEST_F(DoorWrapper, ReadsEtcKelvoraConfWithoutKelvoraConf) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    // The script runs inside the new namespace with the door as $0. Its mount hides the machine's
    // /etc, and mode=755 leaves only root able to write there, as the wrapper demands of a
    // directory on the path. With SOURCE empty nothing is copied. Status 99 marks a failed set-up,
    // which the wrapper's own statuses here, 3 and 7, cannot be mistaken for.
    const std::string in_own_root =
        "mount -t tmpfs -o mode=755 kelvora-test /etc || exit 99\n"
        "[ -z \"$SOURCE\" ] || cp \"$SOURCE\" /etc/kelvora.conf || exit 99\n"
        "exec \"$0\" sam 2>&1\n";
    // The empty KELVORA_CONF removes the variable, which is what sends the wrapper to its default
    // path.
    auto run_in_own_root = [&](const std::string& source) {
        e2e::Options options;
        options.program = "/usr/bin/unshare";
        options.args = {"--mount", "/bin/sh", "-c", in_own_root, door.path()};
        options.env = {{"KELVORA_CONF", ""}, {"SOURCE", source}, {"MARK", "kept"}};
        e2e::Result result = e2e::run(host, "", options);
        return Ran{result.out, result.status};
    };
    Ran ran = run_in_own_root("");
    // The first run doubles as a probe: if the namespace or the mount is not permitted, as in some
    // containers, the test is skipped rather than failed.
    if (ran.status == 99 || ran.out.find("unshare: ") == 0) GTEST_SKIP() << "no mount namespace here: " << ran.out;
    EXPECT_EQ(ran.out, "kelvora-door: no configuration file /etc/kelvora.conf (set KELVORA_CONF to use another)\n");
    EXPECT_EQ(ran.status, 3);

    configure();
    ran = run_in_own_root(host.path("kelvora.conf"));
    // Written out because program_ran() expects KELVORA_CONF to name the host's file, while here
    // the variable has to stay unset.
    EXPECT_EQ(ran.out, "[" + host.path("kelvora") + "][" + host.path("my list") +
                           "][sam]\nWAFFLE=" + host.path("static") +
                           "\nKELVORA_DOOR_ACCOUNT=unset\nKELVORA_CONF=unset\nMARK=kept\nKELVORA_CHARSET=unset\n"
                           "KELVORA_IDLE_SECONDS=unset\n");
    EXPECT_EQ(ran.status, 7);
}

// What the caller is told of a refused set-up reaches the sysop's log too:
// in a mount namespace of the test's own, /dev/log leads to a socket the
// test reads.
TEST_F(DoorWrapper, ARefusalGoesToTheSysopsLogToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    int logger = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = host.path("log");
    // The path and its final zero byte must both fit in sun_path, hence >= and not >; the strcpy
    // that follows relies on this check.
    if (socket_path.size() >= sizeof address.sun_path) GTEST_SKIP() << "the host's path is too long for a socket";
    std::strcpy(address.sun_path, socket_path.c_str());
    // Bound before the wrapper starts, because a datagram sent to a path with no socket is lost.
    // Once bound, the kernel queues what arrives until it is read below.
    ASSERT_EQ(::bind(logger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    configure();
    ::chmod(host.path("kelvora.conf").c_str(), 0666);
    e2e::Options options;
    options.program = "/usr/bin/unshare";
    // The "&&" and "||" make a failure of either the mount or the link end in 99. The socket
    // itself lies in the host's directory, outside /dev, so it stays reachable after the mount
    // hides the machine's own /dev.
    options.args = {"--mount", "/bin/sh", "-c",
                    "mount -t tmpfs -o mode=755 kelvora-test /dev && ln -s \"$LOG\" /dev/log || exit 99\n"
                    "exec \"$0\" sam 2>&1\n",
                    door.path()};
    options.env = {{"KELVORA_CONF", host.path("kelvora.conf")}, {"LOG", socket_path}};
    e2e::Result result = e2e::run(host, "", options);
    if (result.status == 99 || result.out.find("unshare: ") == 0) {
        ::close(logger);
        GTEST_SKIP() << "no mount namespace here: " << result.out;
    }
    // Kept without a line end: the caller's copy has one, the logged copy does not.
    const std::string refusal = "kelvora-door: refused the configuration file " + host.path("kelvora.conf") +
                                ": others than its owner may write it (chmod go-w " + host.path("kelvora.conf") + ")";
    EXPECT_EQ(result.out, refusal + "\n");
    EXPECT_EQ(result.status, 3);
    char buffer[4096];
    // The wrapper has ended by now, so whatever it sent is already queued. MSG_DONTWAIT makes a
    // missing line fail the test at once instead of blocking it.
    ssize_t n = ::recv(logger, buffer, sizeof buffer, MSG_DONTWAIT);
    ::close(logger);
    ASSERT_GT(n, 0) << "nothing came to the log";
    std::string line(buffer, static_cast<std::size_t>(n));
    // A syslog priority is the facility times 8 plus the severity: user is 1 and warning is 4, so
    // 1 * 8 + 4 = 12.
    EXPECT_EQ(line.substr(0, 4), "<12>") << line;
    EXPECT_NE(line.find(" kelvora["), std::string::npos) << line;
    // The first "]: " closes the process id; the three characters after its position are skipped,
    // and all that is left must equal the refusal.
    EXPECT_EQ(line.substr(line.find("]: ") + 3), refusal);
}

// Whoever may write a directory on the file's path may put a file of their
// own in its place between two looks, so the wrapper refuses that too.
TEST_F(DoorWrapper, RefusesAConfigurationInADirectoryOthersMayWrite) {
    host.mkdir("etc");
    // The refusal names the directory with its links resolved but the file as it was given, so etc
    // goes through real_path() and conf does not.
    const std::string etc = real_path(host.path("etc"));
    const std::string conf = host.path("etc/kelvora.conf");
    const std::string writable = "others than root and its owner may write the directory " + etc +
                                 " on its path, and so put another file in its place (chmod go-w " + etc + ")";
    struct Case {
        const char* what;
        mode_t mode;
        std::string refusal;  ///< empty: the program runs
    };
    // Write permission for the group or others is refused unless the sticky bit is set. In a
    // sticky directory only root, the directory's owner or a file's owner may rename or remove
    // that file, so others cannot swap it.
    const Case cases[] = {
        {"the owner's alone", 0755, ""},
        {"private", 0700, ""},
        {"its group may write it", 0775, writable},
        {"anyone may write it", 0777, writable},
        {"others alone may write it", 0757, writable},
        {"sticky, as /tmp is", 01777, ""},
        {"sticky for its group", 01775, ""},
    };
    configure();
    // The file keeps its sound mode and owner through the move, so in the loop only the
    // directory's mode decides the result.
    ASSERT_EQ(::rename(host.path("kelvora.conf").c_str(), conf.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(host.path("etc").c_str(), c.mode), 0);
        Ran ran = run({"sam"}, {{"KELVORA_CONF", conf}});
        if (c.refusal.empty()) {
            EXPECT_EQ(ran.status, 7) << ran.out;
        } else {
            EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + conf + ": " + c.refusal + "\n");
            EXPECT_EQ(ran.status, 3);
        }
    }

    // A link in such a directory to a sound file: the link may be turned.
    ASSERT_EQ(::chmod(host.path("etc").c_str(), 0755), 0);
    // Here the file and its directory are both sound, and only the directory that holds the link
    // is open. The refusal must name that one, so the wrapper has to look at the link's directory
    // and not just at where the link leads.
    host.mkdir("open");
    ASSERT_EQ(::chmod(host.path("open").c_str(), 0777), 0);
    const std::string open = real_path(host.path("open"));
    ASSERT_EQ(::symlink(conf.c_str(), host.path("open/kelvora.conf").c_str()), 0);
    Ran ran = run({"sam"}, {{"KELVORA_CONF", host.path("open/kelvora.conf")}});
    EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + host.path("open/kelvora.conf") +
                           ": others than root and its owner may write the directory " + open +
                           " on its path, and so put another file in its place (chmod go-w " + open + ")\n");
    EXPECT_EQ(ran.status, 3);
    // And through a linked directory, the one it leads to counts.
    ASSERT_EQ(::symlink(open.c_str(), host.path("to-open").c_str()), 0);
    // The configuration now lies in the open directory itself and is reached through to-open. The
    // message must name the real directory, not the link to it.
    ASSERT_EQ(::rename(conf.c_str(), host.path("open/real.conf").c_str()), 0);
    ran = run({"sam"}, {{"KELVORA_CONF", host.path("to-open/real.conf")}});
    EXPECT_EQ(ran.status, 3) << ran.out;
    EXPECT_NE(ran.out.find("the directory " + open + " on its path"), std::string::npos) << ran.out;

    // A directory of another user's: only root can make one here.
    if (::geteuid() != 0) return;
    ASSERT_EQ(::rename(host.path("open/real.conf").c_str(), conf.c_str()), 0);
    // etc has mode 0755 again and the file is still sound, so the owner of the directory is the
    // only reason left to refuse. An owner can replace entries whatever the permissions for others
    // say.
    ASSERT_EQ(::chown(host.path("etc").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    ran = run({"sam"}, {{"KELVORA_CONF", conf}});
    EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + conf + ": the directory " + etc +
                           " on its path belongs to user 65534, who may put another file in its place (chown root " +
                           etc + ")\n");
    EXPECT_EQ(ran.status, 3);
}

TEST_F(DoorWrapper, HelpAndVersionGoToStandardOutput) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        e2e::Options options;
        // Run directly and not through run(), which joins the two streams; here standard error has
        // to be seen empty on its own.
        options.program = door.path();
        options.args = {option};
        options.stderr_apart = true;
        e2e::Result result = e2e::run(host, "", options);
        // One check serves both options: the output has to start with "kelvora-door " or with
        // "Usage: kelvora-door ", and rfind with position 0 matches only at the start.
        EXPECT_EQ(result.out.rfind("kelvora-door ", 0) == 0 || result.out.rfind("Usage: kelvora-door ", 0) == 0, true)
            << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// getpwuid returns null for a user without an entry, which becomes "" here. Its result lies in
// storage that a later call may overwrite, so the name is copied out at once.
std::string user_name(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return user ? user->pw_name : "";
}

// For a login, the caller is the user who logged in, whatever the
// environment says; root only where the configuration allows it.
TEST_F(DoorWrapper, ALoginIsTheCallersOwnUser) {
    const std::string me = user_name(::getuid());
    ASSERT_FALSE(me.empty()) << "no name for user " << ::getuid();
    // Names another user throughout. If the wrapper took the caller from these variables, the
    // account in the output would be "ann".
    const std::map<std::string, std::string> env = {{"USER", "ann"}, {"LOGNAME", "ann"}, {"HOME", "/"}};
    const bool have_bash = ::access("/bin/bash", X_OK) == 0;
    // Starts a login in either of its two forms. For a login shell, argv[0] begins with "-", which
    // bash's "exec -a" can set; a plain sh need not have that option, so this form needs bash.
    auto login = [&](bool as_login_shell) {
        if (!as_login_shell) return run({"--login"}, env);
        e2e::Options options;
        options.program = "/bin/bash";
        options.args = {"-c", "exec -a -kelvora-door \"$0\" 2>&1", door.path()};
        options.env = env;
        options.env.emplace("KELVORA_CONF", host.path("kelvora.conf"));
        options.env.emplace("MARK", "kept");
        e2e::Result result = e2e::run(host, "", options);
        return Ran{result.out, result.status};
    };
    for (bool as_login_shell : {false, true}) {
        SCOPED_TRACE(as_login_shell ? "a login shell" : "--login");
        if (as_login_shell && !have_bash) continue;
        // Written anew in each round, because a round run as root ends with the invalid allow_root
        // line in place.
        configure("make_home = yes\n");
        ::rmdir(host.path("users/" + me).c_str());
        Ran ran = login(as_login_shell);
        // The file belongs to whoever runs the test. An ordinary run accepts that owner, but a
        // login does not, so without root this refusal is all that can be checked and the round
        // ends here.
        if (::getuid() != 0) {
            // The caller's own configuration would choose what runs for them.
            EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + host.path("kelvora.conf") +
                                   ": it belongs to user " + std::to_string(::getuid()) +
                                   ", not to root, and a login's configuration must be root's (chown root " +
                                   host.path("kelvora.conf") + ")\n");
            EXPECT_EQ(ran.status, 3);
            EXPECT_FALSE(is_directory("users/" + me));
            continue;
        }
        EXPECT_EQ(ran.out,
                  "kelvora-door: refused to run the door as root for the login root: the list and the homes "
                  "would become root's; log in as the caller's own user, or set \"allow_root = yes\" in " +
                      host.path("kelvora.conf") + "\n");
        EXPECT_EQ(ran.status, 2);
        EXPECT_FALSE(host.exists("users/root"));
        // The same login now goes through, and its account is "root", taken from the user id and
        // not from USER.
        configure("make_home = yes\nallow_root = yes\n");
        ran = login(as_login_shell);
        EXPECT_EQ(ran.out, program_ran(host.path("my list"), "root"));
        EXPECT_EQ(ran.status, 7);
        configure("allow_root = maybe\n");
        EXPECT_EQ(login(as_login_shell).out,
                  "kelvora-door: " + host.path("kelvora.conf") + ": allow_root must be yes or no, not \"maybe\"\n");
    }
    // A login shell takes no arguments: a command given to it runs nothing.
    if (have_bash) {
        configure();
        e2e::Options options;
        options.program = "/bin/bash";
        // "-c id" is how a shell is handed a command to run. The wrapper must answer with its
        // usage line and status 2, and no output of id may appear.
        options.args = {"-c", "exec -a -kelvora-door \"$0\" -c id 2>&1", door.path()};
        options.env = {{"KELVORA_CONF", host.path("kelvora.conf")}};
        e2e::Result result = e2e::run(host, "", options);
        EXPECT_EQ(result.out,
                  "kelvora-door: usage: kelvora-door [--connect HOST:PORT] ACCOUNT, or kelvora-door --login\n");
        EXPECT_EQ(result.status, 2);
    }

    // Another user, as root can start it: that user is the caller.
    if (::geteuid() != 0) return;
    const std::string nobody = user_name(65534);
    if (nobody.empty()) GTEST_SKIP() << "no user 65534 on this machine";
    // The child will run as another user, who must be able to execute the door's copy and enter
    // the host's directory. Each function gives the reason when that is impossible, or "" when it
    // is not.
    if (!door.why_others_cannot_run().empty()) GTEST_SKIP() << door.why_others_cannot_run();
    // A second host, open to all users, since the fixture's own is not asked to be. Its files are
    // made by root, which is the owner a login's configuration needs.
    e2e::Host shared(e2e::Reach::everyone);
    if (!shared.why_others_cannot_reach().empty()) GTEST_SKIP() << shared.why_others_cannot_reach();
    shared.write("kelvora", reporter);
    ::chmod(shared.path("kelvora").c_str(), 0755);
    shared.write("kelvora.conf", "list = " + shared.path("list") + "\nwaffle = " + shared.path("static") +
                                     "\nprogram = " + shared.path("kelvora") + "\n");
    ::chmod(shared.path("kelvora.conf").c_str(), 0644);
    e2e::Options options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" --login 2>&1", door.path()};
    // USER says root while the process runs as user 65534, so the output shows which of the two
    // the wrapper goes by.
    options.env = {{"KELVORA_CONF", shared.path("kelvora.conf")}, {"USER", "root"}, {"MARK", "kept"}};
    options.uid = 65534;
    options.gid = 65534;
    e2e::Result result = e2e::run(shared, "", options);
    EXPECT_EQ(result.out, "[" + shared.path("kelvora") + "][" + shared.path("list") + "][" + nobody +
                              "]\nWAFFLE=" + shared.path("static") +
                              "\nKELVORA_DOOR_ACCOUNT=unset\nKELVORA_CONF=" + shared.path("kelvora.conf") +
                              "\nMARK=kept\nKELVORA_CHARSET=unset\nKELVORA_IDLE_SECONDS=unset\n");
    EXPECT_EQ(result.status, 7);

    // A configuration of the caller's own, which KELVORA_CONF may bring along
    // with a login, chooses nothing.
    ::chown(shared.path("kelvora.conf").c_str(), 65534, 65534);
    // The options are unchanged; only the owner of the configuration differs from the run above,
    // so the refusal comes from that alone.
    result = e2e::run(shared, "", options);
    EXPECT_EQ(result.out, "kelvora-door: refused the configuration file " + shared.path("kelvora.conf") +
                              ": it belongs to user 65534, not to root, and a login's configuration must be root's "
                              "(chown root " +
                              shared.path("kelvora.conf") + ")\n");
    EXPECT_EQ(result.status, 3);
}

// A host that listens for its door on the loopback address.
class Listener {
public:
    // A test passes a receive buffer size when it needs the connection to fill up quickly; the
    // default is 0.
    explicit Listener(int receive_buffer = 0) : listener_(4, receive_buffer) {}
    ~Listener() {
        if (connection_ >= 0) ::close(connection_);
    }
    std::string target(const std::string& host = "127.0.0.1") const {
        return host + ":" + std::to_string(listener_.port());
    }

    /// Takes the door's connection; false when none came.
    bool accept() {
        // An object holds one connection, which the destructor closes. A test calls this once,
        // before it reads or sends.
        connection_ = listener_.accept(30000);
        return connection_ >= 0;
    }
    /// Everything the door sends until it closes the connection.
    std::string read_all() {
        // Stops at the end of the connection, at an error, or when nothing comes for 30 seconds,
        // and gives what it has so far. A door that hangs therefore shows up as a wrong text and
        // does not block the test.
        std::string bytes;
        char buffer[4096];
        for (;;) {
            pollfd ready{connection_, POLLIN, 0};
            if (::poll(&ready, 1, 30000) <= 0) break;
            ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    /// Reads until needle has come; false when it did not.
    bool read_until(const std::string& needle) {
        // The bytes collected here are dropped on return, including any that came after needle in
        // the same read, so a later read_all() would not give the whole output.
        std::string bytes;
        char buffer[4096];
        while (bytes.find(needle) == std::string::npos) {
            pollfd ready{connection_, POLLIN, 0};
            if (::poll(&ready, 1, 30000) <= 0) return false;
            ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // MSG_NOSIGNAL turns a send to a closed connection into an error; without it SIGPIPE would end
    // the whole test program.
    void send(const std::string& bytes) { (void)!::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    e2e::LoopbackListener listener_;
    int connection_ = -1;
};

// Checks that the program gets the connection for its output, with the default bridge, a pty and
// none. The expected text has bare "\n" in all three, so a pty in between must not turn line ends
// into CR LF.
TEST_F(DoorWrapper, ConnectRunsTheProgramOnTheConnection) {
    // The blank, comma and quotes would break the account apart if it passed through a shell or a
    // comma-separated option list on its way to the program.
    const std::string account = "Sam, \"the\" Gamgee";
    for (const char* bridge : {"", "bridge = pty\n", "bridge = none\n"}) {
        SCOPED_TRACE(bridge);
        configure(std::string("make_home = yes\n") + bridge);
        Listener host_side;
        // The program has ended when the wrapper has: its bytes wait in the connection.
        Ran ran = run({"--connect", host_side.target(), account}, {{"KELVORA_DOOR_ACCOUNT", "ann"}});
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.status, 7);
        ASSERT_TRUE(host_side.accept());
        EXPECT_EQ(host_side.read_all(), program_ran(host.path("my list"), account));
        EXPECT_TRUE(is_directory("users/" + account));
    }
}

TEST_F(DoorWrapper, ConnectSaysWhenTheHostIsNotThere) {
    configure("make_home = yes\n");
    int port;
    {
        // A port that was just in use and is closed again at the end of this block, so the system
        // refuses the connection at once and no time-out is needed. The number is what follows the
        // last ":" of the target.
        Listener gone;
        port = std::stoi(gone.target().substr(gone.target().rfind(':') + 1));
    }
    Ran ran = run({"--connect", "127.0.0.1:" + std::to_string(port), "Sam"});
    EXPECT_EQ(ran.out, "kelvora-door: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
    EXPECT_EQ(ran.status, 5);
}

TEST_F(DoorWrapper, TheAccountNeverComesFromTheEnvironment) {
    configure();
    // A lone "--bridged" is treated like any other account, and the variable beside it does not
    // supply one.
    Ran ran = run({"--bridged"}, {{"KELVORA_DOOR_ACCOUNT", "Sam"}});
    EXPECT_EQ(ran.out,
              "kelvora-door: refused the account \"--bridged\": it may not be empty, \".\" or \"..\", hold \"/\" or "
              "start with \"-\"\n");
    EXPECT_EQ(ran.status, 2);
    ran = run({"ann"}, {{"KELVORA_DOOR_ACCOUNT", "Sam"}, {"USER", "Sam"}});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "ann"));
}

TEST_F(DoorWrapper, ConnectRefusesATargetOtherThanHostAndPort) {
    configure();
    Listener host_side;
    // A target needs a plain host name and a port from 1 to 65535: 0 and 65536 lie just outside,
    // and "4x" is not a number. The others lack a part, start like an option, or hold characters
    // such as "," and "!!" that could be read as more than a name.
    for (const char* target : {"127.0.0.1", ":4000", "-h:4000", "h,fork:4000", "h!!x:4000", "[::1]:4000", "h:4000,fork",
                               "h:", "h:0", "h:65536", "h:123456", "h:4x"}) {
        SCOPED_TRACE(target);
        Ran ran = run({"--connect", target, "sam"});
        // Only the start of the message and the quoted target at its end are compared, so the
        // explanation between them may change freely.
        EXPECT_NE(ran.out.find("kelvora-door: --connect wants "), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find(std::string("\"") + target + "\"\n"), std::string::npos) << ran.out;
        EXPECT_EQ(ran.status, 2);
    }
    EXPECT_EQ(run({"--connect", host_side.target("localhost"), "sam"}).status, 7);
}

// The caller's end stops reading while the door still has much to show:
// the door, on the wrapper's pty, cannot write and the wrapper cannot pass
// its bytes on. Both end once the caller has sent no key for the idle
// limit, and nothing of them is left: the real program, which ends by its
// own limit, and one that would write for ever, which the bridge hangs up on.
TEST_F(DoorWrapper, TheIdleLimitEndsTheDoorAndItsBridgeOnALineThatStopsReading) {
    host.mkdir("users/sam");
    host.write("static", "user : " + host.path("users") + "\n");
    std::vector<e2e::Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(e2e::sample_entry(i, "ann"));
    host.write("my list", e2e::list_bytes(entries));
    struct Case {
        const char* what;
        std::string runs;   ///< what the program execs, after telling its process id
        std::string waits;  ///< what the caller's end reads before it stops reading
        std::string keys;   ///< and then sends
    };
    // The first program is the real one and must stop by its own limit. The second ignores the
    // limit and writes zero bytes without end, so only the bridge can stop it; the caller's end
    // reads 64 of them to know that it is running.
    const Case cases[] = {
        // View, and a key for every entry: far more than any buffer on the way holds.
        {"the door", KELVORA_BIN " \"$@\"", "(Q)uit: ", "v" + std::string(entries.size(), ' ')},
        {"a program deaf to the limit", "cat /dev/zero", std::string(64, '\0'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shell writes its process id and then execs, which keeps the id, so door.pid names
        // the program itself and not a parent of it.
        host.write("kelvora", "#!/bin/sh\necho $$ >\"" + host.path("door.pid") + "\"\nexec " + c.runs + "\n");
        ::chmod(host.path("kelvora").c_str(), 0755);
        configure("idle = 1\n");

        // The small receive buffer makes the line fill up soon after the caller stops reading.
        Listener host_side(2048);
        e2e::Result result;
        // run() blocks until the wrapper ends, so it needs a thread of its own while this one
        // plays the caller. The thread writes result, which is read only after join().
        std::thread wrapper([&] {
            e2e::Options options;
            options.program = door.path();
            options.args = {"--connect", host_side.target(), "sam"};
            options.env = {{"KELVORA_CONF", host.path("kelvora.conf")}};
            options.stderr_apart = true;
            // Far above the idle limit of one second, so that a slow machine does not fail the
            // test, while a door that does not end is still stopped and reported through
            // timed_out.
            options.timeout_ms = 300000;
            result = e2e::run(host, "", options);
        });
        // The outcomes are kept in variables and asserted after join(). A failed ASSERT returns
        // from the test, and destroying a thread that has not been joined ends the whole process.
        bool accepted = host_side.accept();
        bool came = accepted && host_side.read_until(c.waits);
        if (came) host_side.send(c.keys);
        wrapper.join();
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(came);
        EXPECT_FALSE(result.timed_out) << result;
        pid_t pid = std::atoi(host.read("door.pid").c_str());
        ASSERT_GT(pid, 0);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH is the one error
        // that means it is gone; a refusal for lack of permission would mean it is still there.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the program still runs";
    }
    // Ending the door in the middle of its output must leave the list as it was, byte for byte.
    EXPECT_EQ(host.read("my list"), e2e::list_bytes(entries));
}

}  // namespace
