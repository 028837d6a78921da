// kelvora-admin doctor, end to end: a sound set-up, then each part broken in
// turn, with the one line that names it and the exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace {

using admin_e2e::admin;

// A host as the wrapper's configuration describes it: the list of one of
// sam's entries in doors/, the static file, the users directory with sam's
// home, the configuration itself.
struct DoorHost {
    // Declared before the paths because the constructor derives all of them from the host's
    // directory.
    e2e::Host host;
    std::string root;  // the host directory with its links resolved, as doctor names paths
    std::string conf, list, waffle, users;

    explicit DoorHost(e2e::Reach reach = e2e::Reach::owner) : host(reach) {
        char resolved[PATH_MAX];
        // Expected lines are compared as whole strings, so they need the directory's resolved
        // name. If realpath fails, the name is used as the host gives it.
        root = ::realpath(host.dir().c_str(), resolved) ? resolved : host.dir();
        conf = root + "/kelvora.conf";
        list = root + "/doors/list";
        waffle = root + "/static";
        users = root + "/users";
        // Directories come before the files inside them. Sam's home has to exist because the list
        // holds an entry of his, and doctor reports an owner whose home is missing.
        host.mkdir("doors");
        host.mkdir("users");
        host.mkdir("users/sam");
        host.write("doors/list", e2e::list_bytes({e2e::sample_entry(1, "sam")}));
        host.write("static", "# the host\nuser : " + users + "\n");
        // Needs list, waffle and users to be set already, as it writes their present values into
        // the file.
        write_conf("");
        ::chmod(conf.c_str(), 0644);
        ::chmod(list.c_str(), 0660);
        ::chmod((root + "/doors").c_str(), 0770);
    }
    void write_conf(const std::string& extra) const {
        host.write("kelvora.conf", "# kelvora's door\nlist = " + list + "\nwaffle = " + waffle +
                                       "\nusers   =   " + users +
                                       "\t\nprogram = " KELVORA_ADMIN_BIN "\ncharset = UTF-8\nidle = 600\n" + extra);
    }
};

