// The list writer's pieces: stored values, the entry's lines, the lock and
// the rewrite that Change and Delete build on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "list_file_write.h"

namespace {

using std::chrono::milliseconds;

// Only three bytes go, wherever they stand in the answer: CR, LF and Ctrl-Z (0x1a). Escape
// sequences, DEL, tabs and high bytes must come through unchanged.
TEST(StoredValue, DropsCrLfAndCtrlZOnly) {
    // The literal with Ctrl-Z before a b is cut in two because a hex escape takes each hex digit
    // after it, so the b would become part of the escape.
    struct Case {
        std::string answer, stored;
    } cases[] = {
        {"", ""},
        {"Moonbase", "Moonbase"},
        {"ab\n", "ab"},
        {"\r\n\x1a", ""},
        {"a\x1a"
         "b\rc\nd",
         "abcd"},
        {"\x1b[1m\x7f\x03\xdb\t", "\x1b[1m\x7f\x03\xdb\t"},
    };
    for (const Case& test : cases) EXPECT_EQ(stored_value(test.answer), test.stored) << test.answer;
}

TEST(FormatEntry, ElevenCrLfLinesInFileOrder) {
    BBS bbs{"name", "phone", "baud", "hours", "os", "software", "f1", "f2", "sysop", "owner", "voice"};
    // The text already in the string must survive, since format_entry appends rather than assigns.
    std::string out = "kept";
    ASSERT_TRUE(format_entry(bbs, out));
    EXPECT_EQ(out,
              "kept"
              "name\r\nphone\r\nbaud\r\nhours\r\nos\r\nsoftware\r\nf1\r\nf2\r\nsysop\r\nowner\r\nvoice\r\n");
    out.clear();
    ASSERT_TRUE(format_entry(BBS{}, out));
    EXPECT_EQ(out, e2e::list_bytes({e2e::Entry{}}));
}

// Each of the eleven fields is tried with each of the three bytes, 33 refusals in all. Output
// stays untouched on refusal, so a caller never holds half an entry.
TEST(FormatEntry, RefusesAValueThatWouldSplitItsLine) {
    for (int field = 0; field < 11; ++field) {
        for (char bad : {'\r', '\n', '\x1a'}) {
            BBS bbs;
            std::string* values[] = {&bbs.name,      &bbs.phone,     &bbs.baud,  &bbs.hours, &bbs.os,   &bbs.software,
                                     &bbs.features1, &bbs.features2, &bbs.sysop, &bbs.owner, &bbs.voice};
            *values[field] = std::string("a") + bad + "b";
            std::string out = "kept";
            EXPECT_FALSE(format_entry(bbs, out)) << field << " " << int(bad);
            EXPECT_EQ(out, "kept");
        }
    }
}

TEST(ListLock, IsExclusiveAndTheWaitIsBounded) {
    e2e::Host host;
    std::string list = host.path("list");
    {
        // Both locks live in one process, so the exclusion has to work between two ListLock
        // objects and not just between processes. A classic per-process fcntl lock would let the
        // second one in.
        ListLock first(list);
        ASSERT_TRUE(first.held());
        ListLock second(list, milliseconds(50));
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.busy());
    }
    // A zero wait is enough here because the first lock was released at the end of its scope. The
    // lock file itself stays behind.
    ListLock again(list, milliseconds(0));
    EXPECT_TRUE(again.held());
    EXPECT_TRUE(host.exists("list.lock"));
    EXPECT_FALSE(host.exists("list"));  // the lock does not create the list

    // A lock file that cannot be opened is a different failure from a timeout: busy stays false
    // and error carries the path with the system's reason.
    ListLock nowhere(host.path("nodir/list"));
    EXPECT_FALSE(nowhere.held());
    EXPECT_FALSE(nowhere.busy());
    EXPECT_EQ(nowhere.error(), host.path("nodir/list.lock") + ": No such file or directory");
}

// The range to replace starts at offset and is as long as expected. An empty expected makes it an
// insertion, an empty replacement a deletion, and after is the whole file's content.
struct RewriteCase {
    const char* what;
    std::string before;
    std::uint64_t offset;
    std::string expected, replacement;
    RewriteStatus status;
    std::string after;
};

