// Add, field input through it, and the append, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "list/list_writer.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::confirm_question;
using e2e::crlf;
using e2e::Entry;
using e2e::entry_aborted;
using e2e::entry_added;
using e2e::menu;
using e2e::preview_heading;
using e2e::ruler;

namespace {

using e2e::Question;
using e2e::questions;

std::string not_added(const std::string& why) { return e2e::not_written("add", why); }

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The questions, each with its ruler and the echo of its answer.
std::string dialogue(std::vector<std::string> echoes) {
    // A case may list just its first echoes; the rest are taken as empty. Without this the loop
    // below would read past the end of a short vector.
    echoes.resize(10);
    std::string out;
    for (int i = 0; i < 10; ++i) out += questions[i].prompt + ruler(questions[i].length) + echoes[i] + "\n";
    return out;
}

using e2e::preview;

using e2e::typed;

std::vector<std::string> echoes_of(const Entry& e) {
    std::vector<std::string> echoes;
    // Holds for answers typed without erased or dropped keys, where the echo is the value itself.
    // The owner is not asked for, so ten questions fill an entry of eleven lines.
    for (const Question& q : questions) echoes.push_back(e.*q.field);
    return echoes;
}

// The whole output of "a", the answers, confirmation key and "q".
std::string add_then_quit(const std::vector<std::string>& echoes, const Entry& shown, const std::string& outcome) {
    // The menu echoes a and q, but the confirmation key is not echoed and so has no place here.
    return crlf(menu + "a\n" + dialogue(echoes) + preview_heading + preview(shown) + confirm_question + outcome + menu +
                "q\n");
}

// The added message comes out even when the write then fails, and the reason follows it; tests of
// a failure pass that reason as after.
std::string added_then_quit(const Entry& e, const std::string& after = "") {
    return add_then_quit(echoes_of(e), e, entry_added(e.name) + after);
}

Entry owned(Entry e, const std::string& owner = "sam") {
    e.owner = owner;
    return e;
}

std::set<std::string> names(const std::map<std::string, std::string>& files) {
    std::set<std::string> out;
    for (const auto& file : files) out.insert(file.first);
    return out;
}

// The lock file stays beside the list after a write. Comparing the full set of names also shows a
// temporary file left behind.
const std::set<std::string> list_and_lock = {"list", "list.lock"};

struct InputCase {
    const char* what;
    std::string keys;                 // the ten answers
    std::vector<std::string> echoes;  // what each question echoes
    Entry stored;                     // and what is stored (owner added)
};

std::vector<InputCase> input_cases() {
    auto with = [](std::string Entry::*field, std::string value) {
        Entry e;
        e.*field = std::move(value);
        return e;
    };
    Entry longest;
    // The letter follows from the length, T for the 19 characters of the name and H for the 7 of
    // the baud, so two answers stored in each other's place can be told apart by more than their
    // length.
    for (const Question& q : questions)
        longest.*q.field = std::string(q.length, static_cast<char>('A' + q.length % 26));
    // Baud is the seventh question, though the third line of a stored entry. Six Enters pass the
    // questions before it, the seventh digit ends the baud by itself and the 8 starts the hours;
    // two more Enters make ten answers.
    Entry baud_hours;
    baud_hours.baud = "1234567";
    baud_hours.hours = "8";
    Entry name_and_phone;
    name_and_phone.name = "Moon";
    name_and_phone.phone = "5550";
    // The keys of a row must answer all ten questions, or the y sent after them becomes an answer.
    // A name of 19 characters takes no Enter, so one Enter for the phone and eight for the others
    // complete the ten.
    return {
        {"all answers empty", repeat("\r", 10), {}, Entry{}},
        {"backspace erases, and prints nothing with nothing held",
         "\ba\bb\r" + repeat("\r", 9),
         {"a\b \bb"},
         with(&Entry::name, "b")},
        {"DEL erases like Backspace; Ctrl-C is neither echoed nor stored",
         "xy\x7f\x03z\r" + repeat("\r", 9),
         {"xy\b \bz"},
         with(&Entry::name, "xz")},
        {"an escape sequence is neither echoed nor stored; CP437 bytes pass through",
         "\x1b[1mHi\xdb\r" + repeat("\r", 9),
         {"Hi\xdb"},
         with(&Entry::name, "Hi\xdb")},
        {"Ctrl-J ends input and is neither echoed nor stored",
         "ab\n" + repeat("\r", 9),
         {"ab"},
         with(&Entry::name, "ab")},
        {"Ctrl-Z is neither echoed nor stored",
         "a\x1a"
         "b\r" +
             repeat("\r", 9),
         {"ab"},
         with(&Entry::name, "ab")},
        {"a zero byte is neither echoed nor stored",
         std::string("ab\0cd\r", 6) + repeat("\r", 9),
         {"abcd"},
         with(&Entry::name, "abcd")},
        {"a 19-character name ends without Enter; the Enter leaves the phone empty",
         std::string(19, 'N') + "\r" + repeat("\r", 8),
         {std::string(19, 'N')},
         with(&Entry::name, std::string(19, 'N'))},
        {"CR LF for Enter is one Enter", "Moon\r\n5550\r\n" + repeat("\r\n", 8), {"Moon", "5550"}, name_and_phone},
        {"a 7-character baud; the key after it answers the hours",
         repeat("\r", 6) + "12345678\r" + "\r\r",
         {"", "", "", "", "", "", "1234567", "8"},
         baud_hours},
        {"every answer at its longest", typed(longest), echoes_of(longest), longest},
    };
}

TEST(Add, FieldInputAsTypedAndTheEntryAsStored) {
    for (const InputCase& test : input_cases()) {
        e2e::Host host;
        // The y confirms and the q quits from the menu, so a key too many or too few in a row
        // shifts the session and shows in the output.
        auto result = e2e::run(host, "a" + test.keys + "yq");
        EXPECT_EQ(result.out, add_then_quit(test.echoes, test.stored, entry_added(test.stored.name))) << test.what;
        EXPECT_EQ(host.read("list"), e2e::list_bytes({owned(test.stored)})) << test.what;
        EXPECT_EQ(result.status, 0) << test.what;
    }
}

TEST(Add, OnlyYStoresTheEntryAndTheKeyIsNotEchoed) {
    Entry old1 = e2e::sample_entry(1, "ann"), old2 = e2e::sample_entry(2), fresh = e2e::sample_entry(3);
    // ESC [ A must count as one key: bytes left over from it would be read by the menu before the
    // q.
    for (std::string key : std::vector<std::string>{"Y", "y", "N", "n", "\r", " ", "\x1b", "\x1b[A"}) {
        bool stores = key == "Y" || key == "y";
        // Without a list beforehand, a refusal must create neither the list nor a lock file.
        for (bool existing : {false, true}) {
            e2e::Host host;
            if (existing) host.write("list", e2e::list_bytes({old1, old2}));
            auto result = e2e::run(host, "a" + typed(fresh) + key + "q");
            std::string outcome = stores ? entry_added(fresh.name) : entry_aborted;
            EXPECT_EQ(result.out, add_then_quit(echoes_of(fresh), fresh, outcome)) << int(key[0]);
            std::vector<Entry> after;
            if (existing) after = {old1, old2};
            if (stores) after.push_back(owned(fresh));
            if (after.empty())
                EXPECT_TRUE(host.files().empty()) << int(key[0]);
            else
                EXPECT_EQ(host.read("list"), e2e::list_bytes(after)) << int(key[0]);
        }
    }
}

TEST(Add, EnterAfterA63CharacterSecondLineAnswersTheQuestion) {
    e2e::Host host;
    Entry e;
    e.features2 = std::string(63, 'f');
    // The 63rd character ends the tenth answer by itself, so the Enter typed after it is taken as
    // a no by the Y/N question, and the q reaches the menu.
    auto result = e2e::run(host, "a" + repeat("\r", 9) + e.features2 + "\rq");
    EXPECT_EQ(result.out, add_then_quit(echoes_of(e), e, entry_aborted));
    EXPECT_TRUE(host.files().empty());
}

TEST(Add, EndOfInputDuringTheQuestionsOrAtTheConfirmationWritesNothing) {
    Entry fresh = e2e::sample_entry(3);
    std::string old = e2e::list_bytes({e2e::sample_entry(1)});
    // The input ends at the first question, inside the second answer, inside the tenth and at the
    // confirmation.
    for (std::string keys :
         std::vector<std::string>{"a", "aMoon\r55", "a" + repeat("\r", 9) + "half", "a" + typed(fresh)}) {
        for (bool existing : {false, true}) {
            e2e::Host host;
            if (existing) host.write("list", old);
            auto result = e2e::run(host, keys);
            EXPECT_FALSE(result.timed_out) << keys;
            // Status 1 tells a lost caller from the 0 of a q. The files are compared as a whole
            // below: not even a lock file may appear before the caller has said yes.
            EXPECT_EQ(result.status, 1) << keys;
            if (existing)
                EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", old}})) << keys;
            else
                EXPECT_TRUE(host.files().empty()) << keys;
        }
    }
}

TEST(Add, AListThatCannotBeOpenedIsReportedAndTheMenuComesBack) {
    e2e::Host host;
    host.mkdir("adir");
    host.write("readonly", "");
    ::chmod(host.path("readonly").c_str(), 0444);
    // A directory and a path whose parent is missing; the parent must not be created on the way.
    std::vector<std::string> lists = {"adir", "nodir/list"};
    if (::geteuid() != 0) lists.push_back("readonly");  // root writes it anyway
    Entry fresh = e2e::sample_entry(4);
    for (const auto& list : lists) {
        auto result = e2e::run(host, "a" + typed(fresh) + "yq", std::vector<std::string>{list, "sam"});
        EXPECT_EQ(result.out, added_then_quit(fresh, e2e::cannot_open_to_write + "\n")) << list;
        EXPECT_EQ(result.status, 0) << list;
    }
    EXPECT_EQ(host.read("readonly"), "");
    EXPECT_FALSE(host.exists("nodir"));
}

// Refused at the start, before a caller types an entry that could not be kept.
TEST(Add, AnAccountThatWouldSplitTheEntryIsRefused) {
    e2e::Host host;
    Entry fresh = e2e::sample_entry(5);
    // The owner is a line of the stored entry, so an LF in it would make twelve lines of eleven,
    // and a Ctrl-Z would end the list in the middle of the entry.
    for (std::string account : {"sa\nm", "sa\rm", "sa\x1am"}) {
        auto result = e2e::run(host, "a" + typed(fresh) + "yq", std::vector<std::string>{"list", account});
        // The refusal is the whole output, without a menu, and status 2 sets it apart from the 1
        // of a lost caller.
        EXPECT_EQ(result.out, "kelvora: refused an account that holds a control character\r\n");
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(host.files().empty());
    }
}

// Where a new entry goes in a list file as it stands.
TEST(Add, TheNewEntryGoesWhereEveryReaderSeesItWhole) {
    // The new entry n goes behind the last whole entry before the first Ctrl-Z, and in front of a
    // partial one, whose lines would otherwise be counted as its first. Where an entry lacks just
    // its last line end, that is supplied and the entry counts as whole: a and the shortened b
    // become a + b + n.
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2, "ann")});
    Entry fresh = e2e::sample_entry(6);
    std::string n = e2e::list_bytes({owned(fresh)});
    // All of b but its last line. The search starts at size - 2 to skip the final LF, finds the
    // one before it, and the + 1 keeps that one. Ten lines of eleven are still a partial entry.
    std::string ten_lines = b.substr(0, b.rfind('\n', b.size() - 2) + 1);
    // More than one read block before the Ctrl-Z.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += e2e::list_bytes({e2e::sample_entry(i)});
    struct Case {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"empty file", "", n},
        {"ends in CR LF", a, a + n},
        {"a partial entry of one line", a + "x\n", a + n + "x\n"},
        {"a partial entry without its line end", a + "Half", a + n + "Half"},
        {"CR does not end a line", a + "Half\r", a + n + "Half\r"},
        {"CR after the last line end", a + "\r\r", a + "\r\r" + n},
        {"the last entry lacks only its last line end", a + b.substr(0, b.size() - 2), a + b + n},
        {"a partial entry of ten lines", a + ten_lines, a + n + ten_lines},
        {"Ctrl-Z after whole entries", a + "\x1a" + b, a + n + "\x1a" + b},
        {"Ctrl-Z first", "\x1a" + b, n + "\x1a" + b},
        {"Ctrl-Z inside a line", a + "Half\x1a" + b, a + n + "Half\x1a" + b},
        {"Ctrl-Z in the last line of an entry", a + b.substr(0, b.size() - 2) + "\x1atail", a + b + n + "\x1atail"},
        {"two Ctrl-Z and a tail without a line end", a + "\x1a\x1atail", a + n + "\x1a\x1atail"},
        {"Ctrl-Z past the first read block", big + "Half\x1atail", big + n + "Half\x1atail"},
    };
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", test.before);
        auto result = e2e::run(host, "a" + typed(fresh) + "yq");
        EXPECT_EQ(result.out, added_then_quit(fresh)) << test.what;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print lists of over 3 MiB.
        EXPECT_TRUE(host.read("list") == test.after) << test.what;
        EXPECT_EQ(names(host.files()), list_and_lock) << test.what;
    }
}

