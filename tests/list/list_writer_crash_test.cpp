// The list writer under power loss: at every one of its system calls in turn
// the power goes, and what was not synced is lost. A new process must then
// find the list exactly as it was or exactly as it became, and a write that
// reported success must have lasted (one with a warning, that the directory
// could not be synced, once its name is on disk).
#include <gtest/gtest.h>

#include <functional>

#include "list/list_reader.h"
#include "list/list_writer.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/power_loss.h"

namespace {

const std::string dir = "/board";
const std::string list = dir + "/list";

struct Operation {
    const char* what;
    std::optional<std::string> before;  // nullopt: no list yet
    std::string after;
    std::function<Status(FaultFileSystem&)> run;
    // In place of putting `before` on disk: how the list came to be.
    std::function<void(FaultFileSystem&)> setup = nullptr;
    bool refuse_kernel_copy = false;
};

void prepare(const Operation& op, FaultFileSystem& fs) {
    fs.refuse_kernel_copy(op.refuse_kernel_copy);
    if (op.setup)
        op.setup(fs);
    else if (op.before)
        fs.put("list", *op.before);
}

TEST(ListCrash, EveryPowerLossLeavesTheOldListOrTheNewAndSuccessLasts) {
    std::string a = e2e::list_bytes({e2e::sample_entry(1)}), b = e2e::list_bytes({e2e::sample_entry(2)});
    std::string n = e2e::list_bytes({e2e::sample_entry(3)});
    ShownEntry second = shown_entry_of(a.size(), b);
    const std::string sam = "sam";
    auto add = [n](FaultFileSystem& fs) { return append_entries(list, n, fs); };
    auto rewrite = [&second, &sam](const std::string& replacement) {
        return [&second, &sam, replacement](FaultFileSystem& fs) {
            ListLock lock(list, ListLock::default_wait, fs);
            if (!lock.held()) return lock.status();
            return rewrite_list(lock, {ListEdit{second.offset, &second, replacement}}, &sam);
        };
    };
    auto stream = [n](FaultFileSystem& fs) {
        return append_entries_from(
            list,
            [n](ListSink& sink) {
                for (std::size_t at = 0; at < n.size(); at += 50) sink.write(std::string_view(n).substr(at, 50));
                return Status::success();
            },
            fs);
    };
    auto replace = [n](FaultFileSystem& fs) {
        ListLock lock(list, ListLock::default_wait, fs);
        if (!lock.held()) return lock.status();
        return replace_list(lock, [n](ListSink& sink) {
            sink.write(n);
            sink.write(n);
            return Status::success();
        });
    };
    // Delete the second entry as a reader showed it: with the record
    // vouching for the list, nothing before it is counted again.
    auto delete_read = [](FaultFileSystem& fs) {
        ListReader reader;
        Status opened = reader.open(list, fs);
        if (!opened.ok()) return opened;
        reader.next();
        reader.next();
        ShownEntry shown = reader.shown_entry();
        ListLock lock(list, ListLock::default_wait, fs);
        if (!lock.held()) return lock.status();
        return rewrite_list(lock, {ListEdit{shown.offset, &shown, ""}}, nullptr);
    };
    // Drop the second entry as the list streams past.
    auto drop_second = [](FaultFileSystem& fs) {
        ListLock lock(list, ListLock::default_wait, fs);
        if (!lock.held()) return lock.status();
        std::uint64_t number = 0, dropped = 0;
        return drop_entries(
            lock, [&number](const ListReader&) { return ++number == 2; }, [] { return Status::success(); }, dropped);
    };
    // Drop the second entry and add two in the same rewrite.
    auto drop_and_append = [n](FaultFileSystem& fs) {
        ListLock lock(list, ListLock::default_wait, fs);
        if (!lock.held()) return lock.status();
        std::uint64_t number = 0, dropped = 0;
        return drop_and_append_entries(
            lock, [&number](const ListReader&) { return ++number == 2; },
            [n](ListSink& sink) { return sink.write(n + n) ? Status::success() : status_from_errno(errno); },
            [] { return Status::success(); }, dropped);
    };
    // A list long enough that the rewrite starts the disk on its new file
    // on the way: the power may go just then too.
    std::string long_list;
    for (int i = 0; long_list.size() < (std::size_t{9} << 19); ++i)
        long_list += e2e::list_bytes({e2e::sample_entry(i)});
    ShownEntry first = shown_entry_of(0, a);
    auto delete_first = [&first](FaultFileSystem& fs) {
        ListLock lock(list, ListLock::default_wait, fs);
        if (!lock.held()) return lock.status();
        return rewrite_list(lock, {ListEdit{0, &first, ""}}, nullptr);
    };
    // The list as an Add left it: its record in the lock file vouches for it.
    auto added_a = [a](FaultFileSystem& fs) { ASSERT_TRUE(append_entries(list, a, fs).ok()); };
    Operation operations[] = {
        {"an Add", a, a + n, add},
        {"an Add that the record lets append at once", a, a + n, add, added_a},
        {"a Change the record vouches for", a + b + a, a + n + a, rewrite(n),
         [a, b](FaultFileSystem& fs) { ASSERT_TRUE(append_entries(list, a + b + a, fs).ok()); }},
        {"a Delete of what a reader showed, all copied in the kernel", a + b + a, a + a, delete_read,
         [a, b](FaultFileSystem& fs) { ASSERT_TRUE(append_entries(list, a + b + a, fs).ok()); }},
        {"an Add that creates the list", std::nullopt, n, add},
        {"an Add before a Ctrl-Z", a + b + "\x1atail", a + b + n + "\x1atail", add},
        {"a Change", a + b + a, a + n + a, rewrite(n)},
        {"a Delete", a + b + a, a + a, rewrite("")},
        {"a Delete on a file system that copies only through memory", a + b + a, a + a, rewrite(""), nullptr, true},
        {"a streamed Add", a, a + n, stream},
        {"a streamed Add that creates the list", std::nullopt, n, stream},
        {"a streamed Add before a Ctrl-Z", a + b + "\x1atail", a + b + n + "\x1atail", stream},
        {"a streamed Add before a Ctrl-Z, copied through memory", a + b + "\x1atail", a + b + n + "\x1atail", stream,
         nullptr, true},
        {"a drop of entries streamed past", a + b + a + "Half\r\n", a + a + "Half\r\n", drop_second},
        {"a drop of entries streamed past, copied through memory", a + b + a, a + a, drop_second, nullptr, true},
        {"a drop of entries streamed past from a list an Add left", a + b + a, a + a, drop_second,
         [a, b](FaultFileSystem& fs) { ASSERT_TRUE(append_entries(list, a + b + a, fs).ok()); }},
        {"a drop and an append in one rewrite", a + b + a + "Half\x1atail", a + a + n + n + "Half\x1atail",
         drop_and_append},
        {"a drop and an append that creates the list", std::nullopt, n + n, drop_and_append},
        {"a drop and an append, copied through memory", a + b, a + n + n, drop_and_append, nullptr, true},
        {"a replacement of the whole list", a + "Half\x1atail", n + n, replace},
        {"a Delete in a long list, its new file started to the disk on the way", a + long_list, long_list,
         delete_first},
    };
    bool copied_in_kernel = false;
    bool started_writeback = false;
    for (const Operation& op : operations) {
        for_each_power_loss(
            dir, [&op](FaultFileSystem& fs) { prepare(op, fs); }, op.run,
            [&op, &copied_in_kernel, &started_writeback](const FaultFileSystem& fs, const Status& status) {
                ASSERT_TRUE(status.ok()) << op.what << ": " << status.text;
                ASSERT_EQ(status.warning, "") << op.what;
                copied_in_kernel = copied_in_kernel || (!op.refuse_kernel_copy && fs.count("copy_file_range") > 0);
                started_writeback = started_writeback || !fs.writebacks(".list.kelvora-new").empty();
            },
            [&op](const PowerLoss& loss, const Status& status) {
                expect_old_or_new(loss, op.what, op.before, op.after, status.ok(), !status.warning.empty());
                if (status.ok() && !status.warning.empty()) {
                    EXPECT_EQ(status.warning.rfind("the directory could not be synced: ", 0), 0u)
                        << op.what << ", " << loss.where();
                }
            });
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(copied_in_kernel) << "no operation copied in the kernel: that path is not under test";
    EXPECT_TRUE(started_writeback) << "no operation started the disk on the way: that call is not under test";
}

}  // namespace
