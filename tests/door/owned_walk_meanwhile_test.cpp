// Change and Delete while others write the list, and killed in the middle of
// a rewrite: real processes on a real file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "list/list_writer.h"
#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

using e2e::delete_question;
using e2e::not_written;
// Lets other writers, parallel processes and SIGKILL loose on a list while the program changes or
// deletes entries in it, then compares the file byte for byte with the list it should be. The
// state they share is the list file and its lock, which the helpers below take just as a second
// caller would. Timing is steered through a pseudo-terminal session: a test reads up to a known
// question, acts on the file, and only then sends the answer.
const std::string& deleted = e2e::entry_deleted;
const std::string& meanwhile = e2e::changed_meanwhile;

std::string bytes_of(const std::vector<Entry>& entries) { return e2e::list_bytes(entries); }

// Another caller's write, done by the test under the lock as the program
// would do it.
void replace_in_list(const e2e::Host& host, const std::string& old_bytes, const std::string& new_bytes) {
    // The offset is looked up before the lock is taken. That holds because the program is waiting
    // at a question and nobody else writes; with a second writer running the offset could be
    // stale.
    std::string now = host.read("list");
    std::size_t at = now.find(old_bytes);
    // A failed ASSERT leaves only this helper, not the test that called it, so the comparisons in
    // the test still run.
    ASSERT_NE(at, std::string::npos);
    ListLock lock(host.path("list"));
    ASSERT_TRUE(lock.held());
    ShownEntry shown = shown_entry_of(at, old_bytes);
    // The edit names the offset, the entry expected there and the bytes to put in its place. Empty
    // new bytes take the entry out, which is how the test deletes one.
    ASSERT_TRUE(rewrite_list(lock, {{at, &shown, new_bytes}}, nullptr).ok());
}

