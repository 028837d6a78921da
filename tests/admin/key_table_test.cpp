// The look-alikes' key tables: every key kept, with its first entry, as
// they grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Random keys, plus runs that crowd the first and the last buckets (keys
// that run on past their bucket, and past the last one), added across
// several growths; after each growth every key added is found once and
// keys never added are not.
struct Crowd {
    const char* what;
    std::uint64_t seed;
    std::uint64_t low;   // keys from 1 up, which fall in the first bucket
    std::uint64_t high;  // keys from the top down, which fall in the last
    std::size_t keys;
    std::size_t expected = 0;  // told to the set beforehand
};

const Crowd crowds[] = {
    {"random keys alone", 1, 0, 0, 300000},
    {"a crowd at the bottom", 2, 300, 0, 200000},
    {"a crowd at the top", 3, 0, 300, 200000},
    {"crowds at both ends", 4, 1000, 1000, 200000},
    {"past 8 MiB, where it grows by a quarter", 5, 50, 50, 1200000},
    // A little short, as an estimate may be: room at once, then a step.
    {"room made at once for the keys expected", 6, 300, 300, 400000, 340000},
};

std::vector<std::uint64_t> keys_of(const Crowd& crowd, std::mt19937_64& random) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 1; i <= crowd.low; ++i) keys.push_back(i);
    for (std::uint64_t i = 0; i < crowd.high; ++i) keys.push_back(~std::uint64_t{0} - i);
    while (keys.size() < crowd.keys) keys.push_back(random() | 1);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

TEST(KeySet, KeepsEveryKeyAtEveryGrowth) {
    for (const Crowd& crowd : crowds) {
        SCOPED_TRACE(crowd.what);
        std::mt19937_64 random(crowd.seed);
        std::vector<std::uint64_t> keys = keys_of(crowd, random);
        std::unordered_set<std::uint64_t> added;
        admin::KeySet set;
        set.expect(crowd.expected);
        std::size_t growths = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::size_t before = set.bytes();
            ASSERT_EQ(set.contains_or_add(keys[i]), !added.insert(keys[i]).second) << i;
            ASSERT_EQ(set.keys(), added.size());
            if (set.bytes() == before) continue;
            ++growths;
            // Every so often, and at every early growth, all of them.
            if (growths > 12 && growths % 4 != 0) continue;
            for (std::size_t k = 0; k <= i; ++k) ASSERT_TRUE(set.contains(keys[k])) << k << " after " << i;
            for (int k = 0; k < 1000; ++k) {
                std::uint64_t other = random();
                if (other != 0 && !added.count(other)) {
                    ASSERT_FALSE(set.contains(other)) << other;
                }
            }
        }
        if (crowd.expected) {
            EXPECT_EQ(growths, 2u);
        } else {
            EXPECT_GE(growths, 8u);
        }
        std::size_t found = 0;
        for (std::uint64_t key : keys) found += set.contains(key);
        EXPECT_EQ(found, keys.size());
    }
}

TEST(KeyTable, KeepsEveryKeyAndItsFirstEntryAtEveryGrowth) {
    std::mt19937_64 random(7);
    admin::KeyTable table;
    std::unordered_map<std::uint64_t, std::uint64_t> first;
    std::size_t growths = 0;
    for (std::uint64_t entry = 1; entry <= 200000; ++entry) {
        std::uint64_t key = entry % 5 == 0 ? random() % 1000 + 1 : (random() | 1);  // some keys again
        std::size_t before = table.bytes();
        auto it = first.find(key);
        ASSERT_EQ(table.find_or_add(key, entry), it == first.end() ? 0 : it->second);
        if (it == first.end()) first.emplace(key, entry);
        if (table.bytes() == before) continue;
        ++growths;
        for (const auto& [held, number] : first) ASSERT_EQ(table.find_or_add(held, 1), number);
        // A key never added is new to it, and from then on has its entry.
        for (std::uint64_t k = 0; k < 100; ++k) {
            std::uint64_t other = random() | 1;
            if (first.count(other)) continue;
            ASSERT_EQ(table.find_or_add(other, 300000 + k), 0u);
            first.emplace(other, 300000 + k);
        }
    }
    EXPECT_GE(growths, 5u);
}

}  // namespace
