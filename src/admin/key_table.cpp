#include "admin/key_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace admin {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr std::size_t first_slots = 1024;
constexpr std::size_t first_buckets = 128;
// A key set doubles up to this size, costing less than a list's read
// buffers, and grows by a quarter beyond it: each growth moves every key.
constexpr std::size_t doubled_at_most = std::size_t{8} << 20;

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

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// A mapping of bytes that holds what mapping held.
void* copied(void* mapping, std::size_t mapped, std::size_t bytes) {
    void* grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(grown, mapping, mapped);
    ::munmap(mapping, mapped);
    return grown;
}

// Grows a mapping of whole pages, keeping its bytes without copying them
// where the system can move pages: the new bytes come zeroed, and a large
// mapping starts on a huge page. Gives the mapping's new start.
void* remap_zeroed(void* mapping, std::size_t mapped, std::size_t bytes) {
#if defined(MREMAP_FIXED)
    bool huge = bytes >= huge_page;
    std::size_t reserved = bytes + (huge ? huge_page : 0);
    void* room = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(room);
    std::uintptr_t skip = huge ? (huge_page - start % huge_page) % huge_page : 0;
    char* table = static_cast<char*>(room) + skip;
    if (::mremap(mapping, mapped, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, table) == MAP_FAILED) {
        ::munmap(room, reserved);
        return copied(mapping, mapped, bytes);
    }
    if (skip) ::munmap(room, skip);
    if (reserved > skip + bytes) ::munmap(table + bytes, reserved - skip - bytes);
#if defined(MADV_HUGEPAGE)
    if (huge) ::madvise(table, bytes, MADV_HUGEPAGE);
#endif
    return table;
#else
    return copied(mapping, mapped, bytes);
#endif
}

#if defined(__linux__)
// Whether the system gives huge pages to memory that asks for them: a
// sysop who turned them off is not overruled by a collapse on demand.
bool huge_pages_offered() {
    int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    return std::strstr(text, "[never]") == nullptr;
}
#endif

// The huge pages the system could not give the table as it grew: it once
// ended inside them, so they were mapped in small pages. Now that the
// table fills them they are asked for again; a system that does not
// collapse pages on demand leaves them small.
void collapse(void* table, std::size_t old_bytes, std::size_t bytes) {
#if defined(__linux__)
#if defined(MADV_COLLAPSE)
    constexpr int collapse_advice = MADV_COLLAPSE;
#else
    constexpr int collapse_advice = 25;  // as the kernel numbers it; libc may not name it
#endif
    static const bool offered = huge_pages_offered();
    std::size_t from = old_bytes / huge_page * huge_page;
    std::size_t to = bytes / huge_page * huge_page;
    if (offered && to > from) ::madvise(static_cast<char*>(table) + from, to - from, collapse_advice);
#else
    (void)table;
    (void)old_bytes;
    (void)bytes;
#endif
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
KeySet::KeySet() {
    mapped_ = round_up(first_buckets * sizeof(Bucket), page_size());
    mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    buckets_ = static_cast<Bucket*>(mapping_);
    size_ = mapped_ / sizeof(Bucket);
}

void KeySet::unmap() {
    if (mapping_) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
}

namespace {

// A bucket's slots that hold key and those that are free, a bit each, so
// that no branch depends on where a key stands in its bucket.
struct Slots {
    unsigned same = 0;
    unsigned free = 0;
};

Slots slots_of(const std::uint64_t* slots, std::uint64_t key) {
    Slots found;
#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
    const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(key));
    const __m128i zero = _mm_setzero_si128();
    for (unsigned i = 0; i < 8; i += 2) {
        __m128i pair = _mm_load_si128(reinterpret_cast<const __m128i*>(slots + i));
        // Equal 64-bit lanes: both of their 32-bit halves equal.
        __m128i same = _mm_cmpeq_epi32(pair, wanted);
        same = _mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)));
        __m128i free = _mm_cmpeq_epi32(pair, zero);
        free = _mm_and_si128(free, _mm_shuffle_epi32(free, _MM_SHUFFLE(2, 3, 0, 1)));
        found.same |= static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(same))) << i;
        found.free |= static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(free))) << i;
    }
