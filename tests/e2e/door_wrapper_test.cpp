// The door wrapper scripts/kelvora-door, run with a scratch configuration
// and a stand-in for the program (and for socat) that reports how it was
// started: the arguments and environment it execs with, the one directory it
// may make, what it refuses, and its messages and exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/process.h"

namespace {

// KELVORA_SOURCE_DIR has to be a string literal given by the build, since it is joined to the path
// at compile time. The script is run from the source tree, not copied into the scratch directory.
const std::string script = KELVORA_SOURCE_DIR "/scripts/kelvora-door";

// Resolves symbolic links, because the wrapper hands socat resolved paths and the temporary or
// source directory may lie behind a link. A path that cannot be resolved comes back as given. The
// buffer needs PATH_MAX bytes, which is what realpath may write.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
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

// run() fills this by position, so the order of the two fields matters.
struct Ran {
    std::string out;  ///< standard output and standard error
    int status;
};

// Each test gets its own fixture and so its own host directory; nothing carries over between
// tests. The usual path is configure() or write_conf(), then run(), then a comparison with
// program_ran().
class DoorWrapper : public testing::Test {
protected:
    DoorWrapper() {
        host.mkdir("users");
        host.mkdir("bin");
        host.write("kelvora", reporter);
        host.write("bin/socat", reporter);
        ::chmod(host.path("kelvora").c_str(), 0755);
        ::chmod(host.path("bin/socat").c_str(), 0755);
    }

    /// The configuration file, writable by its owner alone whatever the umask.
    void write_conf(const std::string& text, mode_t mode = 0644) const {
        host.write("kelvora.conf", text);
        ::chmod(host.path("kelvora.conf").c_str(), mode);
    }

    /// The settings every run needs, then more lines.
    void configure(const std::string& more = "") const {
        write_conf("list = " + host.path("my list") + "\nwaffle = " + host.path("static") +
                   "\nusers = " + host.path("users") + "\nprogram = " + host.path("kelvora") + "\n" + more);
    }

    // Takes env by value because the defaults are added to it. emplace leaves a key that is
    // already there alone, so a caller's entry wins: {"KELVORA_CONF", ""} stays empty, and an
    // empty value means the variable is removed.
    Ran run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
        e2e::Options options;
        options.program = "/bin/sh";
        // The first word after the -c text becomes $0 and the rest become "$@", so run({"a b"})
        // execs the script with the single argument "a b". The redirection puts both output
        // streams in one string, which lets tests compare messages and reports alike.
        options.args = {"-c", "exec \"$0\" \"$@\" 2>&1", script};
        options.args.insert(options.args.end(), args.begin(), args.end());
        env.emplace("KELVORA_CONF", host.path("kelvora.conf"));
        env.emplace("MARK", "kept");
        // An empty value takes the variable out of the child's environment, so a setting in the
        // developer's own shell cannot change the expected "unset".
        env.emplace("KELVORA_CHARSET", "");
        env.emplace("KELVORA_IDLE_SECONDS", "");
        env.emplace("PATH", host.path("bin") + ":/usr/bin:/bin");
        options.env = env;
        e2e::Result result = e2e::run(host, "", options);
        // The signal and time-out fields are dropped, but a run killed by a signal has status -1
        // and so still fails a status check.
        return {result.out, result.status};
    }

    /// What the stand-in reports when the wrapper runs the program.
    std::string program_ran(const std::string& list, const std::string& account, const std::string& charset = "unset",
                            const std::string& idle = "unset") const {
        // printf repeats '[%s]' for each argument, so $0, the list and the account give three
        // brackets in a row. MARK=kept shows that unrelated variables pass through, and
        // KELVORA_DOOR_ACCOUNT must be gone by the time the program starts.
        return "[" + host.path("kelvora") + "][" + list + "][" + account + "]\nWAFFLE=" + host.path("static") +
               "\nKELVORA_DOOR_ACCOUNT=unset\nKELVORA_CONF=" + host.path("kelvora.conf") +
               "\nMARK=kept\nKELVORA_CHARSET=" + charset + "\nKELVORA_IDLE_SECONDS=" + idle + "\n";
    }

