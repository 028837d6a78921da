// The list writer: the rewrite that Change and Delete build on, and the
// append's fallback to it.
#include "list/list_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "list/list_reader.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/host.h"

namespace {

using std::chrono::milliseconds;

// The search finds the first occurrence, so the text before the entry must not hold the same
// bytes. With a + b the offset returned for b is a.size(). A failed search is reported but does
// not end the test.
ShownEntry shown_at(const std::string& list, const std::string& entry) {
    std::size_t at = list.find(entry);
    EXPECT_NE(at, std::string::npos);
    return shown_entry_of(at, entry);
}

// Each case writes its own list in a new directory and asks for one replacement at the offset
// where the entry was shown. Where the entry no longer stands there, the kind must be changed and
// the list must keep its bytes.
TEST(RewriteList, ReplacesAnEntryOnlyWhereItStillStandsAsShown) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)}),
                c = e2e::list_bytes({e2e::sample_entry(3)});
    std::string big;
    // Sample numbers start at 10 here, so the filler uses other numbers than a, b, c and the long
    // entry. Entries are added whole until the size reaches 3 MiB, which means the filler ends on
    // an entry boundary.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += e2e::list_bytes({e2e::sample_entry(i + 10)});
    ShownEntry b_second = shown_at(a + b, b);
    // The offset is given directly as big.size(), the place of a between the two copies of big in
    // the list of that case.
    ShownEntry a_big = shown_entry_of(big.size(), a);
    // This offset fits the list whose first line end, two bytes, is taken out of a. The bytes of b
    // then do stand at a.size() - 2, but the first two lines of a have run into one, so b starts
    // one line too early to begin an entry. Comparing bytes alone would accept it.
    ShownEntry b_second_shifted = shown_entry_of(a.size() - 2, b);  // after a line end less
    std::string b_patched = b;
    // Flipping one bit keeps the length, so only a comparison of the bytes can find the
    // difference.
    b_patched[3] ^= 1;
    // Longer than the head the shown entry keeps whole: past it only the
    // digest tells.
    e2e::Entry long_one = e2e::sample_entry(4);
    // With features1 three times the head limit, the entry is sure to be longer than the head. The
    // byte changed below, at twice the limit, lies past the head as well.
    long_one.features1 = std::string(3 * ShownEntry::head_limit, 'x');
    std::string l = e2e::list_bytes({long_one});
    ShownEntry l_second = shown_at(a + l, l);
    std::string l_patched = l;
    l_patched[2 * ShownEntry::head_limit] = 'y';
    const Status::Kind ok = Status::Kind::ok, changed = Status::Kind::changed;
    // In the rows that expect changed, after is the same text as before. The rows with a Ctrl-Z
    // show both sides of it: entries before it can be edited while the tail behind it is kept, but
    // an entry that now stands behind one is refused even though its bytes and offset are
    // unaltered.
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
        {"a long entry as shown", a + l + b, l_second, c, ok, a + c + b},
        {"a long entry differs past its head, at the same length", a + l_patched, l_second, c, changed, a + l_patched},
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
        // The rewrite works under a lock that the caller already holds, and it finds the list
        // through that lock, as no path is passed to it.
        ListLock lock(host.path("list"));
        ASSERT_TRUE(lock.held());
        // The edit points at the shown entry instead of holding it, so the entry has to outlive
        // the call; here it lives in the table. The null last argument asks for no owner check.
        Status result = rewrite_list(lock, {ListEdit{test.shown.offset, &test.shown, test.replacement}}, nullptr);
        EXPECT_EQ(result.kind, test.kind) << test.what << ": " << result.text;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both lists, which in one case
        // are over 6 MB each.
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        // A third file would be a new list left behind, and this holds for the refused edits as
        // well as for the successful ones.
        EXPECT_EQ(host.files().size(), 2u) << test.what;  // the list and its lock
    }
}

// The offsets of all edits refer to the list as it was before the rewrite. The third entry is
// named at a.size() + b.size(), although the edits before it insert c and remove the first a.
TEST(RewriteList, InsertsAndEditsSeveralPlacesInOneRewrite) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)}),
                c = e2e::list_bytes({e2e::sample_entry(3)});
    e2e::Host host;
    host.write("list", a + b + a);
    ShownEntry first = shown_entry_of(0, a), third = shown_entry_of(a.size() + b.size(), a);
    ListLock lock(host.path("list"));
    // Edits are given in rising order of offset, and an insertion may share its offset with an
    // edit of the entry there. An edit without a shown entry only inserts. From a + b + a: c goes
    // in at 0, the first a goes out, b is copied, and the last a becomes b, giving c + b + b.
    Status result = rewrite_list(lock, {{0, nullptr, c}, {0, &first, ""}, {third.offset, &third, b}}, nullptr);
    ASSERT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(host.read("list"), c + b + b);
}

