// kelvora-admin repair, end to end: a list built from each fault, the list
// and LIST.rejected after, and check on the result; a failed repair; a
// repair while door callers add.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "admin/check.h"
#include "admin/repair.h"
#include "base/fd.h"
#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;
using namespace std::string_literals;

// Takes the entry by value and returns the changed copy, so the caller's entry stays as it was and
// calls can be nested to set two fields, as the control byte case does with software and
// features1.
Entry with(Entry e, std::string Entry::*field, const std::string& value) {
    e.*field = value;
    return e;
}

// Drops a CR that stands right before an LF; a CR elsewhere in a line stays. The search starts
// over from the front after each erase, so a run goes too: "a\r\r\nb" becomes "a\r\nb", then
// "a\nb".
std::string lf_only(std::string bytes) {
    for (std::size_t at; (at = bytes.find("\r\n")) != std::string::npos;) bytes.erase(at, 1);
    return bytes;
}

// Builds the last line of a repair's report. The name "list" is fixed in it, so a test that
// repairs another path has to spell its line out. With no pieces, bytes is not used;
// summary("Repaired", 1, 1, 7) gives "Repaired list: 1 entry kept, 1 piece (7 bytes) to
// list.rejected."
std::string summary(const char* verb, int kept, int pieces, std::size_t bytes) {
    std::string text =
        std::string(verb) + " list: " + std::to_string(kept) + (kept == 1 ? " entry" : " entries") + " kept, ";
    if (pieces == 0) return text + "nothing left out.\n";
    return text + std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces") + " (" + std::to_string(bytes) +
           " bytes) to list.rejected.\n";
}

// Each case goes through a dry run, a real repair and a check on one host, in that order: the dry
// run has to leave the list untouched for the repair to meet the same faults, and check has to
// read the repaired list.
TEST(AdminRepair, EachFaultThenCheckFindsNothingButDuplicates) {
    const Entry one = sample_entry(1), two = sample_entry(2);
    const std::string a = list_bytes({one}), b = list_bytes({two});
    const std::string no_owner = list_bytes({with(two, &Entry::owner, "")});
    // Offsets count from the start of list.rejected, which does not exist before the repair here.
    // The first piece is therefore at 0 and the next at the first one's size: the software line of
    // 19 bytes goes to 0, the features1 line after it to 19.
    const std::string to = " to list.rejected at offset ";
    // The byte counts are those of the literals. The long name has 31 bytes, of which 19 stay and
    // "han nineteen", 12, goes. The software value has 7 bytes of escape sequence before
    // "Wildcat!" and 4 after it, so 11 are taken out of 19.
    struct Case {
        const char* what;
        std::string list;
        // Empty stands for a list that needs no repair, and then kept and pieces are not looked
        // at. A report with 0 pieces is another matter: dropped CRs or changed line ends rewrite
        // the list without moving anything out.
        std::string report;  // without the last line
        int kept, pieces;
        std::string after;
        // No value means that list.rejected must not come into being at all, not that it is empty.
        std::optional<std::string> rejected;
    } cases[] = {
        {"a whole list", a + b, "", 2, 0, a + b, std::nullopt},
        {"duplicates only", a + a, "", 2, 0, a + a, std::nullopt},
        // Lines that came into the entry before it would read the same: it goes too.
        {"a partial entry", a + "Partial\r\n555\r\n",
         "list:1: entry 1: the entry in lines 1 to 11 stands before the partial entry at the end, where lines that "
         "came in would read the same: repair gives it up whole; 11 lines, " +
             std::to_string(a.size()) + " bytes," + to +
             "0\n"
             "list:12: entry 2: a partial entry at the end, 2 of 11 lines, that no reader shows; all of it, 14 bytes," +
             to + std::to_string(a.size()) + "\n",
         0, 2, "", a + "Partial\r\n555\r\n"},
        {"a partial entry cut in its last line", a + b + "Partial\r\n55",
         "list:23: entry 3: a partial entry at the end, 2 of 11 lines, the last without a line end, that no reader "
         "shows; all of it, 11 bytes," +
             to + "0\n",
         2, 1, a + b, "Partial\r\n55"},
        // Whether its last value was cut short as well nothing tells.
        {"the last line lacks only its line end", a + b.substr(0, b.size() - 2),
         "list:12: entry 2: the entry's last line has no line end, so no reader shows it; all of it, " +
             std::to_string(b.size() - 2) + " bytes," + to + "0\n",
         1, 1, a, b.substr(0, b.size() - 2)},
        {"a line longer than its field", list_bytes({with(one, &Entry::name, "A name far longer than nineteen")}),
         "list:1: entry 1, name: the line holds 31 bytes, more than the field's 19; the 12 bytes past them" + to +
             "0\n",
         1, 1, list_bytes({with(one, &Entry::name, "A name far longer t")}), "han nineteen"},
        {"a stray CR", list_bytes({with(one, &Entry::hours, "24\r hours")}),
         "list: 1 stray CR inside lines dropped, as every reader drops them\n", 1, 0,
         list_bytes({with(one, &Entry::hours, "24 hours")}), std::nullopt},
        {"a NUL", list_bytes({with(one, &Entry::sysop, "Sue\0Lund"s)}),
         "list:9: entry 1, sysop: the value ends at a NUL byte at column 4; the 5 bytes from it on" + to + "0\n", 1, 1,
         list_bytes({with(one, &Entry::sysop, "Sue")}), "\0Lund"s},
        {"control bytes and escape sequences",
         list_bytes({with(with(one, &Entry::software, "\x1b[1;32mWildcat!\x1b[0m"), &Entry::features1, "Files\tand")}),
         "list:6: entry 1, software: 11 control and escape sequence bytes taken out of the value; the line as it "
         "was, 19 bytes," +
             to +
             "0\n"
             "list:7: entry 1, features1: a control byte taken out of the value; the line as it was, 9 bytes," +
             to + "19\n",
         1, 2, list_bytes({with(with(one, &Entry::software, "Wildcat!"), &Entry::features1, "Filesand")}),
         "\x1b[1;32mWildcat!\x1b[0mFiles\tand"},
        {"lines without CR", lf_only(a) + b, "list: 11 lines ended in LF alone; they end in CR LF now\n", 2, 0, a + b,
         std::nullopt},
        {"data after a Ctrl-Z", a + "\x1ajunk\r\n",
         "list:12: entry 2: a Ctrl-Z, and what follows it, that no reader sees; 7 bytes" + to + "0\n", 1, 1, a,
         "\x1ajunk\r\n"},
        {"a partial entry before a Ctrl-Z", a + "Half\x1atail",
         "list:12: entry 2: a partial entry at the end, 1 of 11 lines, the last without a line end, that no reader "
         "shows; all of it, 4 bytes," +
             to +
             "0\n"
             "list:12: entry 2: a Ctrl-Z, and what follows it, that no reader sees; 5 bytes" +
             to + "4\n",
         1, 2, a, "Half\x1atail"},
        {"an empty owner, as the door stores it, stays", a + no_owner + b, "", 3, 0, a + no_owner + b, std::nullopt},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", c.list);
        // As the host starts without list.rejected, the whole file afterwards is what this repair
        // moved, and its size is the byte count in the summary.
        std::size_t rejected_size = c.rejected ? c.rejected->size() : 0;
        bool nothing = c.report.empty();

        // The dry run must print the same findings and offsets as the real one; of the summary
        // line just the verb differs.
        admin_e2e::Run dry = admin(host, {"repair", "list", "--dry-run"});
        EXPECT_EQ(dry.out, nothing ? "list needs no repair.\n"
                                   : c.report + summary("Would repair", c.kept, c.pieces, rejected_size))
            << c.what;
        EXPECT_EQ(dry.err, "") << c.what;
        EXPECT_EQ(dry.status, 0) << c.what;
        // Not even list.lock may appear: a dry run leaves no new file behind.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", c.list}})) << c.what;

        admin_e2e::Run run = admin(host, {"repair", "list"});
        EXPECT_EQ(run.out,
                  nothing ? "list needs no repair.\n" : c.report + summary("Repaired", c.kept, c.pieces, rejected_size))
            << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        // The real run leaves an empty list.lock beside the list, also when it found nothing to
        // repair.
        std::map<std::string, std::string> files{{"list", c.after}, {"list.lock", ""}};
        if (c.rejected) files["list.rejected"] = *c.rejected;
        EXPECT_EQ(host.files(), files) << c.what;

        admin_e2e::Run check = admin(host, {"check", "list"});
        // The case is picked by its text in what, so rewording that text here or in the table
        // alone sends it to the last branch, which expects no output.
        if (std::string(c.what) == "duplicates only") {
            EXPECT_EQ(check.out,
                      "list: one entry looks like an earlier one (the same name, data phone digits or address); "
                      "--look-alikes lists it\n");
            EXPECT_EQ(check.status, 0) << c.what;
        } else if (c.after.find("\r\n\r\n555-0212") != std::string::npos) {
            // An empty owner is said, as information.
            EXPECT_EQ(check.out,
                      "list:21: entry 2, owner: the owner is empty: no caller owns the entry\n"
                      "list: one entry looks like an earlier one (the same name, data phone digits or address); "
                      "--look-alikes lists it\n")
                << c.what;
            EXPECT_EQ(check.status, 0) << c.what;
        } else {
            EXPECT_EQ(check.out, "") << c.what;
            EXPECT_EQ(check.status, 0) << c.what;
        }
    }
}

// One host is used for three repairs in a row: one that succeeds with an old list.rejected and a
// leftover in place, then two that must refuse because list.rejected is a link or a FIFO.
TEST(AdminRepair, AppendsToListRejectedOnlyAsARegularFileAndRemovesALeftover) {
    const std::string a = list_bytes({sample_entry(1)});
    const std::string faulty = a + "Partial";
    e2e::Host host;
    host.write("list", faulty);
    // These 4 bytes must stay in front, which is why the report below puts the piece at offset 4.
    host.write("list.rejected", "old\n");
    host.write(".list.kelvora-new", "half a rewrite");
    // An unusual mode, so that a new list made with default permissions would show in the stat
    // further down.
    ASSERT_EQ(::chmod(host.path("list").c_str(), 0640), 0);
    // The host directory may itself lie behind a link (/tmp): the path is the resolved one.
    char* resolved = ::realpath(host.dir().c_str(), nullptr);
    // realpath was given no buffer and so allocated one; the string copies it before it is freed.
    std::string leftover = std::string(resolved) + "/.list.kelvora-new";
    std::free(resolved);
    admin_e2e::Run run = admin(host, {"repair", "list"});
    EXPECT_EQ(run.out,
              "list:12: entry 2: a partial entry at the end, 1 of 11 lines, the last without a line end, that no "
              "reader shows; all of it, 7 bytes, to list.rejected at offset 4\n"
              "list: " +
                  leftover + ", left from a rewrite that did not finish, goes\n" + summary("Repaired", 1, 1, 7));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(host.files(),
              (std::map<std::string, std::string>{{"list", a}, {"list.lock", ""}, {"list.rejected", "old\nPartial"}}));
    struct stat info;
    ASSERT_EQ(::stat(host.path("list").c_str(), &info), 0);
    // The mask takes the file type bits out of st_mode and leaves the permission bits to compare.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A link or a FIFO as LIST.rejected: nothing is written anywhere.
    ASSERT_EQ(::unlink(host.path("list.rejected").c_str()), 0);
    // The link's target does not exist, so a repair that followed the link and created the file
    // would leave "elsewhere" behind, which is checked for below.
    ASSERT_EQ(::symlink("elsewhere", host.path("list.rejected").c_str()), 0);
    // The first repair left a whole list; without a fault in it again there would be no piece to
    // write and so no reason to open list.rejected for one.
    host.write("list", faulty);
    run = admin(host, {"repair", "list"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "kelvora-admin: nothing repaired: list.rejected: a symbolic link, never followed; list.rejected is as it "
              "was\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(host.read("list"), faulty);
    EXPECT_FALSE(host.exists("elsewhere"));
    ASSERT_EQ(::unlink(host.path("list.rejected").c_str()), 0);
    // Opening a FIFO to write normally waits for a reader, and none comes here. A repair that did
    // not look at the file type first could hang instead of failing.
    ASSERT_EQ(::mkfifo(host.path("list.rejected").c_str(), 0600), 0);
    run = admin(host, {"repair", "list"});
    EXPECT_EQ(run.err,
              "kelvora-admin: nothing repaired: list.rejected: not a regular file; list.rejected is as it was\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", faulty}, {"list.lock", ""}}));
}