TEST(Add, TheRewriteKeepsModeAndOwnerAndReplacesTheFileBehindALink) {
    e2e::Host host;
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)});
    host.mkdir("real");
    // The Ctrl-Z forces a rewrite, since an entry appended behind it would not be read. A rewrite
    // makes a new file, whose mode and owner have to be carried over from the old one.
    host.write("real/board.lst", a + "\x1a" + b);
    ASSERT_EQ(::chmod(host.path("real/board.lst").c_str(), 0640), 0);
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(host.path("real/board.lst").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::symlink("real/board.lst", host.path("list").c_str()), 0);
    Entry fresh = e2e::sample_entry(7);
    auto result = e2e::run(host, "a" + typed(fresh) + "yq");
    EXPECT_EQ(result.out, added_then_quit(fresh));
    EXPECT_EQ(host.read("real/board.lst"), a + e2e::list_bytes({owned(fresh)}) + "\x1a" + b);
    struct stat link, info;
    // lstat looks at the link itself: a rename onto the path of the link would have put a plain
    // file in its place. The stat below follows the link to the real file.
    ASSERT_EQ(::lstat(host.path("list").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(::stat(host.path("real/board.lst").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
    // One lock for the list, whatever path reaches it.
    EXPECT_EQ(names(host.files()), (std::set<std::string>{"real/board.lst", "real/board.lst.lock"}));
}

// A write that fails part way leaves the list as it was.
TEST(Add, AFileSizeLimitLeavesTheListAsItWas) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)});
    std::string with_ctrl_z = a + "\x1a" + "tail";
    // A limit equal to the list's size lets no byte in. With 20 bytes more, part of the entry is
    // written and has to be taken out again. In the last row the new file would pass its limit, as
    // the eleven line ends of an entry alone make 22 bytes.
    struct Case {
        const char* what;
        std::string list;
        long limit;
        std::string why;
    } cases[] = {
        {"no room at all", a, static_cast<long>(a.size()), "File too large"},
        {"room for part of it", a, static_cast<long>(a.size() + 20), "the disk is full or the file is too large"},
        {"the rewrite before a Ctrl-Z", with_ctrl_z, static_cast<long>(with_ctrl_z.size() + 20), "File too large"},
    };
    Entry fresh = e2e::sample_entry(8);
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", test.list);
        e2e::Options options;
        options.file_size_limit = test.limit;
        auto result = e2e::run(host, "a" + typed(fresh) + "yq", options);
        EXPECT_EQ(result.out, added_then_quit(fresh, not_added(test.why))) << test.what;
        // The lock file is there because the lock is taken before the write is tried. No temporary
        // file may remain from the rewrite.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", test.list}, {"list.lock", ""}}))
            << test.what;
    }
}