void append_in_place(const e2e::Host& host, const std::string& bytes) {
    ListLock lock(host.path("list"));
    ASSERT_TRUE(lock.held());
    // Opened for appending and not rewritten, so the list stays the same file and the entries
    // already in it keep their offsets.
    int fd = ::open(host.path("list").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Appends through a rewrite, so the list becomes a new file.
void append_in_new_file(const e2e::Host& host, const std::string& bytes) {
    ListLock lock(host.path("list"));
    ASSERT_TRUE(lock.held());
    // The edit lies at the end of the list and has no old entry to replace, hence the null
    // pointer.
    ASSERT_TRUE(rewrite_list(lock, {{host.read("list").size(), nullptr, bytes}}, nullptr).ok());
}

// Ten Enters take a Change from the first field to its confirm question without typing anything
// new.
std::string keep_all_answers() { return std::string(10, '\r'); }

// The file changes under the caller between a question and its answer.
TEST(ChangeAndDeleteMeanwhile, ANewerListIsNeverOverwritten) {
    Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2);
    Entry a1 = e2e::sample_entry(3, "ann"), a2 = e2e::sample_entry(4, "ann");
    Entry s1_edited = s1;
    s1_edited.phone = "555-9999";
    // Lives outside the cases because the lock must outlast the function that takes it: it has to
    // be held still when the program tries to write.
    std::unique_ptr<ListLock> held;
    // A case runs in the order of its fields: send the command and keys_first, read up to
    // wait_for, call meddle, send keys_then, and compare the reply and the list. What decides is
    // whether the shown entry is still in its place with the same bytes. With {s1, a1}, appending
    // a2 leaves s1 where it was and the delete goes through, giving {a1, a2}. With {a1, s1},
    // deleting a1 moves s1 to the front and the delete is refused.
    struct Case {
        const char* what;
        std::string command;
        std::vector<Entry> before;
        std::string keys_first, wait_for;
        std::function<void(const e2e::Host&)> meddle;
        std::string keys_then, said;
        std::vector<Entry> after;
    } cases[] = {
        {"the entry itself was changed: nothing written, and the walk ends",
         "d",
         {a1, s1, a2, s2},
         "",
         delete_question,
         [&](const e2e::Host& h) { replace_in_list(h, bytes_of({s1}), bytes_of({s1_edited})); },
         "y",
         not_written("delete", meanwhile),
         {a1, s1_edited, a2, s2}},
        {"an entry before it was deleted",
         "d",
         {a1, s1},
         "",
         delete_question,
         [&](const e2e::Host& h) { replace_in_list(h, bytes_of({a1}), ""); },
         "y",
         not_written("delete", meanwhile),
         {s1}},
        {"an entry was appended in place",
         "d",
         {s1, a1},
         "",
         delete_question,
         [&](const e2e::Host& h) { append_in_place(h, bytes_of({a2})); },
         "y",
         deleted,
         {a1, a2}},
        {"after a first delete, an entry was added in a new file",
         "d",
         {s1, a1, s2},
         "y",
         e2e::layout(s2) + delete_question,
         [&](const e2e::Host& h) { append_in_new_file(h, bytes_of({a2})); },
         "y",
         deleted,
         {a1, a2}},
        {"the entry was changed while its changes were typed",
         "c",
         {s1, a1},
         "y" + keep_all_answers(),
         e2e::confirm_question,
         [&](const e2e::Host& h) { replace_in_list(h, bytes_of({s1}), bytes_of({s1_edited})); },
         "y",
         not_written("change", meanwhile),
         {s1_edited, a1}},
        {"another writer keeps the lock",
         "d",
         {s1, a1},
         "",
         delete_question,
         [&](const e2e::Host& h) { held.reset(new ListLock(h.path("list"))); },
         "y",
         not_written("delete", "the list file is busy, try again in a moment"),
         {s1, a1}},
    };
    for (const Case& test : cases) {
        e2e::Host host;
        host.write("list", bytes_of(test.before));
        e2e::PtySession session(host);
        session.read_until(crlf(menu));
        session.send(test.command + test.keys_first);
        // The question proves that the program has already read the entry. Meddling earlier could
        // let it read the new list, and there would be no conflict to find.
        session.read_until(crlf(test.wait_for));
        test.meddle(host);
        session.send(test.keys_then);
        // The menu must follow the report directly, so an entry of sam's further on, such as s2 in
        // the first case, is not offered after a refusal.
        EXPECT_EQ(session.read_until(crlf(menu)), crlf(test.said + menu)) << test.what;
        // Gives the lock back before the host goes away; in the cases that took none the pointer
        // is empty and nothing happens.
        held.reset();
        session.send("q");
        session.wait_exit();
        EXPECT_EQ(session.result().status, 0) << test.what;
        EXPECT_TRUE(host.read("list") == bytes_of(test.after)) << test.what;
    }
}

// A list of many entries of ann's, with the given ones of sam's at the
// given places.
std::vector<Entry> big_list(std::size_t size, const std::vector<std::pair<std::size_t, Entry>>& sams) {
    std::vector<Entry> entries;
    // Numbering from 100 keeps these entries distinct from sam's, which use 1 to 3, and from the
    // added ones, which use 50 to 69.
    for (std::size_t i = 0; i < size; ++i) entries.push_back(e2e::sample_entry(static_cast<int>(100 + i), "ann"));
    // Places count in the list as it has grown so far, so they must be given in rising order. With
    // 20000 entries and two already put in, place 20002 is the very end.
    for (const auto& [at, entry] : sams) entries.insert(entries.begin() + static_cast<long>(at), entry);
    return entries;
}

// Works on its own copy, so the caller's list stays as it was, and what remains keeps its order.
std::vector<Entry> without_owner(std::vector<Entry> entries, const std::string& owner) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.owner == owner; }),
                  entries.end());
    return entries;
}

TEST(ChangeAndDeleteMeanwhile, CallersAddingWhileADeleteRunsLoseNothing) {
    Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2), s3 = e2e::sample_entry(3);
    std::vector<Entry> before = big_list(20000, {{0, s1}, {10000, s2}, {20002, s3}});
    e2e::Host host;
    host.write("list", bytes_of(before));
    std::vector<Entry> fresh;
    for (int i = 0; i < 20; ++i) fresh.push_back(e2e::sample_entry(50 + i, "u" + std::to_string(i)));

    e2e::Result deleting;
    // Sized before any thread starts: each thread fills its own element, and the vector must not
    // move while they do.
    std::vector<e2e::Result> adding(fresh.size());
    std::vector<std::thread> threads;
    threads.emplace_back([&] { deleting = e2e::run(host, "dyyyq"); });
    // The index is captured by value, since the loop changes it while the threads are running.
    for (std::size_t i = 0; i < fresh.size(); ++i)
        threads.emplace_back([&, i] {
            adding[i] =
                e2e::run(host, "a" + e2e::typed(fresh[i]) + "yq", std::vector<std::string>{"list", fresh[i].owner});
        });
    // The results may be read only after the joins; before that the threads are still writing
    // them.
    for (auto& thread : threads) thread.join();

    std::string shown;
    // Appended entries do not move sam's, so all three deletes must succeed however the adds fall
    // between them.
    for (const Entry& e : {s1, s2, s3}) shown += e2e::layout(e) + delete_question + deleted;
    EXPECT_EQ(deleting.out, crlf(menu + "d\n" + shown + menu + "q\n"));
    for (const e2e::Result& result : adding) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find("kelvora:"), std::string::npos) << result.out;
    }
    // What was there, less sam's, in its order; then every new entry, in the
    // order the adds came.
    std::string kept = bytes_of(without_owner(before, "sam"));
    std::string now = host.read("list");
    // Must come before the substr below, which throws if the list is shorter than the part that
    // had to be kept.
    ASSERT_GE(now.size(), kept.size());
    EXPECT_TRUE(now.compare(0, kept.size(), kept) == 0);
    // The adds finish in no fixed order, so they are compared as sets; a multiset also shows an
    // entry that was written twice.
    std::multiset<std::string> want, got;
    for (const Entry& e : fresh) want.insert(bytes_of({e}));
    std::vector<e2e::StoredEntry> added;
    ASSERT_TRUE(e2e::split_entries(now.substr(kept.size()), added));
    for (const e2e::StoredEntry& e : added) got.insert(e.bytes);
    EXPECT_TRUE(got == want);
}