// The new list fails half way (a file size limit) after LIST.rejected took
// a large piece: both are as they were, and nothing is reported as moved.
TEST(AdminRepair, AFailedRepairLeavesTheListAndListRejectedAsTheyWere) {
    // The sizes make the second write fail and not the first. The long value puts just under 2 MiB
    // into list.rejected, which fits in 3 MiB; what remains of a list of at least 5 MiB is about 3
    // MiB, and the new list runs into the limit.
    const long limit = 3L << 20;
    std::string list = list_bytes({with(sample_entry(0), &Entry::features1, std::string(2 << 20, 'x'))});
    for (int i = 1; list.size() < 5u << 20; ++i) list += list_bytes({sample_entry(i)});
    list += "Partial\r\n";
    // With an earlier list.rejected its old bytes must come back; without one the file made for
    // the piece must be gone again, not left empty.
    for (bool existed : {true, false}) {
        e2e::Host host;
        host.write("list", list);
        if (existed) host.write("list.rejected", "old\n");
        admin_e2e::Run run = admin(host, {"repair", "list"}, "", limit);
        // Although a piece had been copied by then, no line may say that it was moved.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kelvora-admin: nothing repaired: list: File too large; list.rejected is as it was\n");
        EXPECT_EQ(run.status, 2);
        std::map<std::string, std::string> files{{"list", list}, {"list.lock", ""}};
        if (existed) files["list.rejected"] = "old\n";
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps when they differ,
        // each with a list of more than 5 MiB.
        EXPECT_TRUE(host.files() == files) << existed;
    }
}

