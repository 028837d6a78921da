// repair under power loss: at every one of its system calls in turn the
// power goes, and what was not synced is lost (four views of the disk).
// Every byte of the old list must then be in the list or in LIST.rejected,
// and the next repair must end in the repaired list with each piece in
// LIST.rejected once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "admin/repair.h"
#include "base/fd.h"
#include "list/list_writer.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/power_loss.h"

namespace {

const std::string dir = "/board";
const char* const names[] = {"list", "list.rejected", ".list.kelvora-repair", ".list.kelvora-new", "list.lock"};

// Each file's bytes, and its inode and mode as a disk keeps them.
struct Disk {
    struct File {
        std::string name, bytes;
        std::uint64_t inode = 0;
        mode_t mode = 0;
    };
    std::vector<File> files;
    std::optional<std::string> get(const std::string& name) const {
        for (const auto& f : files)
            if (f.name == name) return f.bytes;
        return std::nullopt;
    }
};

// warned: whether it said the change is done but may not survive a power
// cut (the directory's sync failed after the rename), from standard error.
int run_repair(FaultFileSystem& fs, bool* warned = nullptr, std::string* said = nullptr) {
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    admin::Output quiet(null.get());
    admin::RepairOptions options;
    options.list = dir + "/list";
    std::FILE* caught = std::tmpfile();
    int saved = ::dup(2);
    ::dup2(::fileno(caught), 2);
    int status = admin::repair(options, quiet, fs);
    ::dup2(saved, 2);
    ::close(saved);
    std::string err;
    char buffer[4096];
    std::rewind(caught);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, caught)) > 0;) err.append(buffer, n);
    std::fclose(caught);
    if (warned) *warned = err.find(", but the directory could not be synced: ") != std::string::npos;
    if (said) *said = err;
    return status;
}

void put(FaultFileSystem& fs, const Disk& disk) {
    for (const auto& f : disk.files) fs.put(f.name, f.bytes, f.mode, f.inode);
}

// What a new process finds after the power came back, in one view.
Disk disk_after(const PowerLoss& loss) {
    Disk after;
    for (const char* name : names)
        if (auto bytes = loss.after(name)) {
            auto file = loss.fs.file_after_power_loss(name, loss.names_kept);
            after.files.push_back({name, *bytes, file->first, file->second});
        }
    return after;
}

// What the disk holds once all is synced.
Disk disk_of(const FaultFileSystem& fs) { return disk_after(PowerLoss{fs, 0, 0, 0, true, true}); }

// A repair with the power on, from before.
Disk repaired(const Disk& before, int& status) {
    FaultFileSystem fs(dir);
    put(fs, before);
    status = run_repair(fs);
    return disk_of(fs);
}

struct Outcome {
    int status;
    bool warned;
};

Outcome repair_run(FaultFileSystem& fs) {
    bool warned = false;
    int status = run_repair(fs, &warned);
    return Outcome{status, warned};
}