    // Uses lstat so that a symbolic link to a directory does not count as one.
    bool is_directory(const std::string& relative) const {
        struct stat info;
        return ::lstat(host.path(relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    e2e::Host host;
};

TEST_F(DoorWrapper, ExecsTheProgramWithTheListAndTheWholeAccount) {
    configure();
    // Taken after configure() so that the configuration file is part of both snapshots.
    auto before = host.files();
    Ran ran = run({"Samwise Gamgee"});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "Samwise Gamgee"));
    EXPECT_EQ(ran.status, 7);
    EXPECT_EQ(host.files(), before);
    // files() lists regular files only, so a directory made by mistake would not show in the
    // comparison above and needs its own check.
    EXPECT_FALSE(host.exists("users/Samwise Gamgee"));  // not asked to make it
}

TEST_F(DoorWrapper, ReadsKeyValueLinesAsTheyStand) {
    struct Case {
        const char* name;
        std::string config;
        std::string list;
    };
    // These repeat the paths from configure(), because program_ran() expects that program and that
    // static file whatever the list is.
    const std::string program = "program = " + host.path("kelvora") + "\n";
    const std::string waffle = "waffle = " + host.path("static") + "\n";
    // Only the list value changes what is expected. The line splits at its first "=": "list =
    // /bbs/a=b #c" gives the key "list" and the value "/bbs/a=b #c". A "#" starts a comment only
    // at the front of a line, and nothing is expanded as a shell would do.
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
        write_conf(c.config);
        Ran ran = run({"sam"});
        EXPECT_EQ(ran.out, program_ran(c.list, "sam"));
        EXPECT_EQ(ran.status, 7);
    }
}

TEST_F(DoorWrapper, MakesTheHomeDirectoryOnlyWhenAsked) {
    configure("make_home = no\n");
    EXPECT_EQ(run({"Sam"}).status, 7);
    EXPECT_FALSE(host.exists("users/Sam"));

    configure("make_home = yes\n");
    auto before = host.files();
    Ran ran = run({"Sam"});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "Sam"));
    EXPECT_TRUE(is_directory("users/Sam"));
    EXPECT_EQ(host.files(), before);  // a directory and nothing else

    // The directory now exists, so this run covers the path where there is nothing to make; the
    // file inside must survive it.
    host.write("users/Sam/kept.txt", "mine");  // one that is there is left alone
    EXPECT_EQ(run({"Sam"}).out, program_ran(host.path("my list"), "Sam"));
    EXPECT_EQ(host.read("users/Sam/kept.txt"), "mine");
}

TEST_F(DoorWrapper, ReportsAHomeDirectoryItCannotMake) {
    configure("make_home = yes\n");
    // A dangling link makes mkdir fail because the name is taken, while a directory test that
    // follows the link finds nothing. Unlike a permission bit, this also stops root, so the test
    // holds for any user.
    ASSERT_EQ(::symlink("nowhere", host.path("users/Sam").c_str()), 0);
    Ran ran = run({"Sam"});
    // mkdir's own reason follows.
    EXPECT_EQ(ran.out.rfind("kelvora-door: could not create the home directory: mkdir: ", 0), 0u) << ran.out;
    // The wording of mkdir's reason differs between systems, so only the start of the message and
    // the path are checked.
    EXPECT_NE(ran.out.find(host.path("users/Sam")), std::string::npos) << ran.out;
    EXPECT_EQ(ran.status, 4);

    ::unlink(host.path("users/Sam").c_str());
    // rmdir needs an empty directory, which is why the link is removed first.
    ASSERT_EQ(::rmdir(host.path("users").c_str()), 0);
    ran = run({"Sam"});
    EXPECT_EQ(ran.out, "kelvora-door: the users directory " + host.path("users") + " does not exist\n");
    EXPECT_EQ(ran.status, 4);
    EXPECT_FALSE(host.exists("users"));  // no parents made
}

TEST_F(DoorWrapper, RefusesAnAccountThatWouldChangeAPath) {
    configure("make_home = yes\n");
    auto before = host.files();
    // Begins with the quote that closes the account name, so the expected text is prefix, account,
    // then rule.
    const std::string rule = "\": it may not be empty, \".\" or \"..\", hold \"/\" or start with \"-\"\n";
    // "-rf" and "--help" stand in the account's place and must be refused as accounts, not taken
    // as options. "sam/" and "a/b" fail on the slash alone, wherever it stands.
    for (const char* account : {"", ".", "..", "../ann", "a/b", "/etc", "sam/", "-rf", "--help"}) {
        SCOPED_TRACE(account);
        Ran ran = run({account});
        EXPECT_EQ(ran.out, "kelvora-door: refused the account \"" + std::string(account) + rule);
        EXPECT_EQ(ran.status, 2);
    }
    // The expected message leaves the account out, so an escape sequence such as the one that
    // clears the screen is not echoed to the terminal.
    for (const char* account : {"sam\nann", "sam\r", "\x1b[2J", "tab\there", "del\x7f"}) {
        Ran ran = run({account});
        EXPECT_EQ(ran.out, "kelvora-door: refused an account that holds a control character\n");
        EXPECT_EQ(ran.status, 2);
    }
    EXPECT_EQ(host.files(), before);
    // A stray directory would escape the files() comparison.
    EXPECT_FALSE(host.exists("users/-rf"));
}