// Values stored as UTF-8 are converted only when asked, and what CP437
// lacks stays as it was, said so.
TEST(AdminRepair, Utf8ValuesConvertedWhenAsked) {
    // In the first value C3 A9 becomes 82 and C3 9C becomes 9A, one byte of CP437 for two of
    // UTF-8. In the second E4 B8 AD is U+4E2D, which has no place in CP437, so the value keeps its
    // three bytes.
    const std::string list = list_bytes({with(sample_entry(1), &Entry::name, "Caf\xc3\xa9 \xc3\x9cnter"),
                                         with(sample_entry(2), &Entry::sysop, "\xe4\xb8\xad Sysop")});
    e2e::Host host;
    host.write("list", list);
    admin_e2e::Run plain = admin(host, {"repair", "list"});
    // Without the option these bytes are no fault, and the list must stay untouched, since the
    // second run starts from the same file.
    EXPECT_EQ(plain.out, "list needs no repair.\n");
    EXPECT_EQ(host.read("list"), list);
    admin_e2e::Run run = admin(host, {"repair", "list", "--utf-8-to-cp437"});
    EXPECT_EQ(run.out,
              "list:1: entry 1, name: the value read as UTF-8; it is CP437 now\n"
              "list:20: entry 2, sysop: the value reads as UTF-8 but stays as it is: U+4E2D is not in CP437\n" +
                  summary("Repaired", 2, 0, 0));
    // A value that could not be converted is reported but does not make the repair fail.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(host.read("list"), list_bytes({with(sample_entry(1), &Entry::name, "Caf\x82 \x9anter"),
                                             with(sample_entry(2), &Entry::sysop, "\xe4\xb8\xad Sysop")}));
    // A conversion changes the value in place; the old bytes are not recorded as a piece.
    EXPECT_FALSE(host.exists("list.rejected"));
}

