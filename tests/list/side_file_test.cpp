// The file beside the list that a rewrite appends to: it keeps what it took
// only when committed, and goes back to what it held on every other end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "list/list_writer.h"
#include "support/fault_file_system.h"
#include "support/power_loss.h"

namespace {

TEST(SideFile, KeepsWhatItTookOnlyWhenCommitted) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  ///< nullopt: no file
        bool commit, roll_back;
        std::optional<std::string> after;
    } cases[] = {
        {"committed", std::string("old\n"), true, false, std::string("old\npiece")},
        {"rolled back", std::string("old\n"), false, true, std::string("old\n")},
        {"dropped without a word", std::string("old\n"), false, false, std::string("old\n")},
        {"created, committed", std::nullopt, true, false, std::string("piece")},
        {"created, dropped", std::nullopt, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        FaultFileSystem fs("/board");
        if (c.before) fs.put("list.rejected", *c.before);
        {
            SideFile side(fs, "/board/list.rejected");
            ASSERT_TRUE(side.look().ok()) << c.what;
            ASSERT_TRUE(side.open().ok()) << c.what;
            ASSERT_TRUE(side.append("piece", 5)) << c.what;
            ASSERT_TRUE(side.sync().ok()) << c.what;
            EXPECT_EQ(side.size(), (c.before ? c.before->size() : 0) + 5) << c.what;
            if (c.commit) side.commit();
            if (c.roll_back) {
                EXPECT_TRUE(side.roll_back()) << c.what;
            }
        }
        // On disk, as a power loss right then would leave it.
        EXPECT_EQ(fs.after_power_loss("list.rejected", false, false), c.after) << c.what;
    }
}

// A long append starts the disk on what it wrote while it goes on, from the
// file's old end, so that its sync waits for little more than the last
// range; and the power may go at any of its calls, that one too: the old
// bytes stay, and what a sync vouched for lasts.
TEST(SideFile, ALongAppendStartsTheDiskOnItOnTheWay) {
    const std::string piece(1 << 20, 'x');
    const int pieces = 9;
    const std::string whole = "old\n" + std::string(piece.size() * pieces, 'x');
    auto append = [&](FaultFileSystem& fs) {
        SideFile side(fs, "/board/list.rejected");
        if (!side.open().ok()) return false;
        for (int i = 0; i < pieces; ++i)
            if (!side.append(piece.data(), piece.size())) return false;
        if (!side.sync().ok()) return false;
        side.commit();
        return true;
    };
    for_each_power_loss(
        "/board", [](FaultFileSystem& fs) { fs.put("list.rejected", "old\n"); }, append,
        [&](const FaultFileSystem& fs, bool done) {
            ASSERT_TRUE(done);
            auto ranges = fs.writebacks("list.rejected");
            EXPECT_GE(ranges.size(), 2u);
            std::uint64_t covered = 4;
            for (const auto& [offset, size] : ranges) {
                EXPECT_EQ(offset, covered);
                covered = offset + size;
            }
            EXPECT_LE(covered, whole.size());
            EXPECT_GT(covered, whole.size() / 2);
        },
        [&](const PowerLoss& loss, bool done) {
            std::optional<std::string> now = loss.after("list.rejected");
            ASSERT_TRUE(now) << loss.where() << ", " << loss.how();
            EXPECT_TRUE(whole.compare(0, now->size(), *now) == 0 && now->size() >= 4)
                << loss.where() << ", " << loss.how() << ": " << now->size() << " bytes";
            if (done) {
                EXPECT_EQ(now->size(), whole.size()) << loss.where() << ", " << loss.how();
            }
        });
}

}  // namespace
