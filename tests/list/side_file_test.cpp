// The file beside the list that a rewrite appends to: it keeps what it took
// only when committed, and goes back to what it held on every other end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "list/list_writer.h"
#include "support/fault_file_system.h"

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
// file's old end, so that its sync waits for little more than the last range.
TEST(SideFile, ALongAppendStartsTheDiskOnItOnTheWay) {
    FaultFileSystem fs("/board");
    fs.put("list.rejected", "old\n");
    SideFile side(fs, "/board/list.rejected");
    ASSERT_TRUE(side.open().ok());
    const std::string piece(65536, 'x');
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(side.append(piece.data(), piece.size()));
    ASSERT_TRUE(side.sync().ok());
    side.commit();
    auto ranges = fs.writebacks("list.rejected");
    EXPECT_GE(ranges.size(), 2u);
    std::uint64_t covered = 4;
    for (const auto& [offset, size] : ranges) {
        EXPECT_EQ(offset, covered);
        covered = offset + size;
    }
    EXPECT_LE(covered, side.size());
    EXPECT_GT(covered, side.size() / 2);
}

}  // namespace