// Door callers add while the sysop repairs: every add is kept, whole.
TEST(AdminRepair, WhileDoorCallersAdd) {
    std::vector<Entry> old;
    for (int i = 0; i < 60; ++i) old.push_back(sample_entry(i, "sam"));
    e2e::Host host;
    // (Cut in its line: entries the door adds before it stand clear of it.)
    host.write("list", lf_only(list_bytes(old)) + "Partial\x1a");

    constexpr int callers = 4;
    admin_e2e::Run run;
    // The repair runs inside the callback, and its result is stored in run by reference, so run
    // can be read once this call has returned.
    admin_e2e::DoorCallers door = admin_e2e::door_callers_adding(host, callers, 5, [&] {
        run = admin(host, {"repair", "list"});
    });
    const auto& added = door.added;

    EXPECT_EQ(run.status, 0) << run.err;
    for (const e2e::Result& result : door.results) EXPECT_EQ(result.status, 0);
    std::string data = host.read("list");
    std::string kept = list_bytes(old);
    // Must be fatal: if the list were shorter than the old entries, the substr that follows would
    // throw. The old entries come first, in their order and now with CR LF.
    ASSERT_EQ(data.substr(0, kept.size()), kept);
    std::string rest = data.substr(kept.size());
    // Holds only while each caller's entries come to the same number of bytes. An equal size shows
    // that nothing is there twice or besides the added entries; the search below then shows that
    // none is missing or broken up. The order between callers is left open.
    EXPECT_EQ(rest.size(), list_bytes(added[0]).size() * callers);
    for (int c = 0; c < callers; ++c)
        for (const Entry& e : added[c]) EXPECT_NE(rest.find(list_bytes({e})), std::string::npos) << e.name;
    // The 7 bytes of "Partial" and the Ctrl-Z, once, wherever the repair came among the adds.
    EXPECT_EQ(host.read("list.rejected"), "Partial\x1a");
}