// A tiny file system of its own, filled up; needs the right to mount.
class FullDisk {
public:
    // The mount point has to exist before the mount. Declare a FullDisk after its Host, so that it
    // is destroyed, and unmounted, first.
    explicit FullDisk(const e2e::Host& host) : dir_(host.path("disk")) {
        host.mkdir("disk");
        mounted_ = ::mount("kelvora-test", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    void fill() const {
        int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(4096, 'x');
        // Runs until write reports an error or writes nothing; a short write counts as progress,
        // and the next call meets the full disk.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST(Add, AFullDiskLeavesTheListAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    std::string a = e2e::list_bytes({e2e::sample_entry(1)});
    // Whole entries that fill their last page exactly, and that leave a little room.
    auto entries_of_size = [&](std::size_t size) {
        Entry padded = e2e::sample_entry(2);
        std::string without = e2e::list_bytes({padded});
        // size must be at least the length of both entries together, as the subtraction is
        // unsigned. The padding goes into one field, so the entry keeps its eleven lines.
        padded.features1.append(size - a.size() - without.size(), 'x');
        return a + e2e::list_bytes({padded});
    };
    // At 4096 bytes the list's last page is full and an append needs a new one, which a full disk
    // cannot give, so nothing is written. At 4056 there are 40 bytes left in the page: part of the
    // entry goes in and must be cut off again.
    std::string page = entries_of_size(4096);
    std::string short_of_page = entries_of_size(4096 - 40);
    struct Case {
        const char* what;
        std::string list, why;
    } cases[] = {
        {"no room at all", page, "No space left on device"},
        {"room for part of it", short_of_page, "the disk is full or the file is too large"},
    };
    Entry fresh = e2e::sample_entry(10);
    for (const Case& test : cases) {
        e2e::Host host;
        FullDisk disk(host);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        host.write("disk/list", test.list);
        // Filled after the list is in place, so that the room left for the entry is what the
        // list's own last page still has.
        disk.fill();
        auto result = e2e::run(host, "a" + typed(fresh) + "yq", std::vector<std::string>{"disk/list", "sam"});
        EXPECT_EQ(result.out, added_then_quit(fresh, not_added(test.why))) << test.what;
        EXPECT_EQ(host.read("disk/list"), test.list) << test.what;
    }
}

// Runs Add for entries first .. first+count-1 at once, each by its own owner.
std::vector<Entry> add_at_once(const e2e::Host& host, int first, int count) {
    std::vector<Entry> fresh;
    for (int i = first; i < first + count; ++i) fresh.push_back(e2e::sample_entry(i, "u" + std::to_string(i)));
    // Sized before the threads start, so that each can write its own element without a lock and
    // none is moved meanwhile.
    std::vector<e2e::Result> results(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            // i is captured by value, as the loop goes on changing it. The account is the entry's
            // own owner, so what is stored equals fresh[i].
            results[i] = e2e::run(host, "a" + typed(fresh[i]) + "yq", std::vector<std::string>{"list", fresh[i].owner});
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(results[i].out, added_then_quit(fresh[i]));
        EXPECT_EQ(results[i].status, 0);
    }
    return fresh;
}

void expect_holds_exactly(const std::string& data, const std::vector<Entry>& expected) {
    std::vector<e2e::StoredEntry> entries;
    ASSERT_TRUE(e2e::split_entries(data, entries));
    EXPECT_EQ(entries.size(), expected.size());
    // The callers finish in no fixed order, so the entries are compared as multisets, which also
    // tell a doubled entry from one stored once.
    std::multiset<std::string> want, got;
    for (const e2e::StoredEntry& e : entries) got.insert(e.bytes);
    for (const Entry& e : expected) want.insert(e2e::list_bytes({e}));
    EXPECT_TRUE(got == want);
}

TEST(Add, ThirtyCallersAddingAtOnceLeaveThirtyWholeEntries) {
    // On a plain list each add appends; behind a Ctrl-Z each one rewrites.
    for (std::string tail : {std::string(), std::string("\x1a") + "kept"}) {
        e2e::Host host;
        if (!tail.empty()) host.write("list", tail);
        std::vector<Entry> fresh = add_at_once(host, 100, 30);
        std::string data = host.read("list");
        // Guards the subtractions below, which would wrap for a file shorter than the tail.
        ASSERT_GE(data.size(), tail.size());
        EXPECT_EQ(data.substr(data.size() - tail.size()), tail);
        data.resize(data.size() - tail.size());
        EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 330);
        expect_holds_exactly(data, fresh);
        EXPECT_EQ(names(host.files()), list_and_lock);
    }
}

TEST(Add, AnAppendRacingARewriteLosesNothing) {
    e2e::Host host;
    Entry first = e2e::sample_entry(1);
    std::string first_bytes = e2e::list_bytes({first});
    host.write("list", first_bytes);
    bool done = false;
    int rewrites = 0;
    std::thread rewriter([&] {
        // Replaces the first entry with itself, over and over: a new file each time.
        while (!__atomic_load_n(&done, __ATOMIC_SEQ_CST)) {
            {
                // The lock is freed at the end of this inner block, before the sleep, so that the
                // adders get a turn.
                ListLock lock(host.path("list"));
                if (!lock.held()) continue;
                ShownEntry shown = shown_entry_of(0, first_bytes);
                // An adder that opened the list before this and wrote after it would append to the
                // file just replaced, and its entry would be gone. Its lock therefore has to cover
                // the open as well as the write.
                Status r = rewrite_list(lock, {{0, &shown, first_bytes}}, nullptr);
                EXPECT_TRUE(r.ok()) << r.text;
                ++rewrites;
            }
            // Callers rewrite between key presses; a writer that re-locks at
            // once would starve the adders, which poll for the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<Entry> fresh = add_at_once(host, 200, 20);
    __atomic_store_n(&done, true, __ATOMIC_SEQ_CST);
    rewriter.join();
    // Read after the join, so the plain int is no longer shared. Without a single rewrite the test
    // would say nothing about the race.
    EXPECT_GT(rewrites, 0);
    std::string data = host.read("list");
    ASSERT_EQ(data.substr(0, first_bytes.size()), first_bytes);
    expect_holds_exactly(data.substr(first_bytes.size()), fresh);
}

TEST(Add, ABusyListIsReportedAfterAFewSecondsAndNothingIsWritten) {
    e2e::Host host;
    std::string old = e2e::list_bytes({e2e::sample_entry(1)});
    host.write("list", old);
    // Held to the end of the test, so the run cannot get the lock and has to give up by itself.
    ListLock other(host.path("list"));
    ASSERT_TRUE(other.held());
    Entry fresh = e2e::sample_entry(11);
    auto result = e2e::run(host, "a" + typed(fresh) + "yq");
    EXPECT_EQ(result.out, added_then_quit(fresh, not_added("the list file is busy, try again in a moment")));
    EXPECT_EQ(host.read("list"), old);
}

TEST(Add, NoLockIsHeldWhileWaitingForAKey) {
    e2e::Host host;
    e2e::PtySession session(host);
    Entry fresh = e2e::sample_entry(12);
    // Each read_until waits for a prompt before the next keys are sent, so the lock is probed
    // while the program stands at a known question.
    session.read_until(crlf(menu));
    session.send("a" + typed(fresh));
    session.read_until("(Y/N) ");
    {
        // With no time to wait, the probe fails at once if the program holds the lock. The block
        // frees it again before the y is sent, or the probe itself would keep the list busy.
        ListLock probe(host.path("list"), std::chrono::milliseconds(0));
        EXPECT_TRUE(probe.held());
    }
    session.send("y");
    session.read_until(crlf(menu));
    {
        ListLock probe(host.path("list"), std::chrono::milliseconds(0));
        EXPECT_TRUE(probe.held());
    }
    session.send("q");
    session.wait_exit();
    EXPECT_EQ(host.read("list"), e2e::list_bytes({owned(fresh)}));
}

}  // namespace
