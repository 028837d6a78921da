// The list writer: the rewrite that Change and Delete build on, and the
// append's fallback to it.
#include "list/list_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/entries.h"
#include "support/host.h"

namespace {

using std::chrono::milliseconds;

ShownEntry shown_at(const std::string& list, const std::string& entry) {
    std::size_t at = list.find(entry);
    EXPECT_NE(at, std::string::npos);
    return shown_entry_of(at, entry);
}

TEST(RewriteList, ReplacesAnEntryOnlyWhereItStillStandsAsShown) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)}),
                c = e2e::list_bytes({e2e::sample_entry(3)});
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += e2e::list_bytes({e2e::sample_entry(i + 10)});
    ShownEntry b_second = shown_at(a + b, b);
    ShownEntry a_big = shown_entry_of(big.size(), a);
    ShownEntry b_second_shifted = shown_entry_of(a.size() - 2, b);  // after a line end less
    std::string b_patched = b;
    b_patched[3] ^= 1;
    const Status::Kind ok = Status::Kind::ok, changed = Status::Kind::changed;
    struct Case {
        const char* what;
        std::string before;
        ShownEntry shown;
        std::string replacement;
        Status::Kind kind;
        std::string after;
    } cases[] = {
        {"change the middle entry", a + b + a, b_second, c, ok, a + c + a},
        {"delete the last entry before a Ctrl-Z and a tail", a + b + "\x1atail", b_second, "", ok, a + "\x1atail"},
        {"across read blocks", big + a + big, a_big, c + c, ok, big + c + c + big},
        {"the bytes differ in place", a + b_patched, b_second, c, changed, a + b_patched},
        {"the entry moved", b + a, b_second, c, changed, b + a},
        {"the list ends inside it", a + b.substr(0, b.size() - 1), b_second, c, changed, a + b.substr(0, b.size() - 1)},
        {"the offset is past the end", a, b_second, c, changed, a},
        {"a line end is missing before it", a.substr(0, a.find('\n') - 1) + a.substr(a.find('\n') + 1) + b,
         b_second_shifted, c, changed, a.substr(0, a.find('\n') - 1) + a.substr(a.find('\n') + 1) + b},
        {"a Ctrl-Z stands before it", "\x1a" + a.substr(1) + b, b_second, c, changed, "\x1a" + a.substr(1) + b},
    };
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", test.before);
        ListLock lock(host.path("list"));
        ASSERT_TRUE(lock.held());
        Status result = rewrite_list(lock, {ListEdit{test.shown.offset, &test.shown, test.replacement}}, nullptr);
        EXPECT_EQ(result.kind, test.kind) << test.what << ": " << result.text;
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        EXPECT_EQ(host.files().size(), 2u) << test.what;  // the list and its lock
    }
}

TEST(RewriteList, InsertsAndEditsSeveralPlacesInOneRewrite) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)}),
                c = e2e::list_bytes({e2e::sample_entry(3)});
    e2e::Host host;
    host.write("list", a + b + a);
    ShownEntry first = shown_entry_of(0, a), third = shown_entry_of(a.size() + b.size(), a);
    ListLock lock(host.path("list"));
    Status result = rewrite_list(lock, {{0, nullptr, c}, {0, &first, ""}, {third.offset, &third, b}}, nullptr);
    ASSERT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(host.read("list"), c + b + b);
}

TEST(RewriteList, TheOwnerLineMustBeTheCallersWhenAnOwnerIsGiven) {
    std::string mine = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    std::string theirs = e2e::list_bytes({e2e::sample_entry(2, "bob")});
    const std::string sam = "sam";
    for (bool own : {true, false}) {
        e2e::Host host;
        host.write("list", mine + theirs);
        ShownEntry shown = own ? shown_entry_of(0, mine) : shown_entry_of(mine.size(), theirs);
        ListLock lock(host.path("list"));
        Status result = rewrite_list(lock, {{shown.offset, &shown, ""}}, &sam);
        EXPECT_EQ(result.kind, own ? Status::Kind::ok : Status::Kind::changed);
        EXPECT_EQ(host.read("list"), own ? theirs : mine + theirs);
    }
}

TEST(RewriteList, ALeftoverFromAKilledRewriteIsRemovedAndTheModeKept) {
    e2e::Host host;
    std::string old = e2e::list_bytes({e2e::sample_entry(1)}), fresh = e2e::list_bytes({e2e::sample_entry(2)});
    host.write("list", old);
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0604), 0);
    host.write(".list.kelvora-new", "half of a dead process's list");
    ListLock lock(host.path("list"));
    ShownEntry shown = shown_entry_of(0, old);
    Status result = rewrite_list(lock, {{0, &shown, fresh}}, nullptr);
    EXPECT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", fresh}, {"list.lock", ""}}));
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
        ListLock not_held(host.path("list"), milliseconds(0));
        EXPECT_FALSE(rewrite_list(not_held, {{0, nullptr, "x"}}, nullptr).ok());
    }
    // A write that fails half way through the copy.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {before.size() / 2, before.size() / 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ListLock lock(host.path("list"));
        Status result = rewrite_list(lock, {{0, nullptr, "x"}}, nullptr);
        _exit(result.kind == Status::Kind::io_error && result.text == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}, {"list.lock", ""}}));
    // A list that is missing, or no regular file: nothing is renamed over it.
    ASSERT_EQ(::mkfifo(host.path("fifo").c_str(), 0644), 0);
    for (std::string name : {"missing", "fifo"}) {
        ListLock lock(host.path(name));
        Status result = rewrite_list(lock, {{0, nullptr, "x"}}, nullptr);
        EXPECT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.text, name == "missing" ? "No such file or directory" : "No locks available");
    }
    struct stat info;
    ASSERT_EQ(::lstat(host.path("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