// Each case starts from a new sound host, breaks one thing and expects exactly one line about it,
// so a second finding caused by the same break fails the case as well. Several cases therefore do
// extra work to keep everything else sound.
TEST(AdminDoctor, ASoundSetUpAndEachBrokenPart) {
    struct Case {
        const char* what;
        // Takes the host by plain reference because some cases also change its paths. The expected
        // line is built after the break, from those changed paths.
        std::function<void(DoorHost&)> breaks;
        std::function<std::string(const DoorHost&)> line;  // the one line reported; "" when sound
    } cases[] = {
        {"sound", [](DoorHost&) {}, nullptr},
        {"sound before the first Add", [](DoorHost& s) { ::unlink(s.list.c_str()); }, nullptr},
        {"configuration writable by its group", [](DoorHost& s) { ::chmod(s.conf.c_str(), 0664); },
         [](const DoorHost& s) {
             return s.conf +
                    ": others than its owner may write it; the door refuses it, and doctor opens nothing it names: "
                    "chmod go-w " +
                    s.conf;
         }},
        {"configuration writable by anyone", [](DoorHost& s) { ::chmod(s.conf.c_str(), 0646); },
         [](const DoorHost& s) {
             return s.conf +
                    ": others than its owner may write it; the door refuses it, and doctor opens nothing it names: "
                    "chmod go-w " +
                    s.conf;
         }},
        {"an unknown key", [](DoorHost& s) { s.write_conf("colour = blue\n"); },
         [](const DoorHost& s) {
             return s.conf +
                    " line 8: unknown key \"colour\"; the door refuses to start: use list, waffle, users, "
                    "make_home, program, bridge, charset, idle or allow_root";
         }},
        {"an idle time that is no number",
         [](DoorHost& s) {
             // Replaces the whole file, since write_conf always writes a valid idle line of its
             // own first.
             s.host.write("kelvora.conf", "list = " + s.list + "\nwaffle = " + s.waffle + "\nidle = 10m\n");
         },
         [](const DoorHost& s) {
             return s.conf +
                    ": idle must be a number of seconds up to 999999999 (0: no limit), not \"10m\"; the door refuses "
                    "to start: correct it";
         }},
        {"a configuration of another user",
         [](DoorHost& s) {
             // Only root can give a file away. For another user nothing is changed, the expected
             // line below comes out empty, and the case then checks a sound set-up.
             if (::geteuid() == 0 && ::chown(s.conf.c_str(), 4242, 4242) != 0) ADD_FAILURE() << "chown";
         },
         [](const DoorHost& s) {
             if (::geteuid() != 0) return std::string();
             return s.conf +
                    ": it belongs to user 4242, not to root or to the user running the door; the door refuses it, and "
                    "doctor opens nothing it names: chown root " +
                    s.conf;
         }},
        {"a program that is not executable",
         [](DoorHost& s) {
             s.host.write("not-a-program", "text");
             // The program line is replaced by one that names a plain text file, which exists but
             // cannot be run.
             s.host.write("kelvora.conf",
                          "list = " + s.list + "\nwaffle = " + s.waffle + "\nprogram = " + s.root + "/not-a-program\n");
         },
         [](const DoorHost& s) {
             return s.root +
                    "/not-a-program: not an executable file; the door does not start: correct \"program "
                    "=\" in " +
                    s.conf;
         }},
        {"no static file", [](DoorHost& s) { ::unlink(s.waffle.c_str()); },
         [](const DoorHost& s) {
             return s.waffle +
                    ": the static file cannot be read (No such file or directory); Print says \"I don't believe "
                    "this is a Waffle system!\": give WAFFLE a readable file";
         }},
        {"user: without its blank", [](DoorHost& s) { s.host.write("static", "user: " + s.users + "\n"); },
         [](const DoorHost& s) {
             return s.waffle +
                    ": its \"user:\" line needs a blank before the colon; Print fails: end it with a line such as "
                    "\"user : /bbs/users\"";
         }},
        {"the user line without its line end", [](DoorHost& s) { s.host.write("static", "user : " + s.users); },
         [](const DoorHost& s) {
             return s.waffle +
                    ": its \"user\" line has no line end, so it is never read; Print fails: end it with a line "
                    "such as \"user : /bbs/users\"";
         }},
        {"the configuration's users directory another than the static file's",
         [](DoorHost& s) {
             // The second directory gets a home for sam too, so that the difference between the
             // two directories is the only fault. The static file still names the first one, which
             // the expected line spells out from root.
             s.host.mkdir("others");
             s.host.mkdir("others/sam");
             s.users = s.root + "/others";
             s.write_conf("");
         },
         [](const DoorHost& s) {
             return s.users + ": the configuration's users directory is not the static file's " + s.root +
                    "/users; Print looks in " + s.root + "/users: give both the same";
         }},
        {"the static file's users directory missing",
         [](DoorHost& s) {
             s.host.write("static", "user : " + s.root + "/gone\n");
             s.write_conf("");
             // This file has no users key. With one, the configuration and the static file would
             // name different directories, which is a fault of its own as the case before shows.
             s.host.write("kelvora.conf",
                          "list = " + s.list + "\nwaffle = " + s.waffle + "\nprogram = " KELVORA_ADMIN_BIN "\n");
         },
         [](const DoorHost& s) {
             return s.root + "/gone: the users directory of " + s.waffle + " is no directory; Print fails: mkdir " +
                    s.root + "/gone";
         }},
        {"the list's directory missing",
         [](DoorHost& s) {
             // The path is changed in the struct before the configuration is written, so the file
             // and the expected line both name the directory that is not there.
             s.list = s.root + "/nowhere/list";
             s.write_conf("");
         },
         [](const DoorHost& s) {
             return s.list + ": its directory " + s.root + "/nowhere does not exist; the first Add fails: mkdir -p " +
                    s.root + "/nowhere";
         }},
        {"the list a directory",
         [](DoorHost& s) {
             ::unlink(s.list.c_str());
             ::mkdir(s.list.c_str(), 0755);
         },
         [](const DoorHost& s) {
             return s.list + ": not a regular file; the door cannot read it: give the path of the list file";
         }},
        {"the list read-only", [](DoorHost& s) { ::chmod(s.list.c_str(), 0444); },
         [](const DoorHost& s) {
             return s.list +
                    ": neither its owner nor its group can read and write it; callers cannot add: chmod "
                    "ug+rw " +
                    s.list;
         }},
        {"the list's directory not writable", [](DoorHost& s) { ::chmod((s.root + "/doors").c_str(), 0555); },
         [](const DoorHost& s) {
             return s.root +
                    "/doors: the list's owner and group cannot create files here, as every Change and Delete "
                    "does; chmod g+wx " +
                    s.root + "/doors (with the list's group) or make the list's owner own it";
         }},
        {"a lock file nobody can open",
         [](DoorHost& s) {
             s.host.write("doors/list.lock", "");
             ::chmod((s.list + ".lock").c_str(), 0);
         },
         [](const DoorHost& s) {
             return s.list +
                    ".lock: those who may write the list cannot open its lock file; writes fail: give it "
                    "the list's owner and group, and chmod ug+rw " +
                    s.list + ".lock";
         }},
        {"a new list left beside it", [](DoorHost& s) { s.host.write("doors/.list.kelvora-new", "half"); },
         [](const DoorHost& s) {
             return s.root +
                    "/doors/.list.kelvora-new: left from a rewrite that did not finish (or one that runs now); "
                    "when no door and no kelvora-admin runs, look at it and remove it";
         }},
        {"an owner without a home (another board's feed has none)",
         [](DoorHost& s) {
             // Ann owns two entries and is still reported once. The owner feed:board-a has no home
             // either and must not be reported, while sam's home exists.
             s.host.write("doors/list",
                          e2e::list_bytes({e2e::sample_entry(1, "sam"), e2e::sample_entry(2, "ann"),
                                           e2e::sample_entry(3, "ann"), e2e::sample_entry(4, "feed:board-a")}));
         },
         [](const DoorHost& s) {
             return s.users +
                    "/ann: the home of ann, who owns entries, is missing and make_home = no; Print fails "
                    "for that caller: mkdir " +
                    s.users + "/ann (or make_home = yes)";
         }},
    };
    for (const Case& c : cases) {
        DoorHost s;
        c.breaks(s);
        admin_e2e::Run run = admin(s.host, {"doctor", "--conf", s.conf});
        // The pointer-like test comes first because calling an empty std::function throws. An
        // empty string means the same as no function: the case could not be set up for this user
        // and the host is still sound.
        if (!c.line || c.line(s).empty()) {
            EXPECT_EQ(run.out, "All sound.\n") << c.what;
            EXPECT_EQ(run.err, "") << c.what;
            EXPECT_EQ(run.status, 0) << c.what;
            continue;
        }
        EXPECT_EQ(run.out, c.line(s) + "\n") << c.what;
        // Findings go to standard output and the count to standard error, with status 1; a sound
        // set-up leaves standard error empty and ends with 0.
        EXPECT_EQ(run.err, "kelvora-admin: 1 problem in the set-up\n") << c.what;
        EXPECT_EQ(run.status, 1) << c.what;
    }
}

