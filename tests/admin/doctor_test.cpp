// kelvora-admin doctor, end to end: a sound set-up, then each part broken in
// turn, with the one line that names it and the exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "support/process.h"

namespace {

using admin_e2e::admin;

// A host as the wrapper's configuration describes it: the list of one of
// sam's entries in doors/, the static file, the users directory with sam's
// home, the configuration itself.
struct DoorHost {
    e2e::Host host;
    std::string root;  // the host directory with its links resolved, as doctor names paths
    std::string conf, list, waffle, users;

    DoorHost() {
        char resolved[PATH_MAX];
        root = ::realpath(host.dir().c_str(), resolved) ? resolved : host.dir();
        conf = root + "/kelvora.conf";
        list = root + "/doors/list";
        waffle = root + "/static";
        users = root + "/users";
        host.mkdir("doors");
        host.mkdir("users");
        host.mkdir("users/sam");
        host.write("doors/list", e2e::list_bytes({e2e::sample_entry(1, "sam")}));
        host.write("static", "# the host\nuser : " + users + "\n");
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

TEST(AdminDoctor, ASoundSetUpAndEachBrokenPart) {
    struct Case {
        const char* what;
        std::function<void(DoorHost&)> breaks;
        std::function<std::string(const DoorHost&)> line;  // the one line reported; "" when sound
    } cases[] = {
        {"sound", [](DoorHost&) {}, nullptr},
        {"sound before the first Add", [](DoorHost& s) { ::unlink(s.list.c_str()); }, nullptr},
        {"configuration writable by its group", [](DoorHost& s) { ::chmod(s.conf.c_str(), 0664); },
         [](const DoorHost& s) {
             return s.conf +
                    ": its group can write it, and so choose the program the door runs (the door refuses it); chmod "
                    "go-w " +
                    s.conf;
         }},
        {"configuration writable by anyone", [](DoorHost& s) { ::chmod(s.conf.c_str(), 0646); },
         [](const DoorHost& s) {
             return s.conf +
                    ": anyone can write it, and so choose the program the door runs (the door refuses it); chmod "
                    "go-w " +
                    s.conf;
         }},
        {"an unknown key", [](DoorHost& s) { s.write_conf("colour = blue\n"); },
         [](const DoorHost& s) {
             return s.conf +
                    " line 8: unknown key \"colour\"; the door refuses to start: use list, waffle, users, "
                    "make_home, program, bridge, charset or idle";
         }},
        {"an idle time that is no number",
         [](DoorHost& s) {
             s.host.write("kelvora.conf", "list = " + s.list + "\nwaffle = " + s.waffle + "\nidle = 10m\n");
         },
         [](const DoorHost& s) {
             return s.conf +
                    ": idle must be a number of seconds up to 999999999 (0: no limit), not \"10m\"; the door refuses "
                    "to start: correct it";
         }},
        {"a configuration of another user",
         [](DoorHost& s) {
             if (::geteuid() == 0 && ::chown(s.conf.c_str(), 4242, 4242) != 0) ADD_FAILURE() << "chown";
         },
         [](const DoorHost& s) {
             if (::geteuid() != 0) return std::string();
             return s.conf +
                    ": owned by user 4242, neither root nor you (the door refuses it unless that user runs it); chown "
                    "root " +
                    s.conf;
         }},
        {"a program that is not executable",
         [](DoorHost& s) {
             s.host.write("not-a-program", "text");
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
             s.host.write("kelvora.conf",
                          "list = " + s.list + "\nwaffle = " + s.waffle + "\nprogram = " KELVORA_ADMIN_BIN "\n");
         },
         [](const DoorHost& s) {
             return s.root + "/gone: the users directory of " + s.waffle + " is no directory; Print fails: mkdir " +
                    s.root + "/gone";
         }},
        {"the list's directory missing",
         [](DoorHost& s) {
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
        if (!c.line || c.line(s).empty()) {
            EXPECT_EQ(run.out, "All sound.\n") << c.what;
            EXPECT_EQ(run.err, "") << c.what;
            EXPECT_EQ(run.status, 0) << c.what;
            continue;
        }
        EXPECT_EQ(run.out, c.line(s) + "\n") << c.what;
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
    admin_e2e::Run broken = admin(s.host, {"doctor", "--list", s.list, "--waffle", "static"});
    EXPECT_EQ(broken.out,
              "static: no \"user : DIRECTORY\" line; Print fails: end it with a line such as \"user : /bbs/users\"\n");
    EXPECT_EQ(broken.status, 1);

    ::setenv("KELVORA_CONF", (s.root + "/missing.conf").c_str(), 1);
    admin_e2e::Run missing = admin(s.host, {"doctor"});
    ::unsetenv("KELVORA_CONF");
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kelvora-admin: " + s.root + "/missing.conf: No such file or directory; nothing checked\n");
    EXPECT_EQ(missing.status, 2);

    admin_e2e::Run extra = admin(s.host, {"doctor", "list"});
    EXPECT_EQ(extra.status, 2);
}

}  // namespace
