// A feed's import under power loss at each of its system calls in turn: the
// list is then as it was or as the feed makes it, a success lasts, and
// whatever survived, the same feed applied again gives the new list (or is
// refused as applied already when the list holds it).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "admin/feed.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/power_loss.h"

namespace {

const std::string dir = "/board";
const std::string list = dir + "/list";

std::string feed_line(const e2e::Entry& e) {
    return "{\"name\":\"" + e.name + "\",\"phone\":\"" + e.phone + "\",\"baud\":\"" + e.baud + "\",\"hours\":\"" +
           e.hours + "\",\"os\":\"" + e.os + "\",\"software\":\"" + e.software + "\",\"features1\":\"" + e.features1 +
           "\",\"features2\":\"" + e.features2 + "\",\"sysop\":\"" + e.sysop + "\",\"voice\":\"" + e.voice + "\"}\n";
}

TEST(FeedCrash, AnImportLeavesTheOldListOrTheNewAndTheSameFeedAppliesAgain) {
    const e2e::Entry sam = e2e::sample_entry(1, "sam"), old_a = e2e::sample_entry(2, "feed:board-a");
    const e2e::Entry b = e2e::sample_entry(3, "feed:board-b");
    e2e::Entry a1 = e2e::sample_entry(4, "feed:board-a"), a2 = e2e::sample_entry(5, "feed:board-a");
    const std::string feed =
        "{\"kelvora-feed\":1,\"origin\":\"board-a\",\"generated\":\"2020-01-03T01:30:00Z\","
        "\"entries\":2}\n" +
        feed_line(a1) + feed_line(a2);
    const std::string old_state = "kelvora-feeds 1\nboard-a 2020-01-02T00:00:00Z 1 0000000000000000\n";
    struct Operation {
        const char* what;
        std::optional<std::string> before;  // nullopt: no list yet
        std::optional<std::string> state;
        std::string after;
    } operations[] = {
        {"a first feed", e2e::list_bytes({sam, b}), std::nullopt, e2e::list_bytes({sam, b, a1, a2})},
        {"a feed into a list not there yet", std::nullopt, std::nullopt, e2e::list_bytes({a1, a2})},
        {"a newer feed", e2e::list_bytes({old_a, sam, b}) + "Half\r\n", old_state,
         e2e::list_bytes({sam, b, a1, a2}) + "Half\r\n"},
    };
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    auto import = [null](FaultFileSystem& fs) {
        admin::FeedImportOptions options;
        options.list = list;
        options.feed = dir + "/a.feed";
        options.unsigned_ok = true;
        admin::Output out(null);
        return admin::import_feed(options, out, fs);
    };
    auto prepare = [&feed](FaultFileSystem& fs, const std::optional<std::string>& bytes,
                           const std::optional<std::string>& state) {
        fs.put("a.feed", feed);
        if (bytes) fs.put("list", *bytes);
        if (state) fs.put("list.feeds", *state);
    };
    // Standard error, where a run says what went wrong, caught in a file.
    std::FILE* caught = std::tmpfile();
    ASSERT_TRUE(caught);
    int saved = ::dup(2);
    ::dup2(::fileno(caught), 2);
    auto take_errors = [caught] {
        std::string text;
        char buffer[4096];
        std::rewind(caught);
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, caught)) > 0;) text.append(buffer, n);
        std::rewind(caught);
        if (::ftruncate(::fileno(caught), 0) != 0) text += "(not truncated)";
        return text;
    };
    struct Outcome {
        int status;
        bool warned;
    };
    auto caught_import = [&import, &take_errors](FaultFileSystem& fs) {
        int status = import(fs);
        // Done with a warning: only the directory's sync may be lost.
        bool warned = take_errors().find(", but the directory could not be synced: ") != std::string::npos;
        return Outcome{status, warned};
    };
    for (const Operation& op : operations) {
        for_each_power_loss(
            dir, [&prepare, &op](FaultFileSystem& fs) { prepare(fs, op.before, op.state); }, caught_import,
            [&op](const FaultFileSystem& fs, const Outcome& run) {
                ASSERT_EQ(run.status, 0) << op.what;
                ASSERT_EQ(fs.after_power_loss("list", false, false), op.after) << op.what;
            },
            [&](const PowerLoss& loss, const Outcome& run) {
                expect_old_or_new(loss, op.what, op.before, op.after, run.status == 0, run.warned);
                std::string where = std::string(op.what) + ", " + loss.where() + ", " + loss.how();
                std::optional<std::string> found = loss.after("list");
                bool is_new = found && *found == op.after;

                // The same feed once more, on what the disk holds now.
                FaultFileSystem again(dir);
                prepare(again, found, loss.after("list.feeds"));
                int second = import(again);
                EXPECT_EQ(second, is_new ? 1 : 0) << where << ": applied again";
                EXPECT_EQ(again.read("list"), op.after) << where << ": applied again";
                EXPECT_EQ(import(again), 1) << where << ": a third time";
                take_errors();
            });
        if (HasFatalFailure()) break;
    }
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(caught);
    ::close(null);
}

}  // namespace
