// The list's lock: exclusive, bounded, named after the resolved list, and
// never through a link or beside a special file.
#include "list/list_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/host.h"

namespace {

using std::chrono::milliseconds;

// Each test gives ListLock a path in a fresh host directory and checks held(), status() and the
// files left there. A lock lives as long as its object, so the inner blocks decide when one is
// released, and a second object on the same list shows whether the first excludes it. The cases go
// from plain contention, through paths that lead to one list by links, to links and FIFOs where
// the list or its lock file should be.
TEST(ListLock, IsExclusiveAndTheWaitIsBounded) {
    e2e::Host host;
    std::string list = host.path("list");
    {
        ListLock first(list);
        ASSERT_TRUE(first.held());
        // Both objects belong to one process, so the lock must exclude a second holder there too,
        // not just other processes.
        ListLock second(list, milliseconds(50));
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.status().kind, Status::Kind::busy);
    }
    // A wait of zero is enough, since leaving the block released the first lock; its file stays
    // behind.
    ListLock again(list, milliseconds(0));
    EXPECT_TRUE(again.held());
    EXPECT_TRUE(host.exists("list.lock"));
    EXPECT_FALSE(host.exists("list"));  // the lock does not create the list

    ListLock nowhere(host.path("nodir/list"));
    EXPECT_FALSE(nowhere.held());
    EXPECT_EQ(nowhere.status().kind, Status::Kind::io_error);
    // The file named apart from the reason, so that a message names it once.
    EXPECT_EQ(nowhere.status().text, "No such file or directory");
    EXPECT_EQ(nowhere.status().path, host.path("nodir/list"));
    EXPECT_EQ(nowhere.status().described(), host.path("nodir/list") + ": No such file or directory");
}

TEST(ListLock, IsNamedAfterTheResolvedListWhateverThePath) {
    e2e::Host host;
    host.mkdir("real");
    host.write("real/list", "");
    ASSERT_EQ(::symlink("real/list", host.path("link").c_str()), 0);
    ASSERT_EQ(::symlink("real", host.path("dirlink").c_str()), 0);
    // The target does not exist yet, so the name must be resolved without a list to open.
    ASSERT_EQ(::symlink("real/new", host.path("dangling").c_str()), 0);
    struct Case {
        const char* given;
        const char* lock;
    } cases[] = {
        {"real/list", "real/list.lock"},    {"link", "real/list.lock"},
        {"dirlink/list", "real/list.lock"}, {"dirlink/../real/list", "real/list.lock"},
        {"dirlink/new", "real/new.lock"},   {"dangling", "real/new.lock"},
    };
    // The host directory may itself be reached through a link, while list_path() is resolved.
    char* resolved_dir = ::realpath(host.dir().c_str(), nullptr);
    std::string dir = resolved_dir;
    std::free(resolved_dir);
    for (const Case& test : cases) {
        ListLock lock(host.path(test.given));
        ASSERT_TRUE(lock.held()) << test.given << ": " << lock.status().text;
        EXPECT_EQ(lock.list_path() + ".lock", dir + "/" + test.lock) << test.given;
        // Cutting the five characters of ".lock" turns "real/list.lock" into "real/list"; that
        // this lock is refused shows that both paths share one.
        ListLock other(host.path(test.lock).substr(0, host.path(test.lock).size() - 5), milliseconds(0));
        EXPECT_FALSE(other.held()) << test.given;
    }
    EXPECT_FALSE(host.exists("link.lock"));
    EXPECT_FALSE(host.exists("dangling.lock"));
}

TEST(ListLock, NeverFollowsALinkNorLocksBesideASpecialFile) {
    e2e::Host host;
    host.write("list", "");
    // The link dangles, so an open that followed it and created its target would leave "elsewhere"
    // behind.
    ASSERT_EQ(::symlink(host.path("elsewhere").c_str(), host.path("list.lock").c_str()), 0);
    ListLock lock(host.path("list"));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.status().kind, Status::Kind::io_error);
    EXPECT_FALSE(host.exists("elsewhere"));

    ASSERT_EQ(::mkfifo(host.path("fifo").c_str(), 0644), 0);
    ListLock beside_fifo(host.path("fifo"));
    EXPECT_EQ(beside_fifo.status().kind, Status::Kind::cannot_open);
    EXPECT_FALSE(host.exists("fifo.lock"));
    ASSERT_EQ(::mkfifo(host.path("other.lock").c_str(), 0644), 0);
    host.write("other", "");
    // The zero wait bounds only the wait for the lock; opening a FIFO can block by itself.
    ListLock fifo_lock(host.path("other"), milliseconds(0));
    EXPECT_FALSE(fifo_lock.held());  // and it did not block
}

TEST(ListLock, IsCreatedWithMode0660LessTheUmask) {
    e2e::Host host;
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test. 0660 less 0027 is 0640.
    mode_t old = ::umask(0027);
    { ListLock lock(host.path("list")); }
    ::umask(old);
    struct stat info;
    ASSERT_EQ(::stat(host.path("list.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