// Without a configuration: the paths on the command line, KELVORA_CONF, or
// none to read at all.
TEST(AdminDoctor, WhereTheSettingsComeFrom) {
    DoorHost s;
    admin_e2e::Run given = admin(s.host, {"doctor", "--list", s.list, "--waffle", s.waffle});
    EXPECT_EQ(given.out, "All sound.\n");
    EXPECT_EQ(given.status, 0);

    s.host.write("static", "nothing here\n");
    // The static file is named by a relative path here, and the finding repeats it as given, not
    // as an absolute path.
    admin_e2e::Run broken = admin(s.host, {"doctor", "--list", s.list, "--waffle", "static"});
    EXPECT_EQ(broken.out,
              "static: no \"user : DIRECTORY\" line; Print fails: end it with a line such as \"user : /bbs/users\"\n");
    EXPECT_EQ(broken.status, 1);

    ::setenv("KELVORA_CONF", (s.root + "/missing.conf").c_str(), 1);
    // The variable is set in the test's own process for this one run and removed right after, or a
    // later run without --conf would pick it up.
    admin_e2e::Run missing = admin(s.host, {"doctor"});
    ::unsetenv("KELVORA_CONF");
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kelvora-admin: " + s.root + "/missing.conf: No such file or directory; nothing checked\n");
    // Status 2 means that nothing was checked, as opposed to 1 for a check that found faults. The
    // stray operand below ends the same way.
    EXPECT_EQ(missing.status, 2);

    admin_e2e::Run extra = admin(s.host, {"doctor", "list"});
    EXPECT_EQ(extra.status, 2);
}