TEST_F(DoorWrapper, UsageErrors) {
    configure();
    const std::string usage = "kelvora-door: usage: kelvora-door [--connect HOST:PORT] ACCOUNT\n";
    // The cases are no account, two accounts, --connect without an account, --connect alone, and
    // --bridged with an account, which it does not accept on the command line.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"sam", "ann"}, {"--connect", "127.0.0.1:4000"}, {"--connect"}, {"--bridged", "sam"}}) {
        Ran ran = run(args);
        EXPECT_EQ(ran.out, usage) << args.size();
        EXPECT_EQ(ran.status, 2);
    }
}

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

    Ran ran = run({"sam"}, {{"KELVORA_CONF", host.path("missing.conf")}});
    EXPECT_EQ(ran.out, "kelvora-door: no configuration file " + host.path("missing.conf") +
                           " (set KELVORA_CONF to use another)\n");
    EXPECT_EQ(ran.status, 3);
    // A directory exists but cannot be read as a file, which must give a different message from a
    // missing one.
    ran = run({"sam"}, {{"KELVORA_CONF", host.path("users")}});
    EXPECT_EQ(ran.out, "kelvora-door: cannot read the configuration file " + host.path("users") + "\n");
    EXPECT_EQ(ran.status, 3);

    // The static file was never created, so it serves as a program path that cannot be run. Status
    // 127 is the one shells use for a command that is not found.
    write_conf(list + waffle + "program = " + host.path("static") + "\n");
    ran = run({"sam"});
    EXPECT_EQ(ran.out,
              "kelvora-door: " + host.path("static") + " (program = in " + conf + ") is not an executable file\n");
    EXPECT_EQ(ran.status, 127);
}