TEST(RepairCrash, EveryPowerLossKeepsEveryByteAndTheNextRepairRecordsEachPieceOnce) {
    const std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)});
    const std::string c = e2e::list_bytes({e2e::sample_entry(3)});
    const std::string stray = "A note typed into the list by hand, far longer than any field but the comments\r\n";
    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> rejected;
        std::string after, pieces;
    } cases[] = {
        {"a partial entry, LIST.rejected new", a + b + "Partial", std::nullopt, a + b, "Partial"},
        // The entries beside the stray line go with it.
        {"a stray line and a Ctrl-Z tail, LIST.rejected there", a + stray + b + c + "\x1atail", "old\n", c,
         a + stray + b + "\x1atail"},
        {"no piece, only line ends", "Name\n555-0101\n" + a.substr(a.find("2400")), "old\n",
         "Name\r\n555-0101\r\n" + a.substr(a.find("2400")), ""},
    };
    for (const Case& k : cases) {
        Disk before;
        before.files.push_back({"list", k.list});
        if (k.rejected) before.files.push_back({"list.rejected", *k.rejected});
        const std::string old_rejected = k.rejected.value_or("");
        for_each_power_loss(
            dir, [&before](FaultFileSystem& fs) { put(fs, before); }, repair_run,
            [&k, &old_rejected](const FaultFileSystem& fs, const Outcome& run) {
                ASSERT_EQ(run.status, admin::exit_ok) << k.what;
                ASSERT_EQ(fs.after_power_loss("list", true, true), k.after) << k.what;
                ASSERT_EQ(fs.after_power_loss("list.rejected", true, true).value_or(""), old_rejected + k.pieces)
                    << k.what;
            },
            [&k, &old_rejected](const PowerLoss& loss, const Outcome& run) {
                Disk after = disk_after(loss);
                std::string where = std::string(k.what) + ", " + loss.where() + ", " + loss.how();
                std::optional<std::string> list = after.get("list");
                std::string rejected = after.get("list.rejected").value_or("");
                bool is_old = list == k.list, is_new = list == k.after;
                ASSERT_TRUE(is_old || is_new) << where << ": the list is " << shown(list);
                // Done with a warning: only the directory's sync may be lost.
                if (run.status == admin::exit_ok && !run.warned) {
                    EXPECT_TRUE(is_new) << where << ": reported success is lost";
                }
                // Every byte of the old list is in the list or in LIST.rejected.
                if (is_new) {
                    EXPECT_EQ(rejected, old_rejected + k.pieces) << where;
                } else {
                    EXPECT_EQ(rejected.compare(0, old_rejected.size(), old_rejected), 0) << where;
                }
                // The next repair, with the power on, records each piece once.
                auto records_once = [&](const Disk& next, int again) {
                    EXPECT_EQ(again, admin::exit_ok) << where;
                    EXPECT_EQ(next.get("list"), k.after) << where;
                    EXPECT_EQ(next.get("list.rejected").value_or(""), old_rejected + k.pieces) << where;
                    EXPECT_FALSE(next.get(".list.kelvora-repair")) << where;
                };
                if (loss.data_kept || loss.names_kept) {
                    int again = -1;
                    Disk next = repaired(after, again);
                    records_once(next, again);
                    return;
                }
                // And so does one after a next repair that lost the power too, at any call.
                for_each_power_loss(
                    dir, [&after](FaultFileSystem& fs) { put(fs, after); }, repair_run,
                    [&](const FaultFileSystem& fs, const Outcome& again) { records_once(disk_of(fs), again.status); },
                    [&](const PowerLoss& second, const Outcome&) {
                        if (second.data_kept || second.names_kept) return;
                        int again = -1;
                        Disk last = repaired(disk_after(second), again);
                        EXPECT_EQ(last.get("list"), k.after) << where << ", then at call " << second.call;
                        EXPECT_EQ(last.get("list.rejected").value_or(""), old_rejected + k.pieces)
                            << where << ", then at call " << second.call;
                    });
            });
        if (HasFatalFailure()) return;
    }
}

// A repair that fails names the file whose call failed: while the pieces are
// copied, a read of the list's is the list's failure, a write LIST.rejected's.
TEST(RepairCrash, AFailureNamesTheFileWhoseCallFailed) {
    const std::string list = e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}) + "Partial";
    std::vector<std::string> log;
    {
        FaultFileSystem fs(dir);
        fs.put("list", list);
        ASSERT_EQ(run_repair(fs), admin::exit_ok);
        log = fs.log();
    }
    auto after = [&](long from, auto matches) {
        for (long i = from + 1; i < static_cast<long>(log.size()); ++i)
            if (matches(log[static_cast<std::size_t>(i)])) return i;
        return -1L;
    };
    long recorded = after(-1, [](const std::string& call) { return call == "open " + dir + "/.list.kelvora-repair"; });
    long read = after(recorded, [](const std::string& call) {
        return call.rfind("pread", 0) == 0 && call.find("list") != std::string::npos &&
               call.find("rejected") == std::string::npos;
    });
    long written = after(read, [](const std::string& call) { return call == "write"; });
    ASSERT_GE(recorded, 0);
    struct Case {
        const char* what;
        long call;
        std::string named;
    } cases[] = {
        {"a read of the list's", read, dir + "/list"},
        {"a write of LIST.rejected's", written, dir + "/list.rejected"},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.call, 0) << c.what;
        FaultFileSystem fs(dir);
        fs.put("list", list);
        fs.lose_power_at(c.call);
        std::string said;
        EXPECT_EQ(run_repair(fs, nullptr, &said), admin::exit_error) << c.what;
        std::string head = "kelvora-admin: nothing repaired: " + c.named + ": ";
        EXPECT_EQ(said.substr(0, head.size()), head) << c.what << ": " << said;
    }
}

