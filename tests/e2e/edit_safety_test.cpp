// Change, Delete and Add touch only the entry the caller saw, whatever other
// writers do to the list meanwhile: real processes on a real file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

// Runs the real program on a list file that changes or is oddly shaped, then compares the screen
// text and the list's bytes with what is expected. The interactive tests hold a PtySession at a
// question, alter the list by an in-place rewrite or by a second run, and only then send the final
// y. The others race several runs through two paths, or start from a list with a partial or a very
// long entry. The expected file is built with bytes_of, so a stray, lost or moved byte fails the
// comparison.
std::string not_written(const std::string& verb) { return e2e::not_written(verb, e2e::changed_meanwhile); }

std::string bytes_of(const std::vector<Entry>& entries) { return e2e::list_bytes(entries); }

using e2e::typed;

// What an editor such as nano does on save: the same file, cut and written.
void rewrite_in_place(const e2e::Host& host, const std::string& bytes) {
    // There is no O_CREAT: the list must exist already, and it keeps its inode, so a program that
    // has it open sees the new bytes.
    int fd = ::open(host.path("list").c_str(), O_WRONLY | O_TRUNC);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The seed fills the other fields; the name is set apart so that a test can control its length.
Entry entry(const std::string& name, const std::string& owner, int seed) {
    Entry e = e2e::sample_entry(seed, owner);
    e.name = name;
    return e;
}

// Hand edits in place between the question and the caller's Y.
TEST(EditSafety, AnEntryEditedInPlaceMeanwhileIsNeverWritten) {
    Entry first = entry("First Board", "bob", 1), mine = entry("Mine", "sam", 2), third = entry("Third", "bob", 3);
    Entry first_short = first, mine_patched = mine;
    // Six bytes fewer, so every later entry moves six bytes towards the start and an offset
    // remembered for Mine no longer points at it.
    first_short.name = "First";
    // Size and offsets stay as they were here, so only comparing the entry's bytes can reveal the
    // edit.
    mine_patched.name = "Minf";  // the same length
    const std::vector<Entry> before = {first, mine, third};
    // The y picks the entry, and ten Enters keep its ten answers; the owner is not asked for. That
    // leaves the session at the last question.
    const std::string change_keys = "y" + std::string(10, '\r');
    struct Case {
        const char* what;
        std::string command, keys_first, wait_for;
        std::vector<Entry> meddled;
    } cases[] = {
        {"Delete: an entry before it shortened", "d", "", "(Y/N, Q to quit) ", {first_short, mine, third}},
        {"Delete: the entry patched, same length", "d", "", "(Y/N, Q to quit) ", {first, mine_patched, third}},
        {"Change: an entry before it shortened", "c", change_keys, "Is this okay? (Y/N) ", {first_short, mine, third}},
        {"Change: the entry patched, same length",
         "c",
         change_keys,
         "Is this okay? (Y/N) ",
         {first, mine_patched, third}},
    };
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", bytes_of(before));
        e2e::PtySession session(host);
        session.read_until(crlf(menu));
        session.send(test.command + test.keys_first);
        // The question must be on the screen before the list is rewritten, or the program might
        // read the edited list from the start and rightly accept the y.
        session.read_until(test.wait_for);
        rewrite_in_place(host, bytes_of(test.meddled));
        session.send("y");
        std::string verb = test.command == "d" ? "delete" : "change";
        // The menu after the message shows that a refused edit does not end the session.
        EXPECT_EQ(session.read_until(crlf(menu)), crlf(not_written(verb) + menu)) << test.what;
        session.send("q");
        session.wait_exit();
        // The hand edit must survive whole: neither the old bytes put back nor the caller's change
        // laid over it.
        EXPECT_TRUE(host.read("list") == bytes_of(test.meddled)) << test.what;
    }
}