TEST_F(DoorWrapper, GivesTheProgramTheCharsetAndIdleLimitOfItsConfiguration) {
    struct Case {
        const char* what;
        std::string more;
        std::map<std::string, std::string> env;
        std::string charset, idle;
    };
    // A value from the file replaces the one in the environment and is passed on as written:
    // "UTF-8" keeps its capitals. Without the key the inherited value stays, and without either
    // the variable remains unset.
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
    const std::string writable =
        "kelvora-door: refused the configuration file " + conf + ": others than its owner may write it (chmod go-w)\n";
    // Each of these modes has a write bit for group or others, that is, a bit of 0022: 0620 has
    // the group's, 0602 the others'.
    for (mode_t mode : {0664, 0646, 0666, 0620, 0602, 0775}) {
        SCOPED_TRACE(mode);
        configure();
        ::chmod(conf.c_str(), mode);
        Ran ran = run({"sam"});
        EXPECT_EQ(ran.out, writable);
        EXPECT_EQ(ran.status, 3);
    }
    // None of these has a bit of 0022. Reading by others and the owner's own bits make no
    // difference.
    for (mode_t mode : {0644, 0600, 0640, 0444, 0400, 0744}) {
        SCOPED_TRACE(mode);
        configure();
        ::chmod(conf.c_str(), mode);
        EXPECT_EQ(run({"sam"}).out, program_ran(host.path("my list"), "sam"));
    }

    // Through a link, the file it leads to counts.
    configure();
    ASSERT_EQ(::rename(conf.c_str(), host.path("real.conf").c_str()), 0);
    // The target is relative and is looked up from the link's own directory. On Linux a link
    // itself shows mode 0777, so a check of the link instead of its target would refuse this run.
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    EXPECT_EQ(run({"sam"}).status, 7);
    ::chmod(host.path("real.conf").c_str(), 0666);
    // The mode comes from real.conf, but the message names the path the door was given.
    EXPECT_EQ(run({"sam"}).out, writable);
    ASSERT_EQ(::unlink(conf.c_str()), 0);

    // An owner who is neither root nor the user running it: only root can
    // make such a file here.
    if (::geteuid() != 0) return;
    configure();
    // A group of -1 leaves the group as it is, so only the owner changes. The mode stays 0644,
    // which keeps the earlier refusal for write bits out of the way.
    ASSERT_EQ(::chown(conf.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    Ran ran = run({"sam"});
    EXPECT_EQ(ran.out, "kelvora-door: refused the configuration file " + conf +
                           ": it belongs to user 65534, not to root or to the user running the door\n");
    EXPECT_EQ(ran.status, 3);
}

TEST_F(DoorWrapper, ReadsEtcKelvoraConfWithoutKelvoraConf) {
    // With a real file there, the run would use that machine's settings, and the message expected
    // below would not appear.
    if (::access("/etc/kelvora.conf", F_OK) == 0) GTEST_SKIP() << "this machine has an /etc/kelvora.conf";
    // The empty value survives the emplace in run() and removes the variable, which leaves the
    // wrapper with its built-in path.
    Ran ran = run({"sam"}, {{"KELVORA_CONF", ""}});
    EXPECT_EQ(ran.out, "kelvora-door: no configuration file /etc/kelvora.conf (set KELVORA_CONF to use another)\n");
    EXPECT_EQ(ran.status, 3);
}

TEST_F(DoorWrapper, ConnectHandsTheDoorToSocatWithTheAccountOutOfItsAddress) {
    // Only the directory is resolved and the script's name is added afterwards, as the address
    // given to socat is expected to hold it.
    const std::string self = real_path(KELVORA_SOURCE_DIR "/scripts") + "/kelvora-door";
    const std::string conf = real_path(host.dir()) + "/kelvora.conf";
    // No bridge line must give the same options as "bridge = pty".
    for (auto [bridge, options] : {std::pair<std::string, std::string>{"", "pty,raw,echo=0"},
                                   {"bridge = pty\n", "pty,raw,echo=0"},
                                   {"bridge = none\n", "nofork"}}) {
        SCOPED_TRACE(options);
        configure("make_home = yes\n" + bridge);
        // Commas separate options in a socat address, so this account would break the address if
        // it were put there. It travels in KELVORA_DOOR_ACCOUNT instead, and the second argument
        // ends in a bare --bridged.
        Ran ran = run({"--connect", "127.0.0.1:4000", "Sam, \"the\" Gamgee"});
        // WAFFLE is still unset at this stage; it is set when the wrapper runs again with
        // --bridged and starts the program.
        EXPECT_EQ(ran.out, "[" + host.path("bin/socat") + "][TCP:127.0.0.1:4000][EXEC:" + self + " --bridged," +
                               options + "]\nWAFFLE=unset\nKELVORA_DOOR_ACCOUNT=Sam, \"the\" Gamgee\nKELVORA_CONF=" +
                               conf + "\nMARK=kept\nKELVORA_CHARSET=unset\nKELVORA_IDLE_SECONDS=unset\n");
        EXPECT_EQ(ran.status, 7);
        EXPECT_TRUE(is_directory("users/Sam, \"the\" Gamgee"));  // before the connection
    }
}

TEST_F(DoorWrapper, BridgedRunTakesTheAccountFromTheEnvironment) {
    configure();
    // This is the second half of the --connect path: the command socat would start. The account
    // variable is used up here, since program_ran() expects it to be unset in the program.
    Ran ran = run({"--bridged"}, {{"KELVORA_DOOR_ACCOUNT", "Sam"}});
    EXPECT_EQ(ran.out, program_ran(host.path("my list"), "Sam"));
    EXPECT_EQ(ran.status, 7);
    // The account rules apply again to the value from the environment, not only to one on the
    // command line.
    ran = run({"--bridged"}, {{"KELVORA_DOOR_ACCOUNT", "../ann"}});
    EXPECT_EQ(ran.status, 2);
    // Without the variable the account counts as empty and gets the ordinary refusal, not the
    // usage message.
    ran = run({"--bridged"});
    EXPECT_EQ(ran.out,
              "kelvora-door: refused the account \"\": it may not be empty, \".\" or \"..\", hold \"/\" or "
              "start with \"-\"\n");
    EXPECT_EQ(ran.status, 2);
}

TEST_F(DoorWrapper, ConnectRefusesATargetOtherThanHostAndPort) {
    configure();
    // In a socat address a comma starts an option and "!!" separates two addresses, so neither may
    // appear in the target. The port cases sit around the valid range: 0 and 65536 are just
    // outside 1 to 65535.
    for (const char* target : {"127.0.0.1", ":4000", "-h:4000", "h,fork:4000", "h!!x:4000", "[::1]:4000", "h:4000,fork",
                               "h:", "h:0", "h:65536", "h:123456", "h:4x"}) {
        SCOPED_TRACE(target);
        Ran ran = run({"--connect", target, "sam"});
        // The middle of the message is left open; only its start and the quoted target at its end
        // are checked.
        EXPECT_NE(ran.out.find("kelvora-door: --connect wants "), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find(std::string("\"") + target + "\"\n"), std::string::npos) << ran.out;
        EXPECT_EQ(ran.out.find("bin/socat"), std::string::npos) << "socat ran";
        EXPECT_EQ(ran.status, 2);
    }
    EXPECT_EQ(run({"--connect", "localhost:65535", "sam"}).status, 7);
}

}  // namespace