// Every prefix of a list holding every fault, and the whole list with each
// byte in turn made a NUL, a CR, an LF or a Ctrl-Z: after a repair, the scan
// check makes finds nothing but look-alikes, and a second repair has
// nothing to do.
TEST(AdminRepair, EveryPrefixAndEveryDamagedByteEndsInAListThatChecksClean) {
    // In order: a whole entry; one with LF line ends, an escape sequence, a name that is too long
    // and a BEL; one with a stray CR and a NUL; one without an owner; a partial entry; a Ctrl-Z
    // with a tail. The s suffix keeps the bytes after the NUL, where a plain literal would end.
    std::string faulty = list_bytes({sample_entry(1)}) +
                         lf_only(list_bytes({with(sample_entry(2), &Entry::name, "\x1b[1mA name far too long\x07")})) +
                         list_bytes({with(sample_entry(3), &Entry::sysop, "Sue\r\0Lund"s)}) +
                         list_bytes({with(sample_entry(4), &Entry::owner, "")}) + "Half\r\n\x1atail";
    std::vector<std::string> lists;
    // The bounds take in both the empty list and the undamaged whole.
    for (std::size_t n = 0; n <= faulty.size(); ++n) lists.push_back(faulty.substr(0, n));
    // The damaged positions are 0, 7, 14 and so on, with four lists for each, one per byte value.
    for (std::size_t at = 0; at < faulty.size(); at += 7)
        for (char c : {'\0', '\r', '\n', '\x1a'}) {
            std::string damaged = faulty;
            damaged[at] = c;
            lists.push_back(damaged);
        }
    e2e::Host host;
    // These repairs run in the test's own process, not through the program, with their reports
    // going to /dev/null.
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    admin::Output quiet(null.get());
    for (const std::string& list : lists) {
        // The host is shared by all the lists, so list.rejected has to go before each one: repairs
        // append to it, and pieces from an earlier list would make the byte count below pass when
        // bytes were lost. The unlink may find nothing, which does no harm.
        host.write("list", list);
        ::unlink(host.path("list.rejected").c_str());
        admin::RepairOptions options;
        options.list = host.path("list");
        ASSERT_EQ(admin::repair(options, quiet), admin::exit_ok);
        std::string repaired = host.read("list");
        std::vector<std::string> problems;
        // Keeps what is_damage counts as damage and passes over mere information, such as
        // look-alikes.
        admin::ListScanner scanner([&](const admin::Problem& p) {
            if (admin::is_damage(p.kind)) problems.push_back(admin::describe("list", p));
        });
        scanner.feed(repaired.data(), repaired.size());
        // A partial entry at the end can be told only once it is known that no more bytes come, so
        // finish must follow the last feed before problems is read.
        scanner.finish();
        // The streamed part is evaluated only when the check fails, and then problems is not
        // empty, so front() has an element to give.
        EXPECT_TRUE(problems.empty()) << testing::PrintToString(list) << ": " << problems.front();
        // What stays and what went hold every byte but the CRs dropped and the line ends added.
        std::string rejected = host.exists("list.rejected") ? host.read("list.rejected") : "";
        auto without_line_ends = [](const std::string& bytes) {
            std::string kept;
            for (char c : bytes)
                if (c != '\r' && c != '\n') kept += c;
            return kept;
        };
        // At least, not equal, because some bytes count twice: a value with control bytes stays
        // without them while its whole old line goes to list.rejected. Of
        // "\x1b[1;32mWildcat!\x1b[0m" 8 bytes stay and 19 go, 27 for 19. The line ends in
        // list.rejected count as well.
        EXPECT_GE(without_line_ends(repaired).size() + rejected.size(), without_line_ends(list).size())
            << testing::PrintToString(list);
        ASSERT_EQ(admin::repair(options, quiet), admin::exit_ok);
        EXPECT_TRUE(host.read("list") == repaired) << testing::PrintToString(list);
    }
}

}  // namespace

