// The tables in which check and repair find look-alikes: 64-bit keys,
// with or without the first entry that gave each, in flat memory that grows
// with the keys held.
#ifndef KELVORA_ADMIN_KEY_TABLE_H
#define KELVORA_ADMIN_KEY_TABLE_H

#include <cstddef>
#include <cstdint>

namespace admin {

/// A 64-bit key set with the first entry that gave each key: twelve bytes a
/// slot, filled to 24 keys in 25 slots before it doubles, sized from
/// the keys it holds (never from the file's size, which says little: one
/// huge line, a sparse tail), in memory mapped in huge pages where the
/// system offers them.
class KeyTable {
public:
    KeyTable();
    ~KeyTable() { unmap(); }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    void prefetch(std::uint64_t key) const { __builtin_prefetch(slots_ + (key & mask_) * slot_size); }
    /// The entry that gave key first, or 0 after recording entry for it.
    std::uint64_t find_or_add(std::uint64_t key, std::uint64_t entry);
    /// Bytes it holds now.
    std::size_t bytes() const { return (mask_ + 1) * slot_size; }

private:
    static constexpr std::size_t slot_size = 12;  // the key, then the entry
    std::uint64_t entry_at(const char* slot) const;
    void set_slot(char* slot, std::uint64_t key, std::uint32_t entry) const;
    void map(std::size_t slots);
    void unmap();
    void grow();
    void place(std::uint64_t key, std::uint32_t entry);
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    char* slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

/// A 64-bit key set alone: eight bytes a key in buckets of a cache line,
/// sized and mapped as the table above. Filled to 9 keys in 10 slots, it
/// grows in place, with no second table beside it: doubling up to 8 MiB, by
/// a quarter beyond, so that a large set never holds more than about 11
/// bytes a key; or at once to the room for the keys expected, when that is
/// more.
class KeySet {
public:
    KeySet();
    ~KeySet() { unmap(); }
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    void prefetch(std::uint64_t key) const { __builtin_prefetch(&buckets_[home(key ? key : 1)]); }
    /// Whether it held key; it does now.
    bool contains_or_add(std::uint64_t key) { return find(key, true); }
    bool contains(std::uint64_t key) const { return const_cast<KeySet*>(this)->find(key, false); }
    std::size_t keys() const { return count_; }
    /// A hint: about the keys it will hold in the end. A growth then makes
    /// room for them at once, however many they are.
    void expect(std::size_t keys) { expected_ = keys; }
    /// Bytes it holds now.
    std::size_t bytes() const { return size_ * sizeof(Bucket); }

private:
    static constexpr std::size_t bucket_keys = 8;
    struct alignas(64) Bucket {
        std::uint64_t keys[bucket_keys];
    };
    struct Waiting;
    // The key's top bits scaled to the buckets: a key's bucket never moves
    // down as the buckets grow, which lets the set grow in place.
    std::size_t home(std::uint64_t key) const {
        __extension__ typedef unsigned __int128 wide;
        return static_cast<std::size_t>((static_cast<wide>(key) * size_) >> 64);
    }
    bool find(std::uint64_t key, bool add);
    bool put_from(std::uint64_t key, std::size_t from);
    void unmap();
    void grow();
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    Bucket* buckets_ = nullptr;
    std::size_t size_ = 0;  // buckets
    std::size_t expected_ = 0;
    std::size_t count_ = 0;
};

}  // namespace admin

#endif