TEST(RewriteList, ReplacesTheRangeOnlyWhenItStillHoldsWhatWasRead) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)}),
                c = e2e::list_bytes({e2e::sample_entry(3)});
    std::string big;
    // Grows by whole entries to at least 3 MiB, so the copy has long stretches to carry on both
    // sides of the range.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += e2e::list_bytes({e2e::sample_entry(i)});
    const RewriteStatus ok = RewriteStatus::ok, changed = RewriteStatus::changed;
    // An offset equal to the file's size is valid and appends, but one byte more counts as changed
    // even when expected is empty. The deletion case shows that Ctrl-Z and the bytes behind it are
    // kept like other data.
    RewriteCase cases[] = {
        {"change the middle entry", a + b + a, a.size(), b, c, ok, a + c + a},
        {"delete the last entry",
         a + b +
             "\x1a"
             "tail",
         a.size(), b, "", ok,
         a + "\x1a"
             "tail"},
        {"insert at the start", b, 0, "", a, ok, a + b},
        {"insert at the end", a, a.size(), "", b, ok, a + b},
        {"across read blocks", big + a + big, big.size(), a, c + c, ok, big + c + c + big},
        {"the bytes differ", a + b, a.size(), c, a, changed, a + b},
        {"the range runs past the end", a + b, a.size() + 1, b, a, changed, a + b},
        {"the offset is past the end", a, a.size() + 1, "", b, changed, a},
        {"an empty file", "", 0, "", a, ok, a},
    };
    for (const RewriteCase& test : cases) {
        e2e::Host host;
        host.write("list", test.before);
        ListLock lock(host.path("list"));
        ASSERT_TRUE(lock.held());
        RewriteResult result = rewrite_list(lock, test.offset, test.expected, test.replacement);
        EXPECT_EQ(result.status, test.status) << test.what << ": " << result.error;
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of list.
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        EXPECT_EQ(host.files().size(), 2u) << test.what;  // the list and its lock
    }
}

TEST(RewriteList, ALeftoverFromAKilledRewriteIsRemovedAndTheModeKept) {
    e2e::Host host;
    host.write("list", "old\r\n");
    // An unusual mode, so that a new file created with common default permissions would not match
    // it by chance.
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0604), 0);
    host.write(".list.kelvora-new", "half of a dead process's list");
    ListLock lock(host.path("list"));
    RewriteResult result = rewrite_list(lock, 0, "old", "new");
    EXPECT_EQ(result.status, RewriteStatus::ok) << result.error;
    // Only the first three bytes are replaced, so the old CR LF follows the new text. The map also
    // proves that the leftover is gone.
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", "new\r\n"}, {"list.lock", ""}}));
    struct stat info;
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST(RewriteList, AFailureLeavesTheListAsItWasAndNoNewFile) {
    e2e::Host host;
    std::string before;
    for (int i = 0; i < 50; ++i) before += e2e::list_bytes({e2e::sample_entry(i)});
    host.write("list", before);
    // Without the lock nothing is written.
    {
        ListLock lock(host.path("list"));
        // The first lock is still held, so this one gives up at once and is passed on unheld.
        ListLock not_held(host.path("list"), milliseconds(0));
        EXPECT_EQ(rewrite_list(not_held, 0, "", "x").status, RewriteStatus::failed);
    }
    // A write that fails half way through the copy.
    pid_t child = ::fork();
    // The size limit applies to a whole process, so it is set in a child. Ignoring SIGXFSZ
    // matters: its default action would kill the child instead of letting write fail with EFBIG.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Half the list's size lets the copy begin and then stops it before it can finish.
        struct rlimit limit = {before.size() / 2, before.size() / 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ListLock lock(host.path("list"));
        RewriteResult result = rewrite_list(lock, 0, "", "x");
        // _exit skips destructors and exit handlers, so the child does not run the cleanup of test
        // state it shares by copy with the parent.
        _exit(result.status == RewriteStatus::failed && result.error == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}, {"list.lock", ""}}));
    // A list that is missing, or no regular file.
    ASSERT_EQ(::symlink("/dev/null", host.path("devnull").c_str()), 0);
    for (std::string name : {"missing", "devnull"}) {
        ListLock lock(host.path(name));
        RewriteResult result = rewrite_list(lock, 0, "", "x");
        EXPECT_EQ(result.status, RewriteStatus::failed) << name;
        EXPECT_EQ(result.error, name == "missing" ? "No such file or directory" : "Invalid argument");
    }
    // The device must still be a character device: a rewrite that followed the link and renamed
    // over its target could have replaced it.
    struct stat info;
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

}  // namespace
