// Every file the program opens is a regular file it may open: links and
// special files in the caller's reach, and the list's own permissions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

using e2e::no_entries;
// Checks what the program does when the paths it opens are links, FIFOs, devices or files with
// restrictive permissions. The first tests plant such a file as the print target, the static file,
// the list or the lock, run the program with piped keys, and compare the messages and the files
// left behind. The AsCallers tests need root: they set owners and modes on a board directory, then
// run the program under other user ids through run_as. In both groups a refusal must come with its
// message and leave the list's contents as they were.
const std::string& cannot_write = e2e::cannot_open_to_write;

using e2e::typed;

std::string real_path(const std::string& path) {
    // With a null buffer realpath allocates the result, which is freed below. If it cannot resolve
    // the path it returns null, and the path is given back unchanged.
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : path;
    std::free(resolved);
    return out;
}

bool is_fifo(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a link that leads to a FIFO does not count as one.
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A host with a static file naming users/, sam's home, and a list.
struct PrintHost {
    e2e::Host host;
    PrintHost() {
        host.mkdir("users");
        host.mkdir("users/sam");
        host.write("static", "user : " + host.path("users") + "\r\n");
        host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    }
    std::string home(const std::string& name) const { return host.path("users/sam/" + name); }
    // An empty waffle means the host's own static file; another path replaces it for this run
    // only. The CR ends the file name and the q quits from the menu.
    e2e::Result print_to(const std::string& name, const std::string& waffle = "") const {
        e2e::Options o;
        o.env["WAFFLE"] = waffle.empty() ? host.path("static") : waffle;
        return e2e::run(host, "p" + name + "\rq", o);
    }
};

std::string print_screen(const std::string& name, const std::string& after) {
    return crlf(menu + "p\n" + e2e::print_question + name + "\n" + after + menu + "q\n");
}

TEST(FileSafety, PrintWritesOnlyARegularFileOfTheCallersOwn) {
    PrintHost h;
    h.host.mkdir("victim");
    h.host.write("victim/conf", "secret\n");
    // The test's own user owns this directory and may still enter it, so the mode is not what
    // stops the print; the refusal has to come from the link.
    ASSERT_EQ(::chmod(h.host.path("victim").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(h.host.path("victim/conf").c_str(), h.home("link.txt").c_str()), 0);
    // The target does not exist, so an open that followed the link and created the file would make
    // victim/new.
    ASSERT_EQ(::symlink(h.host.path("victim/new").c_str(), h.home("dangle.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo(h.home("fifo.txt").c_str(), 0644), 0);
    struct Case {
        const char* name;
        // The program says Appending where the name leads to something that exists, and Writing
        // where it does not, as with the dangling link.
        const char* says;  // before the failure
    } cases[] = {
        {"link.txt", "Appending to file "},
        {"dangle.txt", "Writing to file "},
        {"fifo.txt", "Appending to file "},
    };
    auto before = h.host.files();
    for (const Case& test : cases) {
        e2e::Result result = h.print_to(test.name);
        // Opening a FIFO to write blocks while nobody reads it, so a plain open would show up here
        // as a time-out.
        EXPECT_FALSE(result.timed_out) << test.name;
        // The Writing line repeats the name as typed, while the Appending line and the failure
        // give the full path.
        std::string named = std::string(test.says) == "Writing to file " ? test.name : h.home(test.name);
        EXPECT_EQ(result.out,
                  print_screen(test.name, test.says + named + "\nCouldn't open " + h.home(test.name) + "\n"))
            << test.name;
    }
    EXPECT_EQ(h.host.files(), before);
    EXPECT_FALSE(h.host.exists("victim/new"));
    EXPECT_TRUE(is_fifo(h.home("fifo.txt")));
}

TEST(FileSafety, AStaticFileThatIsNoRegularFileIsNotFound) {
    PrintHost h;
    ASSERT_EQ(::mkfifo(h.host.path("static.fifo").c_str(), 0644), 0);
    std::vector<std::string> statics = {h.host.path("static.fifo")};
    // Making a device node needs root, so other users test the FIFO alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(h.host.path("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        statics.push_back(h.host.path("zero"));
    }
    for (const std::string& waffle : statics) {
        e2e::Result result = h.print_to("out.txt", waffle);
        EXPECT_FALSE(result.timed_out) << waffle;
        // Both messages are expected: the static file counts as missing, and the lookup of user in
        // it then fails as well, so Print never gets as far as a file name of its own to open.
        EXPECT_EQ(result.out, print_screen("out.txt",
                                           "\n\nkelvora: couldn't find static file in environment\n\n"
                                           "\n\nkelvora: couldn't find in static file: user\n\n"
                                           "I don't believe this is a Waffle system!\n"))
            << waffle;
    }
    EXPECT_FALSE(h.host.exists("users/sam/out.txt"));
}

// A list that is a FIFO or a device is a list that cannot be opened: no
// command blocks in its open or reads it forever.
TEST(FileSafety, AListThatIsNoRegularFileIsNeverWaitedOnNorReadForever) {
    e2e::Host host;
    host.mkdir("users");
    host.mkdir("users/sam");
    host.write("static", "user : " + host.path("users") + "\r\n");
    ASSERT_EQ(::mkfifo(host.path("fifo").c_str(), 0644), 0);
    // A link to the FIFO must be treated like the FIFO itself: lists may be reached through links,
    // so what counts is the file at the end.
    ASSERT_EQ(::symlink("fifo", host.path("link").c_str()), 0);
    std::vector<std::string> lists = {"fifo", "link"};
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(host.path("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        lists.push_back("zero");
    }
    Entry fresh = e2e::sample_entry(3);
    struct Case {
        // The keys take each command as far as its use of the list. Add is answered in full and
        // confirmed, since its failure is only looked for after the y.
        std::string keys, says;
    } cases[] = {
        {"v", no_entries}, {"sctest\n", no_entries},         {"c", no_entries},
        {"d", no_entries}, {"pout.txt\r", "Couldn't open "}, {"a" + typed(fresh) + "y", cannot_write},
    };
    for (const std::string& list : lists) {
        for (const Case& test : cases) {
            e2e::Options o;
            o.args = {list, "sam"};
            o.env["WAFFLE"] = host.path("static");
            e2e::Result result = e2e::run(host, test.keys + "q", o);
            // A blocked open or an endless read ends in a time-out, and the q that follows the
            // keys would never be answered.
            EXPECT_FALSE(result.timed_out) << list << " " << test.keys;
            EXPECT_NE(result.out.find(crlf(test.says)), std::string::npos) << list << " " << test.keys;
            EXPECT_EQ(result.status, 0) << list << " " << test.keys;
        }
        // A list that cannot be opened must not leave a lock file beside it.
        EXPECT_FALSE(host.exists(list + ".lock")) << list;
    }
    EXPECT_TRUE(is_fifo(host.path("fifo")));
    EXPECT_EQ(host.read("users/sam/out.txt"), "");  // the heading waits for a list that opens
}

TEST(FileSafety, TheLockFileNeverFollowsALink) {
    e2e::Host host;
    host.write("list", "");
    // The link dangles, so following it while creating the lock would make a file at a place
    // chosen by whoever made the link.
    ASSERT_EQ(::symlink(host.path("anywhere").c_str(), host.path("list.lock").c_str()), 0);
    Entry fresh = e2e::sample_entry(4);
    e2e::Result result = e2e::run(host, "a" + typed(fresh) + "yq");
    // The message names the lock by the list's resolved path, hence real_path: the host's
    // directory may itself be reached through a link.
    EXPECT_NE(result.out.find(crlf("kelvora: Couldn't add the entry: " + real_path(host.path("list")) +
                                   ".lock: Too many levels of symbolic links\n")),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(host.exists("anywhere"));
    EXPECT_EQ(host.read("list"), "");
}

// Callers as unprivileged users of their own: root runs the program as them.
// They may not reach the build (the checkout may lie in a private
// directory), so the program and the host lie where every user reaches.
class AsCallers : public ::testing::Test {
protected:
    static constexpr int sam = 54321, bob = 54322, board_group = 54300, other_group = 54301;
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can rely on
        // being root.
        if (::geteuid() != 0) GTEST_SKIP() << "running the program as other users needs root";
        // The first reason that is not empty skips the test. Both objects are members and so are
        // built before SetUp runs.
        for (const std::string& why : {program.why_not(), host.why_others_cannot_reach()})
            if (!why.empty()) GTEST_SKIP() << "the program cannot be run as another user: " << why;
        host.mkdir("board");
    }
    // The user id also serves as the group id and selects the account name, so sam owns entries as
    // "sam". Further groups must be passed in; without them the caller has none beyond its own.
    // Status 0 is expected even where the change itself is refused.
    e2e::Result run_as(int uid, const std::string& keys, std::vector<gid_t> groups = {}) const {
        e2e::Options o;
        o.program = program.path();
        o.args = {"board/list", uid == sam ? "sam" : "bob"};
        o.uid = uid;
        o.gid = uid;
        o.groups = groups;
        e2e::Result result = e2e::run(host, keys, o);
        EXPECT_EQ(result.status, 0) << result;
        return result;
    }
    struct stat stat_of(const std::string& relative) const {
        struct stat info {};
        EXPECT_EQ(::stat(host.path(relative).c_str(), &info), 0);
        return info;
    }
    e2e::ProgramForOthers program{KELVORA_BIN};
    e2e::Host host{e2e::Reach::everyone};
};

TEST_F(AsCallers, ARewriteNeedsTheRightToWriteTheListItself) {
    // Everyone may create and rename files in the directory, so replacing the list would succeed.
    // Only the list's own mode, 0444 and owned by root, can justify the refusal.
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0777), 0);
    std::string list = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    host.write("board/list", list);
    ASSERT_EQ(::chmod(host.path("board/list").c_str(), 0444), 0);
    e2e::Result deleted = run_as(sam, "dyq");
    EXPECT_NE(deleted.out.find(crlf("kelvora: Couldn't delete the entry: Permission denied\n")), std::string::npos)
        << deleted;
    e2e::Result added = run_as(sam, "a" + typed(e2e::sample_entry(2)) + "yq");
    EXPECT_NE(added.out.find(crlf(cannot_write)), std::string::npos) << added;
    EXPECT_EQ(host.read("board/list"), list);
    struct stat info = stat_of("board/list");
    // A list replaced by sam's run would belong to sam, even if its bytes were the same.
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST_F(AsCallers, ARewriteKeepsTheListsGroupSoOtherCallersKeepAdding) {
    ASSERT_EQ(::chown(host.path("board").c_str(), 0, board_group), 0);
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0775), 0);
    Entry sams = e2e::sample_entry(1, "sam"), bobs = e2e::sample_entry(2, "bob"), more = e2e::sample_entry(3);
    host.write("board/list", e2e::list_bytes({sams, bobs}));
    ASSERT_EQ(::chown(host.path("board/list").c_str(), 0, board_group), 0);
    ASSERT_EQ(::chmod(host.path("board/list").c_str(), 0664), 0);
    // The lock is made beforehand with the board's group and mode 0660, so that sam and bob can
    // both open it whoever comes first.
    host.write("board/list.lock", "");
    ASSERT_EQ(::chown(host.path("board/list.lock").c_str(), 0, board_group), 0);
    ASSERT_EQ(::chmod(host.path("board/list.lock").c_str(), 0660), 0);

    e2e::Result deleted = run_as(sam, "dyq", {board_group});
    EXPECT_NE(deleted.out.find("Entry Deleted"), std::string::npos) << deleted;
    struct stat info = stat_of("board/list");
    // A new file made by sam would normally take sam's own group, and bob would then lose the
    // right to write. Group and mode must both carry over for his Add below to work.
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(board_group));
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    e2e::Result added = run_as(bob, "a" + typed(more) + "yq", {board_group});
    EXPECT_EQ(added.out.find("kelvora:"), std::string::npos) << added;
    // The owner is not typed; it comes from the account that runs the Add.
    more.owner = "bob";
    EXPECT_EQ(host.read("board/list"), e2e::list_bytes({bobs, more}));
}

TEST_F(AsCallers, AGroupThatCannotBeKeptMeansNothingIsWritten) {
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0777), 0);
    std::string list = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    host.write("board/list", list);
    // Sam is not in this group, and an unprivileged user cannot give a file to a group he does not
    // belong to.
    ASSERT_EQ(::chown(host.path("board/list").c_str(), 0, other_group), 0);
    // Everyone may write the list, so the group is the one thing left that can stop the delete.
    ASSERT_EQ(::chmod(host.path("board/list").c_str(), 0666), 0);
    e2e::Result deleted = run_as(sam, "dyq");
    EXPECT_NE(deleted.out.find(crlf("kelvora: Couldn't delete the entry: the list's group could not be kept: "
                                    "Operation not permitted\n")),
              std::string::npos)
        << deleted;
    EXPECT_EQ(host.read("board/list"), list);
    EXPECT_EQ(stat_of("board/list").st_gid, static_cast<gid_t>(other_group));
    EXPECT_EQ(host.files().size(), 2u);  // the list and its lock, no new list left
}

}  // namespace