namespace {

// Serves as user and group id. The messages expected further down spell the number out, so a
// change here has to be made there too.
constexpr uid_t sam_uid = 54321;

// A directory its user may write but not read (mode 0300): no directory
// sync can be made, before or after the rename. The repair is done, says
// so with the warning, and LIST.rejected keeps what it left out.
TEST(AdminRepair, ADirectoryThatCannotBeSyncedGivesDoneWithAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    e2e::ProgramCopy program(KELVORA_ADMIN_BIN);
    e2e::Host host(e2e::Reach::everyone);
    // Another user must be able to run the copied program and to reach the host directory; if
    // either reports a reason why not, the test is skipped, not failed.
    for (const std::string& why : {program.why_others_cannot_run(), host.why_others_cannot_reach()})
        if (!why.empty()) GTEST_SKIP() << "the program cannot be run as another user: " << why;
    host.mkdir("board");
    const std::string a = list_bytes({sample_entry(1)});
    host.write("board/list", a + "Partial");
    // The user needs to own both: the directory to create and rename files in it, the list to read
    // it and have it replaced.
    for (const char* path : {"board", "board/list"}) ASSERT_EQ(::chown(host.path(path).c_str(), sam_uid, sam_uid), 0);
    // Write and search without read still let files be opened, created and renamed by name, but
    // the directory itself cannot be opened for reading, which a sync of it needs. That gives the
    // "Permission denied" in the warning.
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0300), 0);
    e2e::Options as_sam;
    as_sam.program = program.path();
    as_sam.args = {"repair", "board/list"};
    as_sam.uid = as_sam.gid = static_cast<int>(sam_uid);
    // Keeps the warning out of the report, so that each stream can be compared whole.
    as_sam.stderr_apart = true;
    admin_e2e::Run run = e2e::run(host, "", as_sam);
    ASSERT_EQ(::chmod(host.path("board").c_str(), 0755), 0);
    EXPECT_EQ(run.out,
              "board/list:12: entry 2: a partial entry at the end, 1 of 11 lines, the last without a line end, that "
              "no reader shows; all of it, 7 bytes, to board/list.rejected at offset 0\n"
              "Repaired board/list: 1 entry kept, 1 piece (7 bytes) to board/list.rejected.\n");
    EXPECT_EQ(run.err,
              "kelvora-admin: repair of board/list done, but the directory could not be synced: Permission denied; "
              "the change may not survive a power cut\n");
    // The rename has taken effect, so this counts as done: status 0 with a warning, not a failure.
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(host.read("board/list"), a);
    EXPECT_EQ(host.read("board/list.rejected"), "Partial");
    // The repair's own record must be gone even though the directory could not be synced.
    EXPECT_FALSE(host.exists("board/.list.kelvora-repair"));
}

