#include "admin/key_table.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>

namespace admin {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr std::size_t first_slots = 1024;
constexpr std::size_t first_buckets = 128;

std::uint64_t slot_key(const char* slot) {
    std::uint64_t key;
    std::memcpy(&key, slot, 8);
    return key;
}

}  // namespace

std::uint64_t KeyTable::entry_at(const char* slot) const {
    std::uint32_t entry;
    std::memcpy(&entry, slot + 8, 4);
    return entry;
}

void KeyTable::set_slot(char* slot, std::uint64_t key, std::uint32_t entry) const {
    std::memcpy(slot, &key, 8);
    std::memcpy(slot + 8, &entry, 4);
}

namespace {

// Anonymous memory comes zeroed, page by page as it is first touched; a
// large table starts on a huge page. The mapping and its size are what
// munmap needs; gives the table's start.
char* map_zeroed(std::size_t bytes, void*& mapping, std::size_t& mapped) {
    bool huge = bytes >= huge_page;
    mapped = bytes + (huge ? huge_page : 0);
    mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        mapping = nullptr;
        throw std::bad_alloc();
    }
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping);
    std::uintptr_t skip = huge ? (huge_page - start % huge_page) % huge_page : 0;
    char* table = static_cast<char*>(mapping) + skip;
#if defined(MADV_HUGEPAGE)
    if (huge) ::madvise(table, bytes, MADV_HUGEPAGE);
#endif
    return table;
}

}  // namespace

void KeyTable::map(std::size_t slots) {
    slots_ = map_zeroed(slots * slot_size, mapping_, mapped_);
    mask_ = slots - 1;
}

void KeyTable::unmap() {
    if (mapping_) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
}

KeyTable::KeyTable() { map(first_slots); }

// Robin Hood order: along a run of slots every key stands at least as far
// from its own slot as the key before it, so a lookup stops at the first
// key nearer home than itself, and the table stays quick when nearly full.
std::uint64_t KeyTable::find_or_add(std::uint64_t key, std::uint64_t entry) {
    if (key == 0) key = 1;  // 0 marks a free slot
    std::size_t at = key & mask_;
    for (std::size_t distance = 0;; ++distance, at = (at + 1) & mask_) {
        char* slot = slots_ + at * slot_size;
        std::uint64_t held = slot_key(slot);
        if (held == key) return entry_at(slot);
        if (held == 0 || ((at - (held & mask_)) & mask_) < distance) break;
    }
    // Entry numbers beyond 32 bits are not kept: such a list holds 4 billion entries.
    if (entry > std::numeric_limits<std::uint32_t>::max()) return 0;
    place(key, static_cast<std::uint32_t>(entry));
    if (++count_ * 25 > (mask_ + 1) * 24) grow();
    return 0;
}

// Puts a key not in the table where Robin Hood order has it, moving the
// keys after it along.
void KeyTable::place(std::uint64_t key, std::uint32_t entry) {
    std::size_t at = key & mask_;
    for (std::size_t distance = 0;; ++distance, at = (at + 1) & mask_) {
        char* slot = slots_ + at * slot_size;
        std::uint64_t held = slot_key(slot);
        if (held == 0) {
            set_slot(slot, key, entry);
            return;
        }
        std::size_t held_distance = (at - (held & mask_)) & mask_;
        if (held_distance < distance) {
            auto held_entry = static_cast<std::uint32_t>(entry_at(slot));
            set_slot(slot, key, entry);
            key = held;
            entry = held_entry;
            distance = held_distance;
        }
    }
}

void KeyTable::grow() {
    void* old_mapping = mapping_;
    std::size_t old_mapped = mapped_;
    const char* old_slots = slots_;
    std::size_t old_size = mask_ + 1;
    map(old_size * 2);
    for (std::size_t i = 0; i < old_size; ++i) {
        const char* slot = old_slots + i * slot_size;
        std::uint64_t key = slot_key(slot);
        if (key != 0) place(key, static_cast<std::uint32_t>(entry_at(slot)));
    }
    ::munmap(old_mapping, old_mapped);
}

// Buckets of eight keys, one cache line each, filled from their first
// slot: a key absent from a bucket that has a free slot is nowhere. An
// insertion moves nothing, so the set stays quick when nearly full.
KeySet::KeySet() { map(first_buckets); }

void KeySet::map(std::size_t buckets) {
    buckets_ = reinterpret_cast<Bucket*>(map_zeroed(buckets * sizeof(Bucket), mapping_, mapped_));
    mask_ = buckets - 1;
}

void KeySet::unmap() {
    if (mapping_) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
}

bool KeySet::find(std::uint64_t key, bool add) {
    if (key == 0) key = 1;  // 0 marks a free slot
    for (std::size_t at = (key >> 3) & mask_;; at = (at + 1) & mask_) {
        std::uint64_t* slots = buckets_[at].keys;
        for (std::size_t i = 0; i < bucket_keys; ++i) {
            if (slots[i] == key) return true;
            if (slots[i] != 0) continue;
            if (!add) return false;
            slots[i] = key;
            if (++count_ * 25 > (mask_ + 1) * bucket_keys * 24) grow();
            return false;
        }
    }
}

void KeySet::grow() {
    void* old_mapping = mapping_;
    std::size_t old_mapped = mapped_;
    const Bucket* old_buckets = buckets_;
    std::size_t old_size = mask_ + 1;
    map(old_size * 2);
    count_ = 0;
    for (std::size_t b = 0; b < old_size; ++b)
        for (std::uint64_t key : old_buckets[b].keys)
            if (key != 0) find(key, true);
    ::munmap(old_mapping, old_mapped);
}

}  // namespace admin