#else
    for (unsigned i = 0; i < 8; ++i) {
        found.same |= static_cast<unsigned>(slots[i] == key) << i;
        found.free |= static_cast<unsigned>(slots[i] == 0) << i;
    }
#endif
    return found;
}

}  // namespace

bool KeySet::find(std::uint64_t key, bool add) {
    if (key == 0) key = 1;  // 0 marks a free slot
    for (std::size_t at = home(key);; at = at + 1 == size_ ? 0 : at + 1) {
        std::uint64_t* slots = buckets_[at].keys;
        Slots found = slots_of(slots, key);
        if (found.same) return true;
        if (!found.free) continue;
        if (!add) return false;
        slots[__builtin_ctz(found.free)] = key;
        if (++count_ * 10 > size_ * bucket_keys * 9) grow();
        return false;
    }
}

// A key whose bucket is below the ones rebuilt so far, kept until they
// reach it.
struct KeySet::Waiting {
    std::size_t home;
    std::uint64_t key;
    bool operator<(const Waiting& other) const { return home < other.home; }
};

// Puts key in the first free slot from bucket at up; false, putting
// nothing, where that would pass the last bucket.
bool KeySet::put_from(std::uint64_t key, std::size_t from) {
    for (std::size_t at = from; at < size_; ++at) {
        std::uint64_t* slots = buckets_[at].keys;
        for (std::size_t i = 0; i < bucket_keys; ++i)
            if (slots[i] == 0) {
                slots[i] = key;
                return true;
            }
    }
    return false;
}

// The mapping grows by a quarter, its pages moved rather than copied, and
// the buckets are rebuilt in it from the top down: a key's bucket is at or
// above the one it had, so each old bucket is emptied before anything is
// put in it. A key that had run on past its bucket may now belong below
// the buckets rebuilt so far: it waits until they reach its bucket. Keys
// that would run past the last bucket are put last, from the first.
void KeySet::grow() {
    std::size_t old_size = size_;
    std::size_t old_bytes = mapped_;
    std::size_t step = mapped_ * 2 <= doubled_at_most ? mapped_ * 2 : mapped_ + mapped_ / 4;
    // Each growth moves every key: room for the keys expected, filled to 17
    // in 20 so that an estimate a little short still holds, saves the steps.
    std::size_t room = expected_ / 17 * 20 / bucket_keys * sizeof(Bucket);
    std::size_t bytes = round_up(std::max(step, room), page_size());
    mapping_ = remap_zeroed(mapping_, mapped_, bytes);
    mapped_ = bytes;
    buckets_ = static_cast<Bucket*>(mapping_);
    size_ = bytes / sizeof(Bucket);
    std::vector<Waiting> waiting;  // a heap, the highest bucket first
    std::vector<std::uint64_t> wrapped;
    for (std::size_t at = old_size; at-- > 0;) {
        Bucket taken = buckets_[at];
        buckets_[at] = Bucket{};
        for (std::uint64_t key : taken.keys) {
            if (key == 0) break;
            std::size_t to = home(key);
            if (to < at) {
                waiting.push_back({to, key});
                std::push_heap(waiting.begin(), waiting.end());
            } else if (!put_from(key, to)) {
                wrapped.push_back(key);
            }
        }
        while (!waiting.empty() && waiting.front().home >= at) {
            std::pop_heap(waiting.begin(), waiting.end());
            if (!put_from(waiting.back().key, waiting.back().home)) wrapped.push_back(waiting.back().key);
            waiting.pop_back();
        }
    }
    for (std::uint64_t key : wrapped) put_from(key, 0);
    collapse(mapping_, old_bytes, bytes);
}

}  // namespace admin