TEST(RewriteList, TheOwnerLineMustBeTheCallersWhenAnOwnerIsGiven) {
    std::string mine = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    std::string theirs = e2e::list_bytes({e2e::sample_entry(2, "bob")});
    const std::string sam = "sam";
    // Both rounds delete an entry that stands exactly as shown. Only the owner differs: sam may
    // remove the first entry, while bob's entry gives changed and stays, so the refusal can come
    // from nothing but the owner line.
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

// The leftover has the name a rewrite gives its new file. It must neither stop the next rewrite
// nor leave any of its bytes in the list.
TEST(RewriteList, ALeftoverFromAKilledRewriteIsRemovedAndTheModeKept) {
    e2e::Host host;
    std::string old = e2e::list_bytes({e2e::sample_entry(1)}), fresh = e2e::list_bytes({e2e::sample_entry(2)});
    host.write("list", old);
    // The mode 0604 is one that a newly created file would not get under the usual umasks: 022
    // gives 0644 and 027 gives 0640. Finding it afterwards shows that it was carried over to the
    // new file.
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0604), 0);
    host.write(".list.kelvora-new", "half of a dead process's list");
    ListLock lock(host.path("list"));
    ShownEntry shown = shown_entry_of(0, old);
    Status result = rewrite_list(lock, {{0, &shown, fresh}}, nullptr);
    EXPECT_TRUE(result.ok()) << result.text;
    // The map names every file in the directory, so it checks the new content and the absence of
    // the leftover in one comparison.
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", fresh}, {"list.lock", ""}}));
    struct stat info;
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST(RewriteList, AFailureLeavesTheListAsItWasAndNoNewFile) {
    e2e::Host host;
    std::string before;
    for (int i = 0; i < 50; ++i) before += e2e::list_bytes({e2e::sample_entry(i)});
    host.write("list", before);
    // Without the lock nothing is written.
    {
        // The first lock keeps the second from being taken, and a wait of zero makes the second
        // give up at once. Both are released at the end of the block, before the child below takes
        // the lock for itself.
        ListLock lock(host.path("list"));
        ListLock not_held(host.path("list"), milliseconds(0));
        EXPECT_FALSE(rewrite_list(not_held, {{0, nullptr, "x"}}, nullptr).ok());
    }
    // A write that fails half way through the copy.
    pid_t child = ::fork();
    // The size limit is set in a child because a process cannot count on raising a lowered hard
    // limit again, and the test program has files of its own to write. With SIGXFSZ ignored, a
    // write past the limit fails with EFBIG instead of killing the child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The new file would need before.size() + 1 bytes, so the limit of half the old size stops
        // the copy on the way. The old list is already longer than the limit, but it is only read.
        struct rlimit limit = {before.size() / 2, before.size() / 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ListLock lock(host.path("list"));
        Status result = rewrite_list(lock, {{0, nullptr, "x"}}, nullptr);
        // The child reports through its exit status, since a failed expectation in it would not
        // reach the parent. _exit leaves without running the destructors and exit handlers copied
        // from the test program, so the child does not clean up what the parent still uses.
        _exit(result.kind == Status::Kind::io_error && result.text == "File too large" ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child comes before looking at the directory, so the files are compared after
    // the failed rewrite has ended.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}, {"list.lock", ""}}));
    // A list that is missing, or no regular file: nothing is renamed over it.
    ASSERT_EQ(::mkfifo(host.path("fifo").c_str(), 0644), 0);
    // The two refusals come from different causes, so the texts are checked too: they are the
    // system's messages for ENOENT and ENOLCK.
    for (std::string name : {"missing", "fifo"}) {
        ListLock lock(host.path(name));
        Status result = rewrite_list(lock, {{0, nullptr, "x"}}, nullptr);
        EXPECT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.text, name == "missing" ? "No such file or directory" : "No locks available");
    }
    struct stat info;
    // The check that the fifo is still a fifo shows that no regular file was renamed over its
    // name.
    ASSERT_EQ(::lstat(host.path("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// A producer that gives bytes in pieces of `piece` bytes, then its status.
ListProducer pieces(std::string bytes, std::size_t piece, Status end = Status::success()) {
    // The bytes are captured by value, so the producer can outlive the call that made it and be
    // run more than once, each time from the start. A table row below runs the same producer for
    // an existing and for a missing list.
    return [bytes, piece, end](ListSink& sink) {
        // The piece size must not be zero, or the loop would not advance. The last piece may be
        // short: 10 bytes in pieces of 4 go out as 4, 4 and 2. With no bytes the sink is not
        // called at all and only the end status is returned.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            if (!sink.write(std::string_view(bytes).substr(at, piece))) return status_from_errno(errno);
        // The end status is given after all bytes have been accepted, so a producer can deliver
        // whole entries and still report a failure.
        return end;
    };
}

// Appending from memory serves as the reference: for each kind of list end, the streamed append
// has to give the same bytes, however its input is cut up.
TEST(AppendEntriesFrom, PutsTheEntriesWhereAppendEntriesDoes) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)});
    std::string n = e2e::list_bytes({e2e::sample_entry(6), e2e::sample_entry(7)});
    // The search starts at the second last byte to step over the final line feed, so it finds the
    // one that ends the line before. For "A\r\nB\r\n", 6 bytes long, it starts at 4, finds 2 and
    // keeps "A\r\n". Applied to b this leaves ten of its eleven lines.
    std::string ten_lines = b.substr(0, b.rfind('\n', b.size() - 2) + 1);
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += e2e::list_bytes({e2e::sample_entry(i)});
    // The list ends covered here are: nothing, a whole entry, a stray line, text without a line
    // end, bare carriage returns, an entry short of its last CR LF, LF or line, and a Ctrl-Z after
    // whole entries, after a partial one or at the very start. The two long lists put the end more
    // than 3 MiB in.
    const std::string befores[] = {"",
                                   a,
                                   a + "x\n",
                                   a + "Half",
                                   a + "\r\r",
                                   a + b.substr(0, b.size() - 2),
                                   a + b.substr(0, b.size() - 1),
                                   a + ten_lines,
                                   a + "\x1a" + b,
                                   "\x1a" + b,
                                   a + b.substr(0, b.size() - 2) + "\x1atail",
                                   big + "Half\x1atail",
                                   big + a};
    for (const std::string& before : befores) {
        e2e::Host host;
        host.write("by_append", before);
        host.write("by_stream", before);
        ASSERT_TRUE(append_entries(host.path("by_append"), n).ok());
        // Pieces of one byte split each CR LF pair and each entry over several writes, pieces of 7
        // cut at places unrelated to the lines, and the last size gives all bytes in one write.
        // The list is put back before each round so that every append starts from the same bytes.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, n.size()}) {
            host.write("by_stream", before);
            Status result = append_entries_from(host.path("by_stream"), pieces(n, piece));
            ASSERT_TRUE(result.ok()) << result.text;
            EXPECT_TRUE(host.read("by_stream") == host.read("by_append")) << before.size() << " " << piece;
        }
        EXPECT_FALSE(host.exists(".by_stream.kelvora-new"));
    }
}