// Splits output into its lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without a line end still counts as a line, and empty text gives no lines at all.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each configuration run by the wrapper and by doctor: the wrapper refuses
// exactly those that doctor finds fault with, and for the same reason.
TEST(AdminDoctor, ItsVerdictOnAConfigurationIsTheWrappers) {
    // The cases vary three things: the lines added, the mode of the file and the mode of its
    // directory. A directory that anyone may write is refused with 0777 but accepted with the
    // sticky bit, 01777, which keeps users from replacing files that are not theirs.
    struct Case {
        const char* what;
        std::string extra;  ///< lines after the sound ones
        mode_t mode;        ///< of the configuration file
        mode_t directory;   ///< of the directory that holds it
    };
    const Case cases[] = {
        {"sound", "", 0644, 0755},
        {"sound, every key", "make_home = yes\nbridge = none\nallow_root = no\n", 0600, 0700},
        {"sound in a sticky directory", "", 0644, 01777},
        {"an unknown key", "colour = blue\n", 0644, 0755},
        {"a key given twice", "idle = 60\n", 0644, 0755},
        {"a line without =", "just words\n", 0644, 0755},
        {"make_home neither yes nor no", "make_home = true\n", 0644, 0755},
        {"a bridge it does not know", "bridge = tcp\n", 0644, 0755},
        {"allow_root neither yes nor no", "allow_root = 1\n", 0644, 0755},
        {"writable by its group", "", 0664, 0755},
        {"writable by anyone", "", 0646, 0755},
        {"in a directory anyone may write", "", 0644, 0777},
        {"in a directory its group may write", "", 0644, 0775},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoorHost s;
        // The configuration gets a directory of its own, so a case can change that directory's
        // mode without touching the one that holds the list and the static file.
        s.host.mkdir("etc");
        std::string etc = s.root + "/etc";
        std::string conf = etc + "/kelvora.conf";
        // The sound lines already set idle, which is why a single further idle line makes the case
        // of a key given twice.
        s.host.write("etc/kelvora.conf", "list = " + s.list + "\nwaffle = " + s.waffle + "\nusers = " + s.users +
                                             "\nprogram = " KELVORA_BIN "\ncharset = utf-8\nidle = 600\n" + c.extra);
        // The modes are set after the file is written, so the umask has no say in them. A mode
        // that could not be set would make the comparison meaningless, hence the assertion.
        ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(etc.c_str(), c.directory), 0);

        e2e::Options options;
        options.program = KELVORA_DOOR_BIN;
        options.args = {"sam"};
        options.env = {{"KELVORA_CONF", conf}};
        // The wrapper's message is later cut by position, so its standard error must not be mixed
        // with what the door prints.
        options.stderr_apart = true;
        e2e::Result wrapper = e2e::run(s.host, "", options);  // the door ends at the end of its input
        ::setenv("KELVORA_CONF", conf.c_str(), 1);
        admin_e2e::Run doctor = admin(s.host, {"doctor"});
        ::unsetenv("KELVORA_CONF");

        // A door that starts meets the end of its empty input and ends with status 1, so 1 stands
        // for an accepted configuration here and any other status for a refusal.
        bool refused = wrapper.status != 1;
        std::vector<std::string> faults;
        // Only findings about the configuration itself are set against the wrapper's verdict. They
        // begin with its path and a colon, or with its path and a line number.
        for (const std::string& line : lines_of(doctor.out))
            if (line.rfind(conf + ":", 0) == 0 || line.rfind(conf + " line ", 0) == 0) faults.push_back(line);
        // Stops the whole test on a mismatch, not just this case, because the code below takes the
        // first element of faults and that must exist.
        ASSERT_EQ(refused, !faults.empty()) << wrapper << doctor;
        if (!refused) {
            EXPECT_EQ(doctor.out, "All sound.\n");
            continue;
        }
        // "kelvora-door: <what>\n" beside "<what>; the door refuses to start: <fix>", or
        // "kelvora-door: refused the configuration file <conf>: <what> (<fix>)\n" beside
        // "<conf>: <what>; the door refuses it, and doctor opens nothing it names: <fix>".
        ASSERT_EQ(wrapper.err.rfind("kelvora-door: ", 0), 0u) << wrapper;
        // "kelvora-door: " is 14 characters long, and the fifteenth one dropped is the line end.
        // The assertion above makes sure that the prefix is there.
        std::string said = wrapper.err.substr(14, wrapper.err.size() - 15);
        const std::string refusal = "refused the configuration file " + conf + ": ";
        if (said.rfind(refusal, 0) == 0) {
            // The fix stands in the last pair of parentheses, so the search runs from the end and
            // an earlier parenthesis stays part of the reason. The 3 taken off below is for the
            // blank, the opening and the closing parenthesis.
            std::size_t open = said.rfind(" (");
            std::string what = said.substr(refusal.size(), open - refusal.size());
            std::string fix = said.substr(open + 2, said.size() - open - 3);
            EXPECT_EQ(faults.front(),
                      conf + ": " + what + "; the door refuses it, and doctor opens nothing it names: " + fix);
        } else {
            // For this kind of refusal the wrapper gives no fix to compare, so only the reason and
            // the words that follow it are matched.
            EXPECT_EQ(faults.front().rfind(said + "; the door refuses to start: ", 0), 0u) << faults.front();
        }
    }
}

