// The look-alikes' key tables: every key kept, with its first entry, as
// they grow.
#include <gtest/gtest.h>

#include <cstdint>

#include "admin/key_table.h"

namespace {

TEST(KeyTable, KeepsTheFirstEntryOfEachKeyAsItGrows) {
    admin::KeyTable table;
    for (std::uint64_t i = 1; i <= 100000; ++i) ASSERT_EQ(table.find_or_add(i * 0x9E3779B97F4A7C15ULL, i), 0u);
    for (std::uint64_t i = 1; i <= 100000; ++i) ASSERT_EQ(table.find_or_add(i * 0x9E3779B97F4A7C15ULL, i + 7), i);
}

// Keys that fall in one run of slots move along as others come, 0 marks a
// free slot, and an entry number beyond 32 bits is not kept.
TEST(KeyTable, KeepsKeysThatCrowdOneSlot) {
    admin::KeyTable table;
    for (std::uint64_t i = 1; i <= 2000; ++i) ASSERT_EQ(table.find_or_add(i << 40, i), 0u) << i;
    for (std::uint64_t i = 1; i <= 2000; ++i) ASSERT_EQ(table.find_or_add(i << 40, 1), i) << i;
    EXPECT_EQ(table.find_or_add(0, 5), 0u);
    EXPECT_EQ(table.find_or_add(0, 6), 5u);
    EXPECT_EQ(table.find_or_add(7, std::uint64_t{1} << 33), 0u);
    EXPECT_EQ(table.find_or_add(7, 8), 0u);
    EXPECT_EQ(table.find_or_add(7, 9), 8u);
    EXPECT_LE(table.bytes(), 12u * 4096);  // twelve bytes a slot
}

TEST(KeySet, KnowsEachKeyAsItGrows) {
    admin::KeySet set;
    for (std::uint64_t i = 1; i <= 100000; ++i) ASSERT_FALSE(set.contains_or_add(i * 0x9E3779B97F4A7C15ULL));
    for (std::uint64_t i = 1; i <= 100000; ++i) ASSERT_TRUE(set.contains_or_add(i * 0x9E3779B97F4A7C15ULL));
    // Keys that fall in one bucket, and 0, which marks a free slot.
    for (std::uint64_t i = 1; i <= 20; ++i) ASSERT_FALSE(set.contains_or_add(i << 40));
    for (std::uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(set.contains(i << 40));
    EXPECT_FALSE(set.contains(21ULL << 40));
    EXPECT_FALSE(set.contains_or_add(0));
    EXPECT_TRUE(set.contains(0));
    EXPECT_EQ(set.keys(), 100021u);
    EXPECT_LE(set.bytes(), 8u * 262144);  // eight bytes a slot
}

}  // namespace