TEST(AppendEntriesFrom, CreatesAMissingListWholeAndKeepsTheModeOfOne) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), n = e2e::list_bytes({e2e::sample_entry(6)});
    e2e::Host host;
    // The umask belongs to the whole process, so it is put back before the assertion on the
    // result, which could leave the test early. Under 0027 a file created with 0666 gets 0640, the
    // mode expected below.
    mode_t old = ::umask(0027);
    Status created = append_entries_from(host.path("list"), pieces(n, 100));
    ::umask(old);
    ASSERT_TRUE(created.ok()) << created.text;
    struct stat info;
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0604), 0);
    // The second append finds an existing list, whose mode has been set to 0604 in between. The
    // mode has to come from that list now and no longer from the umask.
    ASSERT_TRUE(append_entries_from(host.path("list"), pieces(a, 100)).ok());
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", n + a}, {"list.lock", ""}}));
}

TEST(AppendEntriesFrom, NothingIsWrittenUnlessTheProducerGivesWholeEntriesAndOk) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), n = e2e::list_bytes({e2e::sample_entry(6)});
    // This status follows two whole entries, so the bytes alone would be acceptable. The append
    // must still write nothing and hand the producer's own text back to the caller.
    Status stop = failure(Status::Kind::io_error, "the file changed");
    struct Case {
        const char* what;
        ListProducer produce;
        std::string text;
    } cases[] = {
        {"the producer stops", pieces(n + n, 50, stop), "the file changed"},
        {"half an entry", pieces(n.substr(0, 20), 5), "the bytes to write are not whole entries"},
        {"the last line end missing", pieces(n.substr(0, n.size() - 1), 5), "the bytes to write are not whole entries"},
        {"a Ctrl-Z", pieces("\x1a" + n, 5), "the bytes to write are not whole entries"},
    };
    for (const Case& test : cases) {
        // Each producer runs against a list with a partial end and against no list at all. After a
        // failure the first must keep its bytes, "Half" included, and the second must not come
        // into being.
        for (bool exists : {true, false}) {
            e2e::Host host;
            if (exists) host.write("list", a + "Half");
            Status result = append_entries_from(host.path("list"), test.produce);
            EXPECT_EQ(result.kind, Status::Kind::io_error) << test.what;
            EXPECT_EQ(result.text, test.text) << test.what;
            // The lock file is expected in both rounds, as the lock is taken before the producer's
            // bytes are judged and its file stays afterwards.
            std::map<std::string, std::string> files{{"list.lock", ""}};
            if (exists) files["list"] = a + "Half";
            EXPECT_EQ(host.files(), files) << test.what;
        }
    }
}

TEST(ReplaceList, ReplacesTheWholeListKeepingItsModeOrNothing) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), n = e2e::list_bytes({e2e::sample_entry(6)});
    // The old list has a stray line and a tail behind a Ctrl-Z. An append would keep both, but a
    // replacement drops them with the rest.
    const std::string before = a + "x\x1atail";
    e2e::Host host;
    host.write("list", before);
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0604), 0);
    {
        ListLock lock(host.path("list"));
        // The producer delivers the whole entry and then fails, so the replacement must wait for
        // the final status before it touches the list. The second call fails the other way round:
        // the status is ok, but one line is not an entry.
        EXPECT_EQ(replace_list(lock, pieces(n, 3, failure(Status::Kind::io_error, "no"))).text, "no");
        EXPECT_EQ(replace_list(lock, pieces("x\r\n", 3)).text, "the bytes to write are not whole entries");
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}, {"list.lock", ""}}));
        Status result = replace_list(lock, pieces(n + a, 64));
        ASSERT_TRUE(result.ok()) << result.text;
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", n + a}, {"list.lock", ""}}));
        // No bytes at all count as zero whole entries, so this succeeds and empties the list. It
        // does not remove the file, and the mode checked below has come through both successful
        // replacements.
        EXPECT_TRUE(replace_list(lock, pieces("", 1)).ok());
        EXPECT_EQ(host.read("list"), "");
    }
    struct stat info;
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    // Without the lock, or with no list, nothing is written.
    ListLock held(host.path("list"));
    ListLock not_held(host.path("list"), milliseconds(0));
    EXPECT_FALSE(replace_list(not_held, pieces(n, 3)).ok());
    ListLock missing(host.path("missing"));
    EXPECT_EQ(replace_list(missing, pieces(n, 3)).text, "No such file or directory");
    // Unlike an append, a replacement needs a list to be there already, and it must not create one
    // after reporting ENOENT.
    EXPECT_FALSE(host.exists("missing"));
    EXPECT_EQ(host.read("list"), "");
}