// Root's repair never appends to a LIST.rejected that another user owns.
TEST(AdminRepair, ListRejectedOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root to make";
    e2e::Host host;
    const std::string faulty = list_bytes({sample_entry(1)}) + "Partial\r\n";
    host.write("list", faulty);
    host.write("list.rejected", "theirs\n");
    // Root could write to this file whoever owns it, so the refusal has to come from the repair's
    // own look at the owner and not from a failed open.
    ASSERT_EQ(::chown(host.path("list.rejected").c_str(), sam_uid, sam_uid), 0);
    admin_e2e::Run run = admin(host, {"repair", "list"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "kelvora-admin: nothing repaired: list.rejected: owned by another user (uid 54321); list.rejected is "
              "as it was\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(host.read("list"), faulty);
    EXPECT_EQ(host.read("list.rejected"), "theirs\n");
}

}  // namespace

namespace {

// A record of a repair that is not the sysop's own is never acted on, even
// for a list that needs nothing: the list and LIST.rejected stay as they are.
TEST(AdminRepair, ARecordNotTheSysopsOwnIsRefused) {
    const std::string a = list_bytes({sample_entry(1)});
    // The same text serves all the cases. Three of them are refused for what the file is; in the
    // one with the right owner and mode the text is read and then refused for the list.rejected it
    // covers.
    const std::string record_text = "kelvora-admin repair record 2\n0 1 1 1 1 0 0 1 1 0 0\n";
    struct Case {
        const char* what;
        std::string list;
        // Puts the record in place on a fresh host. It returns void because the ASSERT macros
        // inside need that, and a failed one leaves just this function, not the test.
        std::function<void(e2e::Host&)> make;
        std::string why;
    } cases[] = {
        {"one others may read", a + "Partial",
         [&](e2e::Host& host) {
             host.write(".list.kelvora-repair", record_text);
             ASSERT_EQ(::chmod(host.path(".list.kelvora-repair").c_str(), 0644), 0);
         },
         "the record of a repair is not this user's own (mode 0644, 1 name)"},
        {"a symbolic link", a,
         [&](e2e::Host& host) {
             host.write("elsewhere", record_text);
             // The link leads to a file with the record's text, so following it would find
             // something to read; the link itself must be the ground for refusal.
             ASSERT_EQ(::symlink(host.path("elsewhere").c_str(), host.path(".list.kelvora-repair").c_str()), 0);
         },
         "the record of a repair is a symbolic link"},
        {"one that names another LIST.rejected", a + "Partial",
         [&](e2e::Host& host) {
             host.write(".list.kelvora-repair", record_text);
             // Mode 0600 gets this record past the check that the first case fails on, so that its
             // content decides.
             ASSERT_EQ(::chmod(host.path(".list.kelvora-repair").c_str(), 0600), 0);
         },
         "it covers another file than list.rejected"},
        {"another user's", a,
         [&](e2e::Host& host) {
             host.write(".list.kelvora-repair", record_text);
             ASSERT_EQ(::chmod(host.path(".list.kelvora-repair").c_str(), 0600), 0);
             ASSERT_EQ(::chown(host.path(".list.kelvora-repair").c_str(), sam_uid, sam_uid), 0);
         },
         "the record of a repair is another user's (uid 54321)"},
    };
    for (const Case& c : cases) {
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // needs root to make
        e2e::Host host;
        host.write("list", c.list);
        host.write("list.rejected", "mine\n");
        ASSERT_EQ(::chmod(host.path("list.rejected").c_str(), 0600), 0);
        c.make(host);
        char* resolved = ::realpath(host.dir().c_str(), nullptr);
        std::string record = std::string(resolved) + "/.list.kelvora-repair";
        std::free(resolved);
        // Taken after make and before the run, so it holds the record and list.rejected as they
        // were. The run may add list.lock and nothing else.
        std::map<std::string, std::string> files = host.files();
        files["list.lock"] = "";
        admin_e2e::Run run = admin(host, {"repair", "list"});
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "kelvora-admin: nothing repaired: " + record + ": " + c.why +
                               "; it is left as it is: remove it once list.rejected holds nothing twice, then "
                               "repair again\n")
            << c.what;
        // A refusal that the sysop has to look into gives 1; the failed repairs in the other tests
        // give 2.
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_TRUE(host.files() == files) << c.what;
    }
}

// The append to LIST.rejected reaches the file size limit part way: the
// bytes it did write go again, and LIST.rejected holds what it held.
TEST(AdminRepair, AFailedAppendLeavesListRejectedAsItWas) {
    const long limit = 1L << 20;
    const std::string list = list_bytes({sample_entry(1), sample_entry(2)}) + "A partial entry cut short";
    // Leaves room for 10 bytes under the limit of 1048576. Of the piece's 25 bytes 10 can be
    // written and 15 cannot, so there is a part of a piece to take away again.
    const std::string before = std::string(static_cast<std::size_t>(limit) - 10, 'r');
    e2e::Host host;
    host.write("list", list);
    host.write("list.rejected", before);
    admin_e2e::Run run = admin(host, {"repair", "list"}, "", limit);
    // (What it meant to do is told before anything leaves the list.)
    EXPECT_EQ(run.out,
              "list:23: entry 3: a partial entry at the end, 1 of 11 lines, the last without a line end, that no "
              "reader shows; all of it, 25 bytes, to list.rejected at offset " +
                  std::to_string(before.size()) + "\n");
    EXPECT_EQ(run.err, "kelvora-admin: nothing repaired: list.rejected: File too large; list.rejected is as it was\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(host.read("list") == list);
    EXPECT_TRUE(host.read("list.rejected") == before);
    // With the record and the new list gone, the next repair starts as if this one had not been
    // tried.
    EXPECT_FALSE(host.exists(".list.kelvora-repair"));
    EXPECT_FALSE(host.exists(".list.kelvora-new"));
    // And with the limit gone, the repair takes what it left out once.
    admin_e2e::Run again = admin(host, {"repair", "list"});
    EXPECT_EQ(again.status, 0) << again.err;
    // The piece stands once, right behind the old bytes: neither the 10 bytes of the failed append
    // nor a second copy may be there.
    EXPECT_TRUE(host.read("list.rejected") == before + "A partial entry cut short");
}

}  // namespace
