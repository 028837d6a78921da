// kelvora-admin's command line: help, version and usage errors; and what
// every writing command does when the system refuses part of a write.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"

namespace {

using admin_e2e::admin;

// Only the start of each help text is compared, so the option list below it can grow without
// touching this test. The first two cases give no command, and the last shows that --version also
// works after one. One host serves every case, which lets the check at the end speak for all the
// runs together.
TEST(AdminCli, HelpAndVersion) {
    e2e::Host host;
    struct Case {
        std::vector<std::string> args;
        std::string out_start;
    } cases[] = {
        {{"--help"}, "Usage: kelvora-admin COMMAND [options] LIST\n"},
        {{"--version"}, "kelvora-admin 1.0\n"},
        {{"check", "--help"}, "Usage: kelvora-admin check LIST [--json] [--look-alikes]\n"},
        {{"repair", "--help"}, "Usage: kelvora-admin repair LIST [--dry-run] [--utf-8-to-cp437]\n"},
        {{"export", "list", "--help"}, "Usage: kelvora-admin export LIST [--format text|json|csv|html|syncterm]"},
        {{"import", "--help"}, "Usage: kelvora-admin import LIST FILE [--format json|csv]"},
        {{"remove", "--help"},
         "Usage: kelvora-admin remove LIST (--owner ACCOUNT | --entry N | --match FIELD=TEXT | --all)"},
        {{"remove", "--version"}, "kelvora-admin 1.0\n"},
    };
    for (const Case& c : cases) {
        admin_e2e::Run run = admin(host, c.args);
        // A shorter output is compared whole by substr, so a run that prints nothing fails here
        // and does not throw.
        EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
    // The export case names a list that does not exist, and still gets its help with status 0: the
    // option wins before the list is opened, and no run creates a file.
    EXPECT_TRUE(host.files().empty());
}

// Each err is the whole message without the program's name in front. Its second line points at the
// help of the command, or at the general help when no known command was given. The host stays
// empty, so a case that names a list must fail on its arguments: were the list opened first, the
// error would be that it is missing.
TEST(AdminCli, UsageErrors) {
    e2e::Host host;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "no command given\nTry 'kelvora-admin --help'."},
        {{"frob", "list"}, "unknown command frob\nTry 'kelvora-admin --help'."},
        {{"check"}, "check: too few arguments\nTry 'kelvora-admin check --help'."},
        {{"check", "a", "b"}, "check: too many arguments\nTry 'kelvora-admin check --help'."},
        {{"check", "--frob", "list"}, "check: unknown option --frob\nTry 'kelvora-admin check --help'."},
        {{"check", "-j", "list"}, "check: unknown option -j\nTry 'kelvora-admin check --help'."},
        {{"check", "--json=yes", "list"}, "check: --json takes no value\nTry 'kelvora-admin check --help'."},
        {{"repair", "list", "--json"}, "repair: unknown option --json\nTry 'kelvora-admin repair --help'."},
        {{"export", "list", "--format"}, "export: --format needs a value\nTry 'kelvora-admin export --help'."},
        {{"export", "list", "--format", "xml"},
         "export: unknown format xml (text, json, csv, html, syncterm or feed)\nTry 'kelvora-admin export --help'."},
        {{"export", "--owner", "a", "--owner=b", "list"},
         "export: --owner is given twice\nTry 'kelvora-admin export --help'."},
        {{"import", "list", "entries.txt"},
         "import: give --format json or --format csv for entries.txt\nTry 'kelvora-admin import --help'."},
        {{"import", "list"}, "import: too few arguments\nTry 'kelvora-admin import --help'."},
        {{"remove", "list"}, "remove: give --owner, --entry, --match or --all\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--owner", "a", "--entry", "1"},
         "remove: give only one of --owner, --entry and --match\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--entry", "0"},
         "remove: --entry needs an entry number from 1 on, not 0\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--entry", "-1"},
         "remove: --entry needs an entry number from 1 on, not -1\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--entry", "2x"},
         "remove: --entry needs an entry number from 1 on, not 2x\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--match", "colour=red"},
         "remove: --match needs FIELD=TEXT, FIELD one of name, phone, baud, hours, os, software, features1, "
         "features2, sysop, owner, voice\nTry 'kelvora-admin remove --help'."},
        {{"remove", "list", "--match", "name=\xe2\x98\xba"},
         "remove: --match: U+263A is not in CP437\nTry 'kelvora-admin remove --help'."},
    };
    for (const Case& c : cases) {
        admin_e2e::Run run = admin(host, c.args);
        // A usage error prints nothing on standard output, so a script that pipes the output gets
        // no text it could take for data.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n");
        EXPECT_EQ(run.status, 2);
    }
    EXPECT_TRUE(host.files().empty());
}

TEST(AdminCli, AClosedOutputIsAnErrorOfItsOwn) {
    e2e::Host host;
    std::string list;
    // An entry is eleven lines that end in CR LF, so 3000 of them make at least 66,000 bytes even
    // before their values are counted. The export is then far longer than a small buffer could
    // hold back until the program ends.
    for (int i = 0; i < 3000; ++i) list += e2e::list_bytes({e2e::sample_entry(i)});
    host.write("list", list);
    // Standard output is /dev/full: every write fails with ENOSPC.
    int pid_status =
        std::system(("cd '" + host.dir() + "' && '" KELVORA_ADMIN_BIN "' export list >/dev/full 2>err").c_str());
    // std::system returns a wait status, not an exit code. The shell passes on the code of its
    // last command, which WEXITSTATUS takes out.
    EXPECT_EQ(WEXITSTATUS(pid_status), 2);
    // The message stands once, however many writes would have failed, and it names the output and
    // not the list.
    EXPECT_EQ(host.read("err"), "kelvora-admin: cannot write the output: No space left on device\n");
}