namespace {

// Once the new list is in place the change has happened: a directory that
// cannot be synced (mode 0300: no reading it, so no opening it to sync)
// makes it done with a warning, never a failure that a caller would retry.
TEST_F(AsCallers, AChangeTheDirectoryCannotSyncIsDoneWithAWarning) {
    ASSERT_EQ(::chown(host.path("board").c_str(), sam, sam), 0);
    // Write and search without read: sam can create and rename files here but cannot open the
    // directory itself.
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0300), 0);
    Entry first = e2e::sample_entry(1, "sam"), second = e2e::sample_entry(2, "sam");
    const std::string warned =
        "\n\nkelvora: The entry was %s, but the directory could not be synced: Permission "
        "denied; the change may not survive a power cut\n\n";
    auto warning = [&](const char* done) {
        char text[300];
        std::snprintf(text, sizeof text, warned.c_str(), done);
        return crlf(text);
    };
    // The steps share one list and run in this order, each starting from what the last one left:
    // first, then first and second, then second alone. The Delete sends two q's because the second
    // entry is offered after the first is gone.
    struct Step {
        const char* what;
        std::string keys;
        std::string after;  // the text the warning follows, "" for none
        const char* done;
        std::string list;
    } steps[] = {
        {"the first Add creates the list", "a" + typed(first) + "yq",
         crlf("Only you will be able to change or delete this entry\n"), "added", e2e::list_bytes({first})},
        {"an Add that appends syncs no directory", "a" + typed(second) + "yq", "", "",
         e2e::list_bytes({first, second})},
        {"a Delete", "dyqq", crlf(e2e::entry_deleted), "deleted", e2e::list_bytes({second})},
        {"a Change", "cy" + std::string(10, '\r') + "yq", crlf(e2e::entry_changed), "changed",
         e2e::list_bytes({second})},
    };
    for (const Step& step : steps) {
        e2e::Result result = run_as(sam, step.keys);
        ASSERT_EQ(::chmod(host.path("board").c_str(), 0700), 0);
        EXPECT_EQ(host.read("board/list"), step.list) << step.what;
        // Back to 0300 before the next step; at 0700 the directory could be opened and synced, and
        // the expected warning would not come.
        ASSERT_EQ(::chmod(host.path("board").c_str(), 0300), 0);
        if (step.after.empty()) {
            // Appending to an existing list changes no directory entry, so there is nothing to
            // sync and no message at all may appear.
            EXPECT_EQ(result.out.find("kelvora:"), std::string::npos) << step.what << ": " << result;
        } else {
            // The warning must follow directly on the text that reports success, so the caller
            // first reads that the change was made.
            EXPECT_NE(result.out.find(step.after + warning(step.done)), std::string::npos)
                << step.what << ": " << result;
            EXPECT_EQ(result.out.find("Couldn't"), std::string::npos) << step.what << ": " << result;
        }
    }
}

}  // namespace