// Entries dropped as the list streams past: what is not dropped stays byte
// for byte, the list's end too; a check that fails, or nothing dropped,
// writes nothing.
TEST(DropEntries, LeavesOutTheEntriesChosenAndKeepsEveryOtherByte) {
    std::string sam = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    std::string ann = e2e::list_bytes({e2e::sample_entry(2, "ann")});
    // Longer than the reader's block: read line by line.
    e2e::Entry long_one = e2e::sample_entry(3, "ann");
    // The one line of 600 KiB makes this entry the case that cannot be handled as a single block.
    // It belongs to ann, so it must be dropped as a whole and counted once.
    long_one.features1 = std::string(600 * 1024, 'x');
    std::string big = e2e::list_bytes({long_one});
    // The predicate is handed the reader standing on the entry in question, so it can ask for the
    // owner, or for the entry's offset, without parsing anything itself.
    const auto anns = [](const ListReader& entry) { return entry.owned_by("ann"); };
    const auto none = [](const ListReader&) { return false; };
    const auto ok = [] { return Status::success(); };
    struct Case {
        const char* what;
        std::string before;
        EntryDrop drop;
        // The check has the last word before the new list takes effect: if it gives a failure,
        // that failure is returned and the old list stays.
        DropCheck check;
        std::string after;
        // This counts the entries the predicate chose, whether or not they are gone in the end.
        // With the failing check it is 1 although the list is unchanged. An entry behind a Ctrl-Z
        // is not counted: ann + sam + Ctrl-Z + ann gives 1, not 2.
        std::uint64_t dropped;
        std::string error;
    } cases[] = {
        {"before a partial entry", ann + sam + ann + sam + "Half\r\n", anns, ok, sam + sam + "Half\r\n", 2, ""},
        {"before a Ctrl-Z", ann + sam + "\x1a" + ann, anns, ok, sam + "\x1a" + ann, 1, ""},
        {"one read line by line", sam + big + sam + ann, anns, ok, sam + sam, 2, ""},
        {"every entry", ann + ann, anns, ok, "", 2, ""},
        {"none", sam + sam, none, ok, sam + sam, 0, ""},
        {"a check that fails", ann + sam, anns, [] { return changed_meanwhile(); }, ann + sam, 1,
         "the list changed meanwhile"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", c.before);
        ListLock lock(host.path("list"));
        // The odd starting value shows that the count is set by the call in each case, also to 0
        // when nothing is dropped.
        std::uint64_t dropped = 99;
        Status status = drop_entries(lock, c.drop, c.check, dropped);
        EXPECT_EQ(status.text, c.error) << c.what;
        EXPECT_EQ(status.ok(), c.error.empty()) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
        EXPECT_TRUE(host.files() == (std::map<std::string, std::string>{{"list", c.after}, {"list.lock", ""}}))
            << c.what;
    }
    e2e::Host host;
    host.write("list", ann);
    ListLock held(host.path("list"));
    ListLock not_held(host.path("list"), milliseconds(0));
    std::uint64_t dropped = 0;
    EXPECT_FALSE(drop_entries(not_held, anns, ok, dropped).ok());
    EXPECT_EQ(host.read("list"), ann);
}

// Entries dropped and others added in one rewrite: the added ones go after
// the last whole entry; a check or a producer that fails writes nothing.
TEST(DropAndAppendEntries, AddsAfterTheLastWholeEntryOrWritesNothing) {
    std::string sam = e2e::list_bytes({e2e::sample_entry(1, "sam")});
    std::string ann = e2e::list_bytes({e2e::sample_entry(2, "ann")});
    std::string bob = e2e::list_bytes({e2e::sample_entry(3, "bob")});
    const auto anns = [](const ListReader& entry) { return entry.owned_by("ann"); };
    const auto ok = [] { return Status::success(); };
    // The producer holds its own copy of the bytes and turns a refused write into a status at
    // once, before another call can change errno.
    const ListProducer bobs = [bob](ListSink& sink) {
        return sink.write(bob) ? Status::success() : status_from_errno(errno);
    };
    struct Case {
        const char* what;
        // An empty optional means there is no list file at all, which is different from an empty
        // list. In that case a successful call must create the list with just the added entry.
        std::optional<std::string> before;
        ListProducer entries;
        DropCheck check;
        std::string after;
        std::string error;
    } cases[] = {
        {"before a partial entry", ann + sam + ann + "Half\r\n", bobs, ok, sam + bob + "Half\r\n", ""},
        {"before a Ctrl-Z", sam + ann + "\x1a" + ann, bobs, ok, sam + bob + "\x1a" + ann, ""},
        {"nothing dropped", sam, bobs, ok, sam + bob, ""},
        {"nothing added", ann + sam, [](ListSink&) { return Status::success(); }, ok, sam, ""},
        {"a list not there yet", std::nullopt, bobs, ok, bob, ""},
        {"a check that fails", ann + sam, bobs, [] { return changed_meanwhile(); }, ann + sam,
         "the list changed meanwhile"},
        {"bytes that are no whole entries", ann,
         [](ListSink& sink) {
             // The producer reports success whatever it wrote, so the failure expected in this row
             // has to come from the check that the bytes are whole entries.
             sink.write("x\r\n");
             return Status::success();
         },
         ok, ann, "the bytes to write are not whole entries"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        if (c.before) host.write("list", *c.before);
        ListLock lock(host.path("list"));
        std::uint64_t dropped = 99;
        Status status = drop_and_append_entries(lock, anns, c.entries, c.check, dropped);
        EXPECT_EQ(status.text, c.error) << c.what;
        std::map<std::string, std::string> files{{"list.lock", ""}};
        // A list file is expected if there was one before or if the call succeeded. For the
        // failing rows after repeats before, which makes this the check that nothing was written.
        if (c.before || c.error.empty()) files["list"] = c.after;
        EXPECT_TRUE(host.files() == files) << c.what;
    }
}

// The lock file's record lets an Add append without reading the list, and
// only while the list is as the last writer left it.
namespace record {

// The constants are built from each other, so their order matters: within one source file they are
// initialised from top to bottom.
const std::string dir = "/board";
const std::string list = dir + "/list";
// This is the name under which the file system counts reads of the list. The tests compare the
// count before and after a call to tell whether the list was read, which the resulting bytes alone
// would not show.
const std::string list_reads = "pread " + list;

// The numbers run from from to from + count - 1. The tests pick ranges that do not overlap, for
// example 1 to 3000 and then 5000, so that an entry put in the wrong place shows up in the
// comparison.
std::string entries(int from, int count) {
    std::string bytes;
    for (int i = from; i < from + count; ++i) bytes += e2e::list_bytes({e2e::sample_entry(i)});
    return bytes;
}

// What an Add makes of a list with no record: it reads the list.
std::string added_without_record(const std::string& before, const std::string& added) {
    // A file system of its own has no lock file yet and so no record, which forces the slow way.
    // The result is the reference for the fast way, and the reads made here do not show up in the
    // counts of the calling test.
    FaultFileSystem fs(dir);
    fs.put("list", before);
    EXPECT_TRUE(append_entries(list, added, fs).ok());
    EXPECT_GT(fs.count(list_reads), 0);
    return fs.read("list");
}

void set_record(FaultFileSystem& fs, const std::string& text) {
    // Opening without O_CREAT means the lock file must exist already, so an Add has to come before
    // this call. A failed assertion here leaves only this helper; the calling test goes on.
    Fd lock(fs, fs.open(list + ".lock", O_RDWR, 0));
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(fs.fsetxattr(lock.get(), "user.kelvora.list", text), 0);
}

// Each case runs three steps: an Add of b leaves a + b with a record, the writer under test
// changes the list, and a last Add of n shows whether the record it left is good. That Add must
// put n in the right place in any case, and do so without a read exactly where vouched is true.
TEST(AddRecord, EveryWriterLeavesARecordThatLetsTheNextAddAppendWithoutReading) {
    std::string a = entries(1, 3000), b = entries(5000, 1), n = entries(9000, 1);
    ShownEntry b_shown = shown_entry_of(a.size(), b);
    // The lock lives only as long as the lambda, so it is free again when the final Add runs. The
    // lock also carries the file system, which is why rewrite_list is not given one.
    auto rewrite = [&](FaultFileSystem& fs, const std::string& replacement) {
        ListLock lock(list, ListLock::default_wait, fs);
        return rewrite_list(lock, {ListEdit{b_shown.offset, &b_shown, replacement}}, nullptr);
    };
    struct Case {
        const char* what;
        std::function<Status(FaultFileSystem&)> write;  // on a list a + b that an Add left
        std::string after;
        bool vouched;  // the next Add need not read the list
    } cases[] = {
        {"an Add", [&](FaultFileSystem& fs) { return append_entries(list, n, fs); }, a + b + n, true},
        {"a Delete", [&](FaultFileSystem& fs) { return rewrite(fs, ""); }, a, true},
        {"a Change", [&](FaultFileSystem& fs) { return rewrite(fs, n); }, a + n, true},
        {"a streamed Add",
         [&](FaultFileSystem& fs) {
             return append_entries_from(
                 list, [&](ListSink& sink) { return sink.write(n) ? Status::success() : status_from_errno(errno); },
                 fs);
         },
         a + b + n, true},
        {"a replacement of the whole list",
         [&](FaultFileSystem& fs) {
             ListLock lock(list, ListLock::default_wait, fs);
             return replace_list(
                 lock, [&](ListSink& sink) { return sink.write(b) ? Status::success() : status_from_errno(errno); });
         },
         b, true},
        {"a drop of entries as they stream past",
         [&](FaultFileSystem& fs) {
             ListLock lock(list, ListLock::default_wait, fs);
             std::uint64_t dropped = 0;
             return drop_entries(
                 lock, [&](const ListReader& entry) { return entry.entry_start() == b_shown.offset; },
                 [] { return Status::success(); }, dropped);
         },
         a, true},
        {"a drop of entries from a list with a hand-made Ctrl-Z",
         [&](FaultFileSystem& fs) {
             // The hand edit makes the record left by the setup out of date. Since the list keeps
             // a tail behind a Ctrl-Z after the drop, its size is not the place for the next
             // entry, and the next Add has to read.
             fs.edit("list", a + b + "\x1atail");
             ListLock lock(list, ListLock::default_wait, fs);
             std::uint64_t dropped = 0;
             return drop_entries(
                 lock, [&](const ListReader& entry) { return entry.entry_start() == b_shown.offset; },
                 [] { return Status::success(); }, dropped);
         },
         a + "\x1atail", false},
        {"an Add that a hand-made Ctrl-Z sends before it",
         [&](FaultFileSystem& fs) {
             fs.edit("list", a + b + "\x1atail");
             return append_entries(list, n, fs);
         },
         a + b + n + "\x1atail", false},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        fs.put("list", a);
        ASSERT_TRUE(append_entries(list, b, fs).ok());
        Status written = test.write(fs);
        ASSERT_TRUE(written.ok()) << test.what << ": " << written.text;
        ASSERT_TRUE(fs.read("list") == test.after) << test.what;
        // The count is taken after the writer has finished, so its own reads are left out and the
        // later comparison sees those of the last Add alone.
        long reads = fs.count(list_reads);
        ASSERT_TRUE(append_entries(list, n, fs).ok()) << test.what;
        // The bytes are checked for both kinds of row: skipping the read is worth nothing if the
        // entry lands anywhere but where a full read would put it.
        EXPECT_TRUE(fs.read("list") == added_without_record(test.after, n)) << test.what;
        EXPECT_EQ(fs.count(list_reads) == reads, test.vouched) << test.what;
    }
}

// A Delete or Change on a list that no record vouches for (copied in, or
// written by hand) counts the list as it copies it, and leaves a record
// when what it wrote is whole entries: the next Add then appends without
// reading.
TEST(AddRecord, ARewriteOfAListWithoutARecordLeavesOneWhenItWroteWholeEntries) {
    std::string a = entries(1, 3000), b = entries(5000, 1), c = entries(6000, 2), n = entries(9000, 1);
    struct Case {
        const char* what;
        std::string before;  // put in place with no record
        std::string replacement;
        std::string after;
        bool vouched;  // the next Add need not read the list
    } cases[] = {
        {"a Delete of a middle entry", a + b + c, "", a + c, true},
        {"a Delete of the last entry", a + b, "", a, true},
        {"a Delete of the first entry", b + c, "", c, true},
        {"a Change", a + b + c, n, a + n + c, true},
        {"a Change of the last entry", a + b, n, a + n, true},
        {"a Delete before a last line without its line end", a + b + c + "tail", "", a + c + "tail", false},
        {"a Delete before a stray line", a + b + c + "stray\r\n", "", a + c + "stray\r\n", false},
        {"a Delete before a Ctrl-Z", a + b + c + "\x1a", "", a + c + "\x1a", false},
        {"a Change to bytes that are no whole entry", a + b + c, "x\r\n", a + "x\r\n" + c, false},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        fs.put("list", test.before);
        // The lists in the table start either with b or with a followed by b, so the entry to edit
        // is at 0 or at a.size().
        std::size_t at = test.before.compare(0, b.size(), b) == 0 ? 0 : a.size();
        ShownEntry shown = shown_entry_of(at, b);
        {
            // The block releases the lock before the Add below is made.
            ListLock lock(list, ListLock::default_wait, fs);
            Status written = rewrite_list(lock, {ListEdit{shown.offset, &shown, test.replacement}}, nullptr);
            ASSERT_TRUE(written.ok()) << test.what << ": " << written.text;
        }
        ASSERT_TRUE(fs.read("list") == test.after) << test.what;
        long reads = fs.count(list_reads);
        ASSERT_TRUE(append_entries(list, n, fs).ok()) << test.what;
        EXPECT_TRUE(fs.read("list") == added_without_record(test.after, n)) << test.what;
        EXPECT_EQ(fs.count(list_reads) == reads, test.vouched) << test.what;
    }
}

TEST(AddRecord, AListNotAsTheRecordSaysIsReadAndTheEntryStillPlacedRight) {
    std::string a = entries(1, 20), b = entries(100, 1), n = entries(200, 1);
    std::string made = a + b;
    std::string cut = made.substr(0, made.size() - 30);
    std::string same_size_ctrl_z = made;
    // The sixth byte of b becomes a Ctrl-Z, so the list now ends five bytes into b. A new entry
    // belongs right after a, while an append that went by the unchanged size would put it behind
    // the Ctrl-Z.
    same_size_ctrl_z[a.size() + 5] = '\x1a';
    std::string grown = made + "Half";
    struct Case {
        const char* what;
        // When set, the clock stands still from before the Add on, so the change leaves the list
        // with the same size and the same time as before. The list must then be read because the
        // time cannot tell the two states apart.
        bool racy;  // the recorded Add and the change fall in one tick of the clock
        // The changes take away one sign after another: time alone differs, size alone differs,
        // only the file itself is another one, or the record is not readable as ours. Each by
        // itself must be enough to send the Add back to reading.
        std::function<void(FaultFileSystem&)> change;
        std::string after_change;
    } cases[] = {
        {"changed by hand in place, the same size", false,
         [&](FaultFileSystem& fs) { fs.edit("list", same_size_ctrl_z); }, same_size_ctrl_z},
        {"cut short where ctime is not kept", false, [&](FaultFileSystem& fs) { fs.edit("list", cut, true); }, cut},
        {"replaced by another file of the same size and ctime", false,
         [&](FaultFileSystem& fs) { fs.replace("list", same_size_ctrl_z, true); }, same_size_ctrl_z},
        {"appended to by a writer that keeps no record", false, [&](FaultFileSystem& fs) { fs.edit("list", grown); },
         grown},
        {"changed within the tick of the recorded Add", true,
         [&](FaultFileSystem& fs) { fs.edit("list", same_size_ctrl_z); }, same_size_ctrl_z},
        {"given a record that is not one of ours", false,
         [&](FaultFileSystem& fs) {
             fs.edit("list", same_size_ctrl_z, true);
             set_record(fs, "kelvora-list 1 1 2 3");
         },
         same_size_ctrl_z},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        fs.put("list", a);
        fs.hold_clock(test.racy);
        ASSERT_TRUE(append_entries(list, b, fs).ok()) << test.what;
        ASSERT_TRUE(fs.read("list") == made);
        test.change(fs);
        ASSERT_TRUE(fs.read("list") == test.after_change) << test.what;
        std::string right = added_without_record(test.after_change, n);
        // If a blind append gave the right bytes too, the case would pass without showing
        // anything. This keeps each row one where trusting the old record leads to a wrong list.
        ASSERT_FALSE(right == test.after_change + n) << test.what << ": the case must need a read";
        long reads = fs.count(list_reads);
        ASSERT_TRUE(append_entries(list, n, fs).ok()) << test.what;
        EXPECT_TRUE(fs.read("list") == right) << test.what;
        EXPECT_GT(fs.count(list_reads), reads) << test.what;
    }
}

// On the real file system: the record goes in as an attribute, the lock
// file's bytes stay empty, and a change by hand is seen.
// What need not be counted goes through the kernel when it keeps its place
// in a page; shifted (by a replacement of another length), or where the
// file system refuses, it goes through memory. The bytes are the same.
TEST(RewriteList, CopiesInTheKernelWhatKeepsItsPlaceInAPageAndTheRestThroughMemory) {
    std::string a = entries(1, 1), b = entries(2, 2000);
    std::string same_length = a, longer = a;
    // Changing a bit keeps the length, so b stays at a.size() in the new file. The extra byte in
    // the other replacement moves b to a.size() + 1, another place within its page, and the kernel
    // copy is not used.
    same_length[0] ^= 1;
    longer.insert(0, "x");
    ShownEntry first = shown_entry_of(0, a);
    struct Case {
        const char* what;
        std::string replacement;
        bool refused;
        bool in_kernel;
    } cases[] = {
        {"the rest keeps its place", same_length, false, true},
        {"the rest is shifted", longer, false, false},
        {"the file system refuses", same_length, true, false},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        // Left by an Add, so that the record spares the rewrite a count.
        fs.put("list", a);
        ASSERT_TRUE(append_entries(list, b, fs).ok());
        long reads = fs.count(list_reads);
        // The refusal is switched on after the setup, so it affects only the rewrite. That rewrite
        // must fall back to memory and still succeed.
        fs.refuse_kernel_copy(test.refused);
        ListLock lock(list, ListLock::default_wait, fs);
        Status result = rewrite_list(lock, {ListEdit{0, &first, test.replacement}}, nullptr);
        ASSERT_TRUE(result.ok()) << test.what << ": " << result.text;
        EXPECT_TRUE(fs.read("list") == test.replacement + b) << test.what;
        // The entry is read to be checked; the rest only through memory.
        EXPECT_EQ(fs.count(list_reads) - reads > 1, !test.in_kernel) << test.what;
        // The count includes attempts that were refused, so it is above zero in the refused row
        // too. In the shifted row it must stay at zero, as the copy is not even tried.
        EXPECT_EQ(fs.count("copy_file_range") > 0, test.in_kernel || test.refused) << test.what;
    }
}

// A long rewrite starts the disk on what it has written while it goes on,
// in ranges that follow each other from the start of the new file, so that
// its fsync waits for little more than the last; in the kernel's copy,
// through memory and from a producer alike.
TEST(RewriteList, ALongRewriteStartsTheDiskOnItsNewFileOnTheWay) {
    // Some 17 MB: several ranges.
    std::string head = entries(1, 1), rest = entries(2, 120000);
    ShownEntry first = shown_entry_of(0, head);
    // The three rows lead the same amount of data through the three ways of writing: removing the
    // head shifts everything after it, replacing the head with itself shifts nothing, and the
    // producer hands over blocks of 100000 bytes.
    struct Case {
        const char* what;
        std::function<Status(const ListLock&)> rewrite;
        std::string after;
    } cases[] = {
        {"shifted, through memory",
         [&](const ListLock& lock) {
             return rewrite_list(lock, {ListEdit{0, &first, ""}}, nullptr);
         },
         rest},
        {"in place, in the kernel",
         [&](const ListLock& lock) {
             return rewrite_list(lock, {ListEdit{0, &first, head}}, nullptr);
         },
         head + rest},
        {"from a producer",
         [&](const ListLock& lock) {
             return replace_list(lock, [&](ListSink& sink) {
                 for (std::size_t at = 0; at < rest.size(); at += 100000)
                     if (!sink.write(std::string_view(rest).substr(at, 100000))) return status_from_errno(errno);
                 return Status::success();
             });
         },
         rest},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        fs.put("list", head);
        ASSERT_TRUE(append_entries(list, rest, fs).ok());
        ListLock lock(list, ListLock::default_wait, fs);
        Status result = test.rewrite(lock);
        ASSERT_TRUE(result.ok()) << test.what << ": " << result.text;
        ASSERT_TRUE(fs.read("list") == test.after) << test.what;
        // The ranges are asked for under the name the new file had while it was being written,
        // before it became the list.
        auto ranges = fs.writebacks(".list.kelvora-new");
        EXPECT_GE(ranges.size(), 2u) << test.what;
        // The end of the last range is carried along, and each range has to start there. The first
        // must start at 0, and ranges (0, S) and (S, S) bring covered to 2S, so neither a gap nor
        // an overlap gets through.
        std::uint64_t covered = 0;
        for (const auto& [offset, size] : ranges) {
            EXPECT_EQ(offset, covered) << test.what;
            EXPECT_GT(size, 0u) << test.what;
            covered = offset + size;
        }
        EXPECT_LE(covered, test.after.size()) << test.what;
        // The ranges need not reach the end of the file, since the fsync takes care of what is
        // left, but more than half must have been started by then.
        EXPECT_GT(covered, test.after.size() / 2) << test.what << ": the fsync is left with most of the file";
    }
}

// An entry shown by a reader of the very list that the record vouches for
// needs no count of the line ends before it; any change since, even one
// that keeps the entry's bytes at its offset, makes the rewrite count them.
TEST(RewriteList, AnEntryShownFromTheListTheRecordVouchesForIsNotCountedAgain) {
    std::string a = entries(1, 2000), b = entries(3000, 1), n = entries(4000, 1);
    // A line end fewer early on, the same size: b stays where it was, but
    // no longer starts an entry.
    std::string shifted = a + b;
    std::size_t lf = shifted.find("\r\n");
    // Two letters take the place of the CR LF, so the size and the offset of b stay the same. At
    // eleven lines an entry, the 2000 entries before b now have 21999 lines, and the first line of
    // b completes the last of them.
    shifted.replace(lf, 2, "zz");
    struct Case {
        const char* what;
        bool racy;
        bool shifted;
        Status::Kind kind;
        // Holding the clock makes even the unchanged list a counted one: a record made in the same
        // tick as the change it describes cannot rule out a later change in that tick.
        bool counted;
    } cases[] = {
        {"unchanged", false, false, Status::Kind::ok, false},
        {"changed by hand since it was read", false, true, Status::Kind::changed, true},
        {"unchanged, but recorded within the tick of its change", true, false, Status::Kind::ok, true},
        {"changed within the tick it was recorded in", true, true, Status::Kind::changed, true},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        fs.put("list", a);
        fs.hold_clock(test.racy);
        ASSERT_TRUE(append_entries(list, b, fs).ok());
        ListReader reader;
        ASSERT_TRUE(reader.open(list, fs).ok());
        // The entry is copied out while the reader stands on it, so after the loop this holds the
        // last entry, which is b. It comes from the reader and not from shown_entry_of because
        // only the reader knows which state of the list it was read from.
        ShownEntry shown;
        while (reader.next()) shown = reader.shown_entry();
        ASSERT_EQ(shown.offset, a.size());
        if (test.shifted) fs.edit("list", shifted);
        // Taking the count here leaves out the reads made by the reader above.
        long reads = fs.count(list_reads);
        ListLock lock(list, ListLock::default_wait, fs);
        Status result = rewrite_list(lock, {ListEdit{shown.offset, &shown, n}}, nullptr);
        EXPECT_EQ(result.kind, test.kind) << test.what << ": " << result.text;
        EXPECT_TRUE(fs.read("list") == (test.kind == Status::Kind::ok ? a + n : shifted)) << test.what;
        // One read is allowed for comparing the entry's own bytes. More than one means that the
        // line ends before it were counted.
        EXPECT_EQ(fs.count(list_reads) - reads > 1, test.counted) << test.what;
    }
}

// Another writer rewrote the list since the entry was shown, and the record
// vouches for its new list: where the entry was, the same eleven lines now
// stand across two entries, and only a count can tell.
TEST(RewriteList, AnEntryShownFromAnEarlierListIsCountedEvenWhenTheRecordVouchesForTheNewOne) {
    // The entry is split into its lines to build a list where they stand in other entries. Each
    // line keeps its line end, so joining the lines gives b again.
    std::string b = entries(1, 1);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < b.size();) {
        std::size_t end = b.find('\n', at) + 1;
        lines.push_back(b.substr(at, end - at));
        at = end;
    }
    // Six lines of 4 bytes make 24 bytes, and so do "ab" with its line end and ten empty lines: 4
    // + 10 * 2. The bytes of b therefore start at offset 24 in both lists.
    std::string six = "pp\r\npp\r\npp\r\npp\r\npp\r\npp\r\n";
    std::string before = "ab\r\n";  // an entry of ten empty lines after it, as long as six
    for (int i = 0; i < 10; ++i) before += "\r\n";
    ASSERT_EQ(before.size(), six.size());
    std::string straddling = six;
    for (std::size_t i = 0; i < lines.size(); ++i) straddling += lines[i];
    // The new list has 6 + 11 + 5 = 22 lines, which is two whole entries. The first takes the
    // first five lines of b and the second takes the other six, so a deletion at offset 24 would
    // cut through both.
    straddling += "q\r\nq\r\nq\r\nq\r\nq\r\n";
    ASSERT_EQ(straddling.substr(six.size(), b.size()), b);

    FaultFileSystem fs(dir);
    ASSERT_TRUE(append_entries(list, before + b, fs).ok());
    ListReader reader;
    ASSERT_TRUE(reader.open(list, fs).ok());
    ShownEntry shown;
    while (reader.next()) shown = reader.shown_entry();
    ASSERT_EQ(shown.offset, before.size());
    ListLock lock(list, ListLock::default_wait, fs);
    // The replacement leaves a record that fits the new list, so the record being up to date is
    // not enough. What has to match is the list the entry was shown from, and that one is gone.
    // The same lock serves both the replacement and the rewrite.
    ASSERT_TRUE(replace_list(lock, [&](ListSink& sink) {
                    return sink.write(straddling) ? Status::success() : status_from_errno(errno);
                }).ok());
    Status result = rewrite_list(lock, {ListEdit{shown.offset, &shown, ""}}, nullptr);
    EXPECT_EQ(result.kind, Status::Kind::changed) << result.text;
    EXPECT_TRUE(fs.read("list") == straddling);
}

// Once the new list is renamed into place the change has happened: a
// directory that cannot be synced after it gives ok with a warning.
TEST(ListWrites, ADirectoryThatCannotBeSyncedAfterTheRenameIsAWarning) {
    std::string a = entries(1, 3), b = entries(10, 1), n = entries(20, 1);
    ShownEntry b_shown = shown_entry_of(a.size(), b);
    auto produce = [&](ListSink& sink) { return sink.write(n) ? Status::success() : status_from_errno(errno); };
    struct Case {
        const char* what;
        bool exists;
        std::function<Status(FaultFileSystem&)> write;
        std::string after;
        // The warning belongs to the writers that put a new file in place by a rename, the first
        // Add included. An Add that appends to the existing file has no directory change to sync
        // and must stay without one.
        bool warned;
    } cases[] = {
        {"the first Add", false, [&](FaultFileSystem& fs) { return append_entries(list, n, fs); }, n, true},
        {"an Add that appends", true, [&](FaultFileSystem& fs) { return append_entries(list, n, fs); }, a + b + n,
         false},
        {"a Delete", true,
         [&](FaultFileSystem& fs) {
             ListLock lock(list, ListLock::default_wait, fs);
             return rewrite_list(lock, {ListEdit{b_shown.offset, &b_shown, ""}}, nullptr);
         },
         a, true},
        {"a streamed Add", true, [&](FaultFileSystem& fs) { return append_entries_from(list, produce, fs); }, a + b + n,
         true},
        {"a replacement of the whole list", true,
         [&](FaultFileSystem& fs) {
             ListLock lock(list, ListLock::default_wait, fs);
             return replace_list(lock, produce);
         },
         n, true},
        {"a drop of entries streamed past", true,
         [&](FaultFileSystem& fs) {
             ListLock lock(list, ListLock::default_wait, fs);
             std::uint64_t dropped = 0;
             return drop_entries(
                 lock, [&](const ListReader& entry) { return entry.entry_start() == b_shown.offset; },
                 [] { return Status::success(); }, dropped);
         },
         a, true},
    };
    for (const Case& test : cases) {
        FaultFileSystem fs(dir);
        if (test.exists) fs.put("list", a + b);
        // Opening the directory fails with EACCES from here on, after the list has been put in
        // place. The result must still be ok, as a failure would tell the caller that the list had
        // not changed.
        fs.refuse_directory_open(true);
        Status result = test.write(fs);
        EXPECT_TRUE(result.ok()) << test.what << ": " << result.text;
        EXPECT_EQ(result.warning, test.warned ? "the directory could not be synced: Permission denied" : "")
            << test.what;
        EXPECT_TRUE(fs.read("list") == test.after) << test.what;
    }
}

TEST(AddRecord, OnDiskAHandEditAfterTheRecordIsSeen) {
    std::string a = entries(1, 5), n = entries(50, 1);
    e2e::Host host;
    ASSERT_TRUE(append_entries(host.path("list"), a).ok());
    char value[256];
    // Without a stored record the Add below would read the list anyway and the test would show
    // nothing, so it is skipped where the attribute cannot be read back.
    if (::getxattr(host.path("list.lock").c_str(), "user.kelvora.list", value, sizeof value) < 0)
        GTEST_SKIP() << "this file system keeps no extended attributes: " << std::strerror(errno);
    std::string edited = a;
    // The Ctrl-Z goes 40 bytes before the end, inside the fifth and last entry. The size of the
    // list does not change, so the edit has to be noticed by other means.
    edited[a.size() - 40] = '\x1a';
    {
        // The file is opened without O_TRUNC and one byte is written at its offset, so the same
        // file keeps all its other bytes.
        int fd = ::open(host.path("list").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "\x1a", 1, static_cast<off_t>(a.size() - 40)), 1);
        ::close(fd);
    }
    ASSERT_TRUE(append_entries(host.path("list"), n).ok());
    std::string last = entries(5, 1);
    // The list now ends inside the fifth entry, so only four are whole. The new entry goes after
    // the fourth, and what is left of the fifth, with the Ctrl-Z in it, follows unaltered.
    EXPECT_TRUE(host.read("list") == a.substr(0, a.size() - last.size()) + n + edited.substr(a.size() - last.size()));
    EXPECT_EQ(host.read("list.lock"), "");
}

}  // namespace record

}  // namespace