// ann shapes her entries so that, once her first is gone, eleven lines across
// her last entry and sam's hold the same bytes as her second, at its old
// offset. Node 1 works on that second entry; node 2 deletes the first.
TEST(EditSafety, ShapedEntriesCannotTurnAnEditOntoAnotherOwnersEntry) {
    Entry sams = entry("SamBoard", "sam", 4);
    Entry a3 = entry("Ann Three", "ann", 5);
    // This line becomes the owner line of the second entry below, so it has to be ann for node 1
    // to be offered that entry as hers.
    a3.voice = "ann";
    // The second entry is the third's lines after its name, then sam's name.
    Entry a2;
    a2.name = a3.phone;
    a2.phone = a3.baud;
    a2.baud = a3.hours;
    a2.hours = a3.os;
    a2.os = a3.software;
    a2.software = a3.features1;
    a2.features1 = a3.features2;
    a2.features2 = a3.sysop;
    a2.sysop = a3.owner;
    a2.owner = a3.voice;
    a2.voice = sams.name;
    // The first is as long as the second and the third's name line.
    Entry a1 = entry("Ann One", "ann", 6);
    a1.features1.clear();
    // The 2 is the CR LF of the name line. "Ann Three" takes 9 + 2 = 11 bytes, so if the second
    // entry has N bytes the first gets N + 11. With the first gone, the second's old offset N + 11
    // falls just past the third's name line.
    std::size_t wanted = bytes_of({a2}).size() + a3.name.size() + 2;
    // The size is taken while features1 is still empty, so the difference is exactly the padding
    // needed.
    a1.features1.assign(wanted - bytes_of({a1}).size(), 'x');
    ASSERT_EQ(bytes_of({a1}).size(), wanted);
    const std::vector<Entry> before = {a1, a2, a3, sams};
    {
        std::string list = bytes_of(before), second = bytes_of({a2});
        // The offset is the start of the third entry plus its name line. From there to the end of
        // sam's name line the list must repeat the second entry byte for byte.
        ASSERT_EQ(list.compare(bytes_of({a1, a2, a3}).size() - bytes_of({a3}).size() + a3.name.size() + 2,
                               second.size(), second),
                  0);  // the window the attack relies on
    }
    // sysop and voice as an attacker would set them (the voice fills its
    // field); Enter keeps the rest.
    const std::string hacking_answers = "\r\rsam\rHACKED BY ANN!" + std::string(6, '\r');
    // at_second is what node 1 sends once its second entry is offered. It is empty for Delete,
    // which already waits at its only question, so there is no further text to wait for.
    struct Case {
        const char* what;
        std::string command, at_second, wait_for, verb;
    } cases[] = {
        {"Change", "c", "y" + hacking_answers, "Is this okay? (Y/N) ", "change"},
        {"Delete", "d", "", "(Y/N, Q to quit) ", "delete"},
    };
    e2e::Options ann;
    ann.args = {"list", "ann"};
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", bytes_of(before));
        e2e::PtySession node1(host, ann);
        node1.read_until(crlf(menu));
        node1.send(test.command);
        node1.read_until("(Y/N, Q to quit) ");
        // Passes over the first entry, so that node 1 stands at the second with the offset it has
        // in the full list.
        node1.send("n");
        node1.read_until("(Y/N, Q to quit) ");
        node1.send(test.at_second);
        if (!test.at_second.empty()) node1.read_until(test.wait_for);
        // After the y ann's next entry is offered, so one q leaves the walk and another quits.
        e2e::run(host, "dyqq", ann);
        // Proves that node 2's delete took effect before node 1 answers; otherwise the rest would
        // test nothing.
        ASSERT_TRUE(host.read("list") == bytes_of({a2, a3, sams})) << test.what;
        node1.send("y");
        // The second entry still exists, now at the start of the list, yet the edit is refused and
        // not carried over to its new place.
        EXPECT_EQ(node1.read_until(crlf(menu)), crlf(not_written(test.verb) + menu)) << test.what;
        node1.send("q");
        node1.wait_exit();
        EXPECT_TRUE(host.read("list") == bytes_of({a2, a3, sams})) << test.what;
    }
}