// An earlier repair's record that cannot be taken away for a refused call
// is a failure that names it, not a refusal for the sysop to look at.
TEST(RepairCrash, ARecordThatCannotBeRemovedIsAFailureNamingIt) {
    struct RefusingUnlink : FaultFileSystem {
        explicit RefusingUnlink(std::string dir) : FaultFileSystem(std::move(dir)) {}
        int unlink(const std::string& path) override {
            if (path != dir + "/.list.kelvora-repair") return FaultFileSystem::unlink(path);
            errno = EACCES;
            return -1;
        }
    } fs(dir);
    const std::string list = e2e::list_bytes({e2e::sample_entry(1)}) + "Partial";
    fs.put("list", list);
    fs.put(".list.kelvora-repair", "not a record\n", 0600);
    std::string said;
    EXPECT_EQ(run_repair(fs, nullptr, &said), admin::exit_error);
    EXPECT_EQ(said, "kelvora-admin: nothing repaired: " + dir + "/.list.kelvora-repair: " + std::strerror(EACCES) +
                        "; " + dir + "/list.rejected is as it was\n");
    EXPECT_EQ(fs.read("list"), list);
}

// A repair cut short, then a caller's Add, then a repair: each piece is in
// LIST.rejected once, the caller's entry in the list; or, where the list
// no longer tells whether the first took effect, it refuses and writes
// nothing.
TEST(RepairCrash, AnAddAfterARepairCutShortNeitherLosesNorRepeatsAPiece) {
    const std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)});
    const std::string added = e2e::list_bytes({e2e::sample_entry(9, "hal")});
    const std::string stray = "A note typed into the list by hand, far longer than any field but the comments\r\n";
    struct Case {
        const char* what;
        std::string list;
    } cases[] = {
        {"a partial entry cut in its line", a + b + "Partial"},
        // The door adds before the Ctrl-Z, by a rewrite.
        {"a Ctrl-Z tail", a + b + "\x1atail"},
        {"a stray line and a Ctrl-Z tail", a + stray + b + a + b + "\x1atail"},
    };
    for (const Case& k : cases) {
        Disk before;
        before.files.push_back({"list", k.list});
        before.files.push_back({"list.rejected", "old\n"});
        for_each_power_loss(
            dir, [&before](FaultFileSystem& fs) { put(fs, before); }, repair_run,
            [&k](const FaultFileSystem&, const Outcome& run) { ASSERT_EQ(run.status, admin::exit_ok) << k.what; },
            [&](const PowerLoss& loss, const Outcome&) {
                if (!loss.data_kept || !loss.names_kept) return;
                Disk after = disk_after(loss);
                std::string where = std::string(k.what) + ", " + loss.where();
                FaultFileSystem fs(dir);
                put(fs, after);
                ASSERT_TRUE(append_entries(dir + "/list", added, fs).ok()) << where;
                std::string rejected = fs.after_power_loss("list.rejected", true, true).value_or("");
                int again = run_repair(fs);
                std::string list = fs.read("list");
                std::string now = fs.after_power_loss("list.rejected", true, true).value_or("");
                EXPECT_NE(list.find(added), std::string::npos) << where << ": the caller's entry went";
                if (again == admin::exit_problems) {
                    EXPECT_EQ(now, rejected) << where;
                    return;
                }
                ASSERT_EQ(again, admin::exit_ok) << where;
                // No byte twice, none lost: the list and LIST.rejected hold the
                // old list, the caller's entry and what LIST.rejected held.
                EXPECT_EQ(list.size() + now.size(), k.list.size() + added.size() + 4) << where;
                EXPECT_EQ(now.compare(0, 4, "old\n"), 0) << where;
            });
        if (HasFatalFailure()) return;
    }
}

}  // namespace
