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

}  // namespace