// Under a file-size limit a write fails with a message and leaves the list
// as it was and no new file beside it, where the signal would kill the
// program half-way.
TEST(AdminCli, AFileSizeLimitGivesAMessageAndLeavesNothingBehind) {
    std::vector<e2e::Entry> entries;
    // Odd entries belong to ann and even ones to sam, 100 each. Removing ann's leaves about half
    // the bytes, which matters for the limit below.
    for (int i = 0; i < 200; ++i) entries.push_back(e2e::sample_entry(i, i % 2 ? "ann" : "sam"));
    const std::string list = e2e::list_bytes(entries);
    const std::string more =
        "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n"
        "a,b,c,d,e,f,g,h,i,sam,k\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"import", "list", "more.csv"}, "kelvora-admin: list: nothing added: File too large\n"},
        {{"remove", "list", "--owner", "ann", "--yes", "--quiet"},
         "kelvora-admin: nothing removed: list: File too large\n"},
    };
    // Each case gets a host of its own, so the lock file seen at the end was made by that run and
    // not by the one before.
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list);
        host.write("more.csv", more);
        // The limit is a quarter of the list's size. An import has to write the whole list and one
        // entry more, and the remove about half the list, so both rewrites pass the limit before
        // they are complete.
        admin_e2e::Run run = admin(host, c.args, "", static_cast<long>(list.size() / 4));
        EXPECT_EQ(run.err, c.err) << c.args[0];
        EXPECT_EQ(run.status, 2) << c.args[0];
        // Names and contents are both compared, so a partly written new list would show as an
        // extra file. The empty list.lock is expected to stay after the failure.
        EXPECT_EQ(host.files(),
                  (std::map<std::string, std::string>{{"list", list}, {"list.lock", ""}, {"more.csv", more}}))
            << c.args[0];
    }
}

// Once the new list is in place the change has happened: a directory that
// cannot be synced (mode 0300 for its owner, who cannot open it to sync it)
// makes import and remove done with a warning, status 0, never a failure
// that a script would retry.
TEST(AdminCli, AChangeTheDirectoryCannotSyncIsDoneWithAWarning) {
    // Root is needed for the chown calls and to start the program under another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    // Any id but 0 would do: root passes over the mode of a directory, and the sync would then
    // succeed.
    constexpr int sam = 54321;
    e2e::Host programs{e2e::Reach::everyone}, host{e2e::Reach::everyone};
    for (const e2e::Host* dir : {&programs, &host})
        if (std::string why = dir->why_others_cannot_reach(); !why.empty())
            GTEST_SKIP() << "the program cannot be run as another user: " << why;
    // The copy lies in a directory that others can reach, so sam can run it wherever the build put
    // the original.
    ASSERT_TRUE(programs.copy_in(KELVORA_ADMIN_BIN, "kelvora-admin", 0755));
    host.mkdir("board");
    e2e::Entry first = e2e::sample_entry(1, "sam"), added = e2e::sample_entry(2, "ann");
    host.write("board/list", e2e::list_bytes({first}));
    // Only the two features are quoted, so the other values of the sample entry must hold no
    // comma, quote or line end.
    host.write("board/in.csv", "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n" +
                                   added.name + "," + added.phone + "," + added.baud + "," + added.hours + "," +
                                   added.os + "," + added.software + ",\"" + added.features1 + "\",\"" +
                                   added.features2 + "\"," + added.sysop + "," + added.owner + "," + added.voice +
                                   "\r\n");
    for (const char* file : {"board", "board/list", "board/in.csv"})
        ASSERT_EQ(::chown(host.path(file).c_str(), sam, sam), 0) << file;
    // Write and search without read: sam can create and rename files in the directory, which is
    // all a rewrite needs, but opening the directory itself for reading fails with EACCES.
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0300), 0);
    // The steps share one list and must run in this order. The import turns sam's entry into sam's
    // and ann's, and the remove then takes sam's away and leaves ann's.
    struct Step {
        std::vector<std::string> args;
        std::string out, done, list;
    } steps[] = {
        {{"import", "board/list", "board/in.csv"},
         "Added 1 entry to board/list.\n",
         "added",
         e2e::list_bytes({first, added})},
        {{"remove", "board/list", "--owner", "sam", "--yes", "--quiet"},
         "Removed 1 entry from board/list.\n",
         "removed",
         e2e::list_bytes({added})},
    };
    for (const Step& step : steps) {
        e2e::Options options;
        options.program = programs.path("kelvora-admin");
        options.args = step.args;
        options.uid = options.gid = sam;
        options.stderr_apart = true;
        options.own_session = true;
        e2e::Result result = e2e::run(host, "", options);
        // The count is printed for the remove too, although it runs with --quiet.
        EXPECT_EQ(result.out, step.out) << result;
        EXPECT_EQ(result.err, "kelvora-admin: board/list: " + step.done +
                                  ", but the directory could not be synced: Permission denied; the change may not "
                                  "survive a power cut\n")
            << result;
        EXPECT_EQ(result.status, 0) << result;
        // The directory is opened up just for reading the list back, then closed again, so that
        // the next step also meets a directory it cannot sync.
        ASSERT_EQ(::chmod(host.path("board").c_str(), 0700), 0);
        EXPECT_EQ(host.read("board/list"), step.list) << step.args[0];
        ASSERT_EQ(::chmod(host.path("board").c_str(), 0300), 0);
    }
    // Readable again at the end, so that the directory can be listed when the host is cleared
    // away.
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0700), 0);
}

}  // namespace
