// The list's lock: exclusive, bounded, named after the resolved list, and
// never through a link or beside a special file.
#include "list/list_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "list/list_writer.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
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

// The record an Add would believe of the list as info shows it, stamped.
std::string record_of(const struct stat& info, const struct timespec& stamp) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "kelvora-list 1 %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %ld %" PRId64 " %ld",
                  static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_ctim.tv_sec),
                  info.st_ctim.tv_nsec, static_cast<std::int64_t>(stamp.tv_sec), stamp.tv_nsec);
    return text;
}

const std::string board = "/board";
const std::string board_list = board + "/list";

std::string entries(int from, int count) {
    std::vector<e2e::Entry> all;
    for (int i = from; i < from + count; ++i) all.push_back(e2e::sample_entry(i));
    return e2e::list_bytes(all);
}

// A record is believed only from the list's own writers, and only with a
// stamp the lock file's ctime bears out; else an Add reads the list. Each
// case forges the record an Add would believe of a list that holds a
// Ctrl-Z, so that an Add that believes it appends where no reader sees.
TEST(ListLock, ARecordIsBelievedOnlyFromTheListsWritersAndWithAStampTheLockFileBearsOut) {
    std::string a = entries(1, 20), n = entries(100, 1);
    std::string hidden = a + "\x1atail";
    std::string placed = a + n + "\x1atail";
    struct Case {
        const char* what;
        std::function<void(FaultFileSystem&)> set_up;  // by hand, after the list's change
        long stamp_ahead;                              // of the lock file's ctime, in ticks
        bool believed;
    } cases[] = {
        {"a lock file of the list's owner, written by him", [](FaultFileSystem&) {}, 0, true},
        {"a lock file its group may write, as it may the list",
         [](FaultFileSystem& fs) {
             fs.set_mode("list", 0664);
             fs.set_mode("list.lock", 0660);
         },
         0, true},
        {"a lock file of another owner",
         [](FaultFileSystem& fs) { fs.set_owner("list.lock", ::geteuid() + 1, ::getegid()); }, 0, false},
        {"a lock file that others may write and not the list",
         [](FaultFileSystem& fs) {
             fs.set_mode("list", 0664);
             fs.set_mode("list.lock", 0666);
         },
         0, false},
        {"a lock file its group may write and not the list",
         [](FaultFileSystem& fs) { fs.set_mode("list.lock", 0660); }, 0, false},
        {"a lock file another group may write",
         [](FaultFileSystem& fs) {
             fs.set_mode("list", 0664);
             fs.set_mode("list.lock", 0660);
             fs.set_owner("list.lock", ::geteuid(), ::getegid() + 1);
         },
         0, false},
        {"a stamp later than the lock file's own ctime", [](FaultFileSystem&) {}, 1000, false},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(board);
        fs.put("list", a);
        ASSERT_TRUE(append_entries(board_list, "", fs).ok()) << test.what;  // the lock file, and a record
        fs.edit("list", hidden);
        test.set_up(fs);
        struct stat list_info, lock_info;
        ASSERT_EQ(fs.lstat(board_list, list_info), 0);
        {
            Fd lock(fs, fs.open(board_list + ".lock", O_RDWR, 0));
            ASSERT_TRUE(lock.ok());
            // The stamp is the lock file's ctime before the record went in,
            // after the list's change.
            ASSERT_EQ(fs.fsetxattr(lock.get(), "user.kelvora.list", ""), 0);
            ASSERT_EQ(fs.fstat(lock.get(), lock_info), 0);
            struct timespec stamp = lock_info.st_ctim;
            stamp.tv_sec += test.stamp_ahead;
            ASSERT_EQ(fs.fsetxattr(lock.get(), "user.kelvora.list", record_of(list_info, stamp)), 0);
        }
        ASSERT_TRUE(append_entries(board_list, n, fs).ok()) << test.what;
        EXPECT_TRUE(fs.read("list") == (test.believed ? hidden + n : placed)) << test.what;
    }
}

// The record holds the list's ctime: a change in place that keeps the size,
// made with the clock set back, has a ctime earlier than the record's stamp
// but not the one recorded, and the next Add reads the list.
TEST(ListLock, ARecordDoesNotVouchForAListChangedWithTheClockSetBack) {
    std::string a = entries(1, 20), b = entries(50, 1), n = entries(100, 1);
    std::string same_size = a + b;
    same_size[a.size() + 3] = '\x1a';
    FaultFileSystem fs(board);
    fs.put("list", a);
    ASSERT_TRUE(append_entries(board_list, b, fs).ok());
    fs.set_clock_back(100);
    fs.edit("list", same_size);
    ASSERT_TRUE(append_entries(board_list, n, fs).ok());
    EXPECT_TRUE(fs.read("list") == a + n + same_size.substr(a.size()));
}

// On the real file system, as callers who may write the lock file and not
// the list would forge it; as root, with a lock file of another owner too.
TEST(ListLock, AForgedRecordOnDiskSendsNoAddBehindACtrlZ) {
    std::string a = entries(1, 5), n = entries(100, 1);
    struct Case {
        const char* what;
        mode_t list_mode, lock_mode;
        bool other_owner;
        bool believed;
    } cases[] = {
        {"the owner's own lock file", 0644, 0644, false, true},
        {"a lock file anyone may write, the list only its group", 0664, 0666, false, false},
        {"a lock file of another owner", 0644, 0644, true, false},
    };
    for (const Case& test : cases) {
        if (test.other_owner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a lock file to another owner\n", test.what);
            continue;
        }
        e2e::Host host;
        host.write("list", a + "\x1atail");
        ASSERT_EQ(::chmod(host.path("list").c_str(), test.list_mode), 0);
        { ListLock lock(host.path("list")); }
        std::string lock_path = host.path("list.lock");
        ASSERT_EQ(::chmod(lock_path.c_str(), test.lock_mode), 0);
        if (test.other_owner) {
            ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
        }
        struct stat list_info, lock_info;
        ASSERT_EQ(::stat(host.path("list").c_str(), &list_info), 0);
        int lock = ::open(lock_path.c_str(), O_RDWR);
        ASSERT_GE(lock, 0);
        // Rewritten until the stamp, the lock file's ctime before the write,
        // falls after the list's change.
        bool stamped = false;
        for (int tries = 0; tries < 2000 && !stamped; ++tries) {
            ASSERT_EQ(::fstat(lock, &lock_info), 0);
            std::string text = record_of(list_info, lock_info.st_ctim);
            if (::fsetxattr(lock, "user.kelvora.list", text.data(), text.size(), 0) != 0) {
                int error = errno;
                ::close(lock);
                if (error == ENOTSUP) GTEST_SKIP() << "no user extended attributes in " << host.dir();
                FAIL() << std::strerror(error);
            }
            stamped = lock_info.st_ctim.tv_sec > list_info.st_ctim.tv_sec ||
                      (lock_info.st_ctim.tv_sec == list_info.st_ctim.tv_sec &&
                       lock_info.st_ctim.tv_nsec > list_info.st_ctim.tv_nsec);
            if (!stamped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(lock);
        ASSERT_TRUE(stamped) << test.what;
        ASSERT_TRUE(append_entries(host.path("list"), n).ok()) << test.what;
        EXPECT_EQ(host.read("list"), test.believed ? a + "\x1atail" + n : a + n + "\x1atail") << test.what;
    }
}

}  // namespace