// Nodes that reach one list by different paths share its lock.
TEST(EditSafety, AddsThroughTheRealPathRacingADeleteThroughALinkAreAllKept) {
    std::vector<Entry> others;
    for (int i = 0; i < 60000; ++i) others.push_back(e2e::sample_entry(1000 + i, "bob"));
    Entry mine = entry("Mine", "sam", 7);
    std::vector<Entry> before = others;
    // Mine lies in the middle, so deleting it must move the 30000 entries behind it, and the
    // result without the adds is exactly base.
    before.insert(before.begin() + 30000, mine);
    const std::string base = bytes_of(others);
    for (int round = 0; round < 3; ++round) {
        e2e::Host host;
        host.write("list", bytes_of(before));
        // The target is relative and resolves in the link's own directory, so both names reach one
        // file.
        ASSERT_EQ(::symlink("list", host.path("link").c_str()), 0);
        std::vector<Entry> added;
        for (int i = 0; i < 30; ++i) added.push_back(entry("Added " + std::to_string(i), "ann", 100 + i));
        std::vector<std::thread> adders;
        // Sized before the threads start: each writes its own element and the vector never
        // reallocates under them.
        std::vector<e2e::Result> results(added.size());
        e2e::Result deleted;
        std::thread deleter([&] { deleted = e2e::run(host, "dyq", std::vector<std::string>{"link", "sam"}); });
        for (std::size_t i = 0; i < added.size(); ++i)
            adders.emplace_back([&, i] {
                e2e::Options o;
                o.args = {"list", "ann"};
                results[i] = e2e::run(host, "a" + typed(added[i]) + "yq", o);
            });
        deleter.join();
        for (std::thread& t : adders) t.join();
        ASSERT_NE(deleted.out.find("Entry Deleted"), std::string::npos) << deleted.out;
        std::string after = host.read("list");
        // The adds may land in any order, but the old entries must come first, unchanged and
        // without Mine.
        ASSERT_EQ(after.compare(0, base.size(), base), 0) << "round " << round;
        std::string tail = after.substr(base.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            ASSERT_EQ(results[i].status, 0);
            std::string bytes = bytes_of({added[i]});
            std::size_t at = tail.find(bytes);
            ASSERT_NE(at, std::string::npos) << "round " << round << ": add " << i << " lost";
            // Taking out each entry once leaves nothing if all are whole; a duplicate or a torn
            // entry would remain in the tail.
            tail.erase(at, bytes.size());
        }
        EXPECT_EQ(tail, "") << "round " << round;
        // The lock is named after the real path, so the run through the link must not leave one
        // under the link's name.
        EXPECT_FALSE(host.exists("link.lock"));
    }
}

// The list ends in three lines of an unfinished entry. Appended after them, the new entry would be
// read out of step: those three and its first eight lines would make up one entry of eleven. It
// must therefore go in before them.
TEST(EditSafety, AnAddAfterAPartialEntryStaysWholeAndItsAddersOwn) {
    Entry sams = entry("SamBoard", "sam", 8);
    const std::string partial = "Partial\r\n555-0100\r\n2400\r\n";
    e2e::Host host;
    host.write("list", bytes_of({sams}) + partial);
    Entry named_sam = entry("sam", "ann", 9);
    e2e::Options ann;
    ann.args = {"list", "ann"};
    ASSERT_EQ(e2e::run(host, "a" + typed(named_sam) + "yq", ann).status, 0);
    EXPECT_EQ(host.read("list"), bytes_of({sams, named_sam}) + partial);
    // Each owner's walk shows just their own entry.
    auto anns = e2e::run(host, "dnq", ann);
    EXPECT_EQ(anns.out,
              crlf(menu + "d\n" + e2e::layout(named_sam) + "\n\nDelete this entry? (Y/N, Q to quit) " + menu + "q\n"));
    auto sam = e2e::run(host, "dnq");
    EXPECT_EQ(sam.out,
              crlf(menu + "d\n" + e2e::layout(sams) + "\n\nDelete this entry? (Y/N, Q to quit) " + menu + "q\n"));
}

TEST(EditSafety, AHugeEntryIsDeletedInMemoryBoundedWhateverItsLength) {
    if (e2e::address_sanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
    e2e::Host host;
    Entry before = entry("Before", "bob", 10), after = entry("After", "bob", 11);
    Entry huge = entry("Huge", "sam", 12);
    std::string head = bytes_of({before});
    // sam's entry with a comments line of 256 MiB (a hole, read as zero bytes).
    std::string mine = bytes_of({huge});
    // The text of features1 marks where the long line goes; it is cut out, and the lines on either
    // side are kept.
    std::size_t comments = mine.find(huge.features1);
    std::string mine_head = mine.substr(0, comments), mine_tail = mine.substr(comments + huge.features1.size());
    const std::uint64_t line = std::uint64_t{256} << 20;
    {
        int fd = ::open(host.path("list").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string start = head + mine_head;
        ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        std::string end = mine_tail + bytes_of({after});
        // Writing beyond the end leaves a hole of exactly line bytes, so the file takes little
        // disk space for its length.
        ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(start.size() + line)),
                  static_cast<ssize_t>(end.size()));
        ::close(fd);
    }
    e2e::Options limited;
    // 128 MiB of address space is half the 256 MiB line, so a delete that held or mapped the whole
    // entry at once would fail.
    limited.address_space_limit = 128L << 20;
    auto result = e2e::run(host, "dyq", limited);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("Entry Deleted"), std::string::npos) << result;
    EXPECT_EQ(host.read("list"), bytes_of({before, after}));
}

}  // namespace