// The door finds the users directory through libwaffle, which reads the
// static file in pieces of 127 bytes: a line that holds a comment, 126
// bytes and then the user line gives the door that line, and doctor too.
TEST(AdminDoctor, FindsTheUsersDirectoryAsTheDoorDoes) {
    // With 127 bytes of comment the user line opens the second piece and is read as a line of its
    // own. With 128 the second piece opens with the comment's last x, so it does not begin with
    // user and is not found. The other cases show that CR LF is accepted, that nothing after a
    // Ctrl-Z is read, and that a user line without a value is passed over for the next one.
    struct Case {
        const char* what;
        // The path is passed in because it is not known until the case has its own host. The
        // lambdas capture nothing and so convert to a plain function pointer.
        std::string (*static_file)(const std::string& users);
        std::string line;  ///< "" when sound
    };
    const Case cases[] = {
        {"the user line after 127 bytes of a comment",
         [](const std::string& users) { return "#" + std::string(126, 'x') + "user : " + users + "\n"; }, ""},
        {"a comment of 128 bytes before it",
         [](const std::string& users) { return "#" + std::string(127, 'x') + "user : " + users + "\n"; },
         "no \"user : DIRECTORY\" line"},
        {"CR LF line ends", [](const std::string& users) { return "# host\r\nuser : " + users + "\r\n"; }, ""},
        {"after a Ctrl-Z", [](const std::string& users) { return "# host\n\x1auser : " + users + "\n"; },
         "no \"user : DIRECTORY\" line"},
        {"a first match without a value", [](const std::string& users) { return "user :\nuser : " + users + "\n"; },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoorHost s;
        // The configuration still names the same users directory, so a wrong path read from the
        // static file would show up as a difference between the two.
        s.host.write("static", c.static_file(s.users));
        admin_e2e::Run run = admin(s.host, {"doctor", "--conf", s.conf});
        if (c.line.empty()) {
            EXPECT_EQ(run.out, "All sound.\n");
            EXPECT_EQ(run.status, 0);
        } else {
            EXPECT_EQ(run.out,
                      s.waffle + ": " + c.line + "; Print fails: end it with a line such as \"user : /bbs/users\"\n");
            EXPECT_EQ(run.status, 1);
        }
    }
}

// Of a configuration that others may change, doctor reads no more: what it
// names could be any file, read with doctor's rights.
TEST(AdminDoctor, OpensNothingAnUntrustedConfigurationNames) {
    DoorHost s;
    // The list's directory, the static file and the users directory named here do not exist. The
    // first two get a line of their own in the table further up, so an output of exactly one line
    // shows that doctor did not look.
    s.host.write("kelvora.conf", "list = " + s.root + "/nowhere/list\nwaffle = " + s.root +
                                     "/missing\nusers = " + s.root + "/gone\nprogram = /nothing\n");
    ::chmod(s.conf.c_str(), 0666);
    const std::string refused = s.conf +
                                ": others than its owner may write it; the door refuses it, and doctor opens nothing "
                                "it names: chmod go-w " +
                                s.conf + "\n";
    admin_e2e::Run run = admin(s.host, {"doctor", "--conf", s.conf});
    EXPECT_EQ(run.out, refused);
    EXPECT_EQ(run.err, "kelvora-admin: 1 problem in the set-up\n");
    EXPECT_EQ(run.status, 1);

    // What the sysop names on the command line is still checked.
    run = admin(s.host, {"doctor", "--conf", s.conf, "--list", s.root + "/doors/none/list"});
    // The refusal comes first and the finding about the command line's path second. Only that path
    // is followed; the static file named by the configuration still goes unmentioned.
    EXPECT_EQ(run.out, refused + s.root + "/doors/none/list: its directory " + s.root +
                           "/doors/none does not exist; the first Add fails: mkdir -p " + s.root + "/doors/none\n");
    EXPECT_EQ(run.status, 1);
}

// Returns a copy, since getpwuid may reuse its storage at the next call. A user id without an
// entry gives an empty string, which callers test for.
std::string name_of(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return user ? user->pw_name : "";
}

// The lines of doctor's output but the one about the system logger, which
// is the machine's.
std::string without_the_logger(const std::string& out) {
    // When the logger is the only finding, nothing is left: doctor then prints no "All sound."
    // either. Callers must therefore take an empty result as sound too.
    std::string kept;
    for (const std::string& line : lines_of(out))
        if (line.rfind("/dev/log: ", 0) != 0) kept += line + "\n";
    return kept;
}

// The first part runs for any user and checks the account that runs the tests. The rest needs
// root, since it gives files to user 65534 and asks what that account may do, and it is skipped
// where that cannot be arranged.
TEST(AdminDoctor, WhatTheAccountMayDo) {
    // The user running the tests may do all it needs in its own host.
    {
        DoorHost s;
        std::string me = name_of(::geteuid());
        ASSERT_FALSE(me.empty());
        // The account needs a home of its own under users, or its absence would be reported.
        s.host.mkdir("users/" + me);
        admin_e2e::Run run = admin(s.host, {"doctor", "--conf", s.conf, "--account", me});
        std::string kept = without_the_logger(run.out);
        EXPECT_TRUE(kept == "All sound.\n" || kept.empty()) << run.out;
        // An empty rest means that doctor did report the missing logger, which counts as a problem
        // and gives status 1.
        EXPECT_EQ(run.status, kept.empty() ? 1 : 0) << run.out;
        run = admin(s.host, {"doctor", "--conf", s.conf, "--account", "no such user here"});
        EXPECT_EQ(run.err, "kelvora-admin: no such user here: no such user; nothing checked\n");
        EXPECT_EQ(run.status, 2);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the host's files to another user";
    const std::string nobody = name_of(65534);
    if (nobody.empty()) GTEST_SKIP() << "no user 65534 on this machine";
    // The name found above shows that the user has an entry, so the pointer is not null here.
    const gid_t account_gid = ::getpwuid(65534)->pw_gid;
    struct Case {
        const char* what;
        std::function<void(DoorHost&)> breaks;
        std::function<std::string(const DoorHost&)> lines;
    };
    // The cases leave the files they close off in group 0, so the advice is to join that group. It
    // goes by its name, or by the number when the machine has no entry for it.
    const std::string join = [] {
        const struct group* entry = ::getgrgid(0);
        return entry ? std::string(entry->gr_name) : std::string("0");
    }();
    const std::string adduser = "adduser " + nobody + " " + join + " (then log in again)";
    const Case cases[] = {
        {"all given to the account's group", [](DoorHost&) {}, [](const DoorHost&) { return std::string(); }},
        {"the list's group one it is not in",
         [](DoorHost& s) {
             ::chown(s.list.c_str(), 0, 0);
             ::chown((s.root + "/doors").c_str(), 0, 0);
         },
         [&](const DoorHost& s) {
             // One change gives three findings: with mode 0770 and root's group the directory can
             // be neither searched nor written by the account, and the list with 0660 can be
             // neither read nor written.
             return s.root + "/doors: " + nobody +
                    " may not search it, and so reaches nothing below it; the door fails for " + nobody +
                    ": chmod o+x " + s.root + "/doors (or let a group of theirs search it)\n" + s.root +
                    "/doors: " + nobody +
                    " may not create files in the list's directory; Change, Delete and a first Add fail for " + nobody +
                    ": " + adduser + "\n" + s.list + ": " + nobody +
                    " may not read and write the list; Add fails for " + nobody + ": " + adduser + "\n";
         }},
        {"a lock file for its owner alone",
         [](DoorHost& s) {
             s.host.write("doors/list.lock", "");
             ::chmod((s.list + ".lock").c_str(), 0600);
         },
         [&](const DoorHost& s) {
             // Two lines, because the lock file is judged twice: once against the list's owner and
             // group, and once for the named account.
             return s.list +
                    ".lock: those who may write the list cannot open its lock file; writes fail: give it the list's "
                    "owner and group, and chmod ug+rw " +
                    s.list + ".lock\n" + s.list + ".lock: " + nobody +
                    " may not open the list's lock file; every write fails for " + nobody + ": chmod g+r " + s.list +
                    ".lock and " + adduser + "\n";
         }},
        {"the static file for root alone", [](DoorHost& s) { ::chmod(s.waffle.c_str(), 0600); },
         [&](const DoorHost& s) {
             return s.waffle + ": " + nobody + " may not read the static file; Print fails for " + nobody +
                    ": chmod g+r " + s.waffle + " and " + adduser + "\n";
         }},
        {"no home", [](DoorHost& s) { ::rmdir((s.users + "/" + name_of(65534)).c_str()); },
         [&](const DoorHost& s) {
             // The path is built from nobody, the same name the home was created under, and the
             // advice includes a chown because a directory made by root would not be writable by
             // the account.
             std::string home = s.users + "/" + nobody;
             return home + ": the home of " + nobody + " is missing and make_home = no; Print fails for " + nobody +
                    ": mkdir " + home + " && chown " + nobody + " " + home + " (or make_home = yes)\n";
         }},
        {"a home of root's", [](DoorHost& s) { ::chown((s.users + "/" + name_of(65534)).c_str(), 0, 0); },
         [&](const DoorHost& s) {
             std::string home = s.users + "/" + nobody;
             return home + ": " + nobody + " may not write their home directory; Print fails for " + nobody +
                    ": chown " + nobody + " " + home + "\n";
         }},
        {"a host it cannot reach", [](DoorHost& s) { ::chmod(s.root.c_str(), 0700); },
         [&](const DoorHost& s) {
             return s.root + ": " + nobody +
                    " may not search it, and so reaches nothing below it; the door fails for " + nobody +
                    ": chmod o+x " + s.root + " (or let a group of theirs search it)\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoorHost s(e2e::Reach::everyone);
        // If the host's directory cannot be opened to other users, every case would report that
        // instead of its own fault. The skip leaves the whole test, not only this case.
        if (!s.host.why_others_cannot_reach().empty()) GTEST_SKIP() << s.host.why_others_cannot_reach();
        // This and the chown calls below make the sound state: the account owns its home, and the
        // list and its directory belong to its group, whose rights come from the modes 0660 and
        // 0770. The case's own change has to follow, as it takes one of these away.
        s.host.mkdir("users/" + nobody);
        ::chown((s.users + "/" + nobody).c_str(), 65534, account_gid);
        ::chown(s.list.c_str(), 0, account_gid);
        ::chown((s.root + "/doors").c_str(), 0, account_gid);
        c.breaks(s);
        admin_e2e::Run run = admin(s.host, {"doctor", "--conf", s.conf, "--account", nobody});
        std::string lines = c.lines(s);
        std::string kept = without_the_logger(run.out);
        // Where no finding is expected, "All sound." and an empty rest both pass; the first is
        // compared with itself. Otherwise the lines must match exactly and in order.
        EXPECT_EQ(kept, lines.empty() && kept == "All sound.\n" ? kept : lines) << run.out;
    }
}

// Runs doctor in a mount namespace of its own, after the shell lines in
// prepare; skips when there is none to be had.
admin_e2e::Run doctor_in_own_namespace(const DoorHost& s, const std::string& prepare,
                                       const std::vector<std::string>& args, bool& skipped) {
    // Making a mount namespace needs root and the unshare program. Without them nothing is run,
    // and the caller must look at skipped before it uses the empty result.
    skipped = ::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0;
    if (skipped) return {};
    e2e::Options options;
    options.program = "/usr/bin/unshare";
    // The shell takes the word after the script as $0 and the rest as "$@", so exec turns it into
    // doctor with its arguments intact, without quoting them into the script. The mounts belong to
    // this process's namespace and go with it, so the machine's own are not changed.
    options.args = {"--mount", "/bin/sh", "-c", prepare + " || exit 99\nexec \"$0\" \"$@\"\n", KELVORA_ADMIN_BIN};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stderr_apart = true;
    e2e::Result result = e2e::run(s.host, "", options);
    // Status 99 comes from a failed preparation, and a message beginning with "unshare: " from a
    // namespace that was refused. Both mean that doctor never ran, which is a reason to skip and
    // not a failure.
    skipped = result.status == 99 || result.err.rfind("unshare: ", 0) == 0;
    return result;
}

// Where the door's reasons go: a logger on /dev/log, or nowhere, which
// doctor says with how to get one. In a root of the test's own.
TEST(AdminDoctor, SaysWhetherTheSysopsLogGoesAnywhere) {
    DoorHost s;
    const std::string me = name_of(::geteuid());
    s.host.mkdir("users/" + me);
    sockaddr_un address{};
    const std::string socket_path = s.root + "/log";
    // sun_path is a small fixed array and strcpy also writes the closing zero byte, so a path of
    // exactly its size is already too long.
    if (socket_path.size() >= sizeof address.sun_path) GTEST_SKIP() << "the host's path is too long for a socket";
    // Nothing reads from this socket; being bound is enough for it to count as a logger. It has to
    // stay open until the cases are done.
    int logger = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(logger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        const char* what;
        std::string prepare;
        std::string out;
    };
    // Both cases cover /dev with an empty tmpfs, so the machine's own logger cannot be seen. The
    // first then links /dev/log to the test's socket, which lies outside /dev and stays reachable.
    const Case cases[] = {
        {"a logger listens", "mount -t tmpfs -o mode=755 kelvora-test /dev && ln -s " + socket_path + " /dev/log",
         "All sound.\n"},
        {"none does", "mount -t tmpfs -o mode=755 kelvora-test /dev",
         "/dev/log: no system logger listens here, so the sysop's log goes nowhere: the reasons behind a caller's "
         "failures are lost; install one (apt-get install rsyslog, or run systemd-journald), then read it with "
         "journalctl -t kelvora or in /var/log/syslog\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool skipped = false;
        admin_e2e::Run run =
            doctor_in_own_namespace(s, c.prepare, {"doctor", "--conf", s.conf, "--account", me}, skipped);
        if (skipped) {
            ::close(logger);
            GTEST_SKIP() << "no mount namespace of its own (root and unshare needed)";
        }
        // The output is compared whole, without removing the logger's line, because here that line
        // is what the test is about.
        EXPECT_EQ(run.out, c.out) << run;
    }
    ::close(logger);
}

// ramfs keeps no user extended attributes: the lock file can hold no
// record of the list, and every Add reads the whole list.
TEST(AdminDoctor, SaysWhenTheListsFileSystemKeepsNoRecord) {
    DoorHost s;
    bool skipped = false;
    const std::string doors = s.root + "/doors";
    // The list is saved outside the directory first, because the mount hides what was there. It is
    // then copied back and both modes are set again, as the new file system starts empty with
    // modes of its own; otherwise other findings could join the one expected.
    admin_e2e::Run run = doctor_in_own_namespace(
        s,
        "cp " + doors + "/list " + s.root + "/saved && mount -t ramfs kelvora-test " + doors + " && chmod 0770 " +
            doors + " && cp " + s.root + "/saved " + doors + "/list && chmod 0660 " + doors + "/list",
        {"doctor", "--conf", s.conf}, skipped);
    if (skipped) GTEST_SKIP() << "no mount namespace of its own (root and unshare needed)";
    EXPECT_EQ(run.out, doors +
                           ": its file system keeps no user extended attributes, so the lock file keeps no record of "
                           "the list and every Add reads the whole list to find where it ends (as long as a View of "
                           "every entry: seconds a caller waits on a list of millions); move the list to a file system "
                           "that keeps them (ext4, XFS, Btrfs, tmpfs), or keep the list small\n")
        << run;
    // The door still works in this state, only more slowly, but doctor counts it as a problem like
    // the others.
    EXPECT_EQ(run.status, 1);
}

}  // namespace