// Killed at a random moment of a delete, again and again: the list is the
// old one or the new one, byte for byte, and a half-built new file left
// behind is never taken for the list.
TEST(ChangeAndDeleteMeanwhile, AKillDuringTheRewriteNeverLeavesADamagedList) {
    Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2);
    std::vector<Entry> entries = big_list(30000, {{0, s1}, {30001, s2}});
    const std::string old_list = bytes_of(entries);
    // One confirmed delete takes away only s1, the first entry; s2 at the far end stays until the
    // clean-up run.
    const std::string new_list = bytes_of(std::vector<Entry>(entries.begin() + 1, entries.end()));
    const std::string final_list = bytes_of(without_owner(entries, "sam"));

    using Clock = std::chrono::steady_clock;
    // Returns as soon as the answer is sent, without reading the report, so that the caller can
    // time the rewrite or kill it.
    auto start_delete = [&](e2e::PtySession& session) {
        session.read_until(crlf(menu));
        session.send("d");
        session.read_until(crlf(delete_question));
        session.send("y");
    };
    // How long one delete takes, from the answer to its report: the kills
    // land anywhere in that time and a little past it.
    Clock::duration whole;
    {
        e2e::Host host;
        host.write("list", old_list);
        e2e::PtySession session(host);
        start_delete(session);
        auto sent = Clock::now();
        session.read_until(crlf(deleted));
        whole = Clock::now() - sent;
        EXPECT_TRUE(host.read("list") == new_list);
    }
    // Half as long again as the measured delete: 20000 microseconds give delays from 0 to 30001.
    // The added 1 keeps the range from being empty.
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 3 / 2 + 1;
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Puts the seed into the message of any failure below, so that the same delays can be drawn
    // again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    int as_old = 0, as_new = 0, leftovers = 0;
    for (int round = 0; round < 40; ++round) {
        e2e::Host host;
        host.write("list", old_list);
        {
            e2e::PtySession session(host);
            start_delete(session);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long long>(0, static_cast<long long>(span))(random)));
            // SIGKILL cannot be caught, so the program gets no chance to tidy up. The wait after
            // it makes sure the process is gone before the list is read.
            session.kill_with(SIGKILL);
            session.wait_exit();
        }
        std::string now = host.read("list");
        // Stops the test at once, as the count and the second delete below make sense only for one
        // of these two lists.
        ASSERT_TRUE(now == old_list || now == new_list) << "round " << round << ": " << now.size() << " bytes";
        (now == old_list ? as_old : as_new)++;
        for (const auto& file : host.files())
            if (file.first != "list" && file.first != "list.lock") {
                EXPECT_EQ(file.first, ".list.kelvora-new");
                ++leftovers;
            }
        // The next delete works on the list and clears what was left: sam's
        // entries go, whichever of the two lists it found.
        auto after = e2e::run(host, "dyyq");
        EXPECT_EQ(after.status, 0);
        // Comparing the whole directory also proves that the leftover is gone and that the lock
        // file stays, empty.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", final_list}, {"list.lock", ""}}))
            << "round " << round;
    }
    // Only printed and not checked, because how the kills fall depends on the speed of the
    // machine.
    std::printf("kills: %d left the old list, %d the new one; %d left a half-built file\n", as_old, as_new, leftovers);
}

}  // namespace
