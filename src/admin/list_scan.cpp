#include "admin/list_scan.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "admin/fields.h"
#include "base/text_file.h"

namespace admin {

namespace {

constexpr unsigned char escape = 0x1B;
constexpr std::size_t escape_text_limit = 24;

// Bytes that end a run of plain value bytes: every control byte and DEL.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = true;
    t[0x7F] = true;
    return t;
}();

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// FNV-1a over the kept bytes, then mixed; 0 when nothing was kept.
template <class Keep>
std::uint64_t key_of(const char* value, std::size_t length, std::uint64_t seed, Keep keep) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (!keep(c)) continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        any = true;
    }
    if (!any) return 0;
    h = mix(h);
    return h ? h : 1;
}

constexpr std::array<std::uint64_t, field_count> limits = [] {
    std::array<std::uint64_t, field_count> of{};
    for (int i = 0; i < field_count; ++i) of[static_cast<std::size_t>(i)] = limit_of(static_cast<Field>(i));
    return of;
}();

std::size_t value_room(Field field) {
    switch (field) {
        case Field::name: return field_limit::name;
        case Field::phone: return field_limit::phone;
        case Field::owner: return 1;  // empty or not
        default: return 0;
    }
}

Field field_of_line(std::uint64_t line) { return static_cast<Field>((line - 1) % field_count); }
std::uint64_t entry_of_line(std::uint64_t line) { return (line - 1) / field_count + 1; }

}  // namespace

namespace {

std::uint64_t slot_key(const char* slot) {
    std::uint64_t key;
    std::memcpy(&key, slot, 8);
    return key;
}

std::uint32_t slot_entry(const char* slot) {
    std::uint32_t entry;
    std::memcpy(&entry, slot + 8, 4);
    return entry;
}

void set_slot(char* slot, std::uint64_t key, std::uint32_t entry) {
    std::memcpy(slot, &key, 8);
    std::memcpy(slot + 8, &entry, 4);
}

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

}  // namespace

// Anonymous memory comes zeroed, page by page as it is first touched.
void KeyTable::map(std::size_t slots) {
    std::size_t bytes = slots * slot_size;
    mapped_ = bytes + huge_page;
    mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping_);
    slots_ = static_cast<char*>(mapping_) + (huge_page - start % huge_page) % huge_page;
#if defined(MADV_HUGEPAGE)
    if (bytes >= huge_page) ::madvise(slots_, bytes, MADV_HUGEPAGE);
#endif
    mask_ = slots - 1;
}

void KeyTable::unmap() {
    if (mapping_) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
}

KeyTable::KeyTable(std::uint64_t expected_keys) {
    std::size_t size = 1024;
    while (size / 2 < expected_keys && size < (std::size_t{1} << 40)) size *= 2;
    map(size);
}

std::uint64_t KeyTable::find_or_add(std::uint64_t key, std::uint64_t entry) {
    if (key == 0) key = 1;  // 0 marks a free slot
    std::size_t at = key & mask_;
    for (;;) {
        char* slot = slots_ + at * slot_size;
        std::uint64_t held = slot_key(slot);
        if (held == key) return slot_entry(slot);
        if (held == 0) break;
        at = (at + 1) & mask_;
    }
    // Entry numbers beyond 32 bits are not kept: such a list holds 4 billion entries.
    if (entry > std::numeric_limits<std::uint32_t>::max()) return 0;
    set_slot(slots_ + at * slot_size, key, static_cast<std::uint32_t>(entry));
    if (++count_ * 2 > mask_ + 1) grow();
    return 0;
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
        if (key == 0) continue;
        std::size_t at = key & mask_;
        while (slot_key(slots_ + at * slot_size) != 0) at = (at + 1) & mask_;
        set_slot(slots_ + at * slot_size, key, slot_entry(slot));
    }
    ::munmap(old_mapping, old_mapped);
}

// Eight bytes at a time. The lowest byte flagged by the word tests is
// always a true one.
std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, bytes + i, 8);
        std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
        std::uint64_t y = x ^ (ones * 0x7F);
        std::uint64_t del = (y - ones) & ~y & highs;
        std::uint64_t hits = below_space | del;
        if (!hits) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return i + static_cast<std::size_t>(__builtin_clzll(hits) >> 3);
#else
        return i + static_cast<std::size_t>(__builtin_ctzll(hits) >> 3);
#endif
    }
    while (i < size && !special_bytes[bytes[i]]) ++i;
    return i;
}

ListScanner::ListScanner(Sink sink, std::uint64_t expected_entries)
    : sink_(std::move(sink)), names_(expected_entries), phones_(expected_entries) {
    start_line(0);
}

void ListScanner::start_line(std::uint64_t at) {
    // Field by field: this runs for every line.
    line_.start = at;
    line_.length = 0;
    line_.stray_crs = 0;
    line_.nuls = 0;
    line_.controls = 0;
    if (line_.escapes) line_.escape_text.clear();
    line_.escapes = 0;
    line_.escape_state = 0;
    line_.value_length = 0;
    line_.value_room = value_room(static_cast<Field>(field_index_));
}

void ListScanner::take_value(const char* bytes, std::size_t size) {
    // A few bytes at most: a loop beats a call to memmove.
    std::size_t take = std::min(size, line_.value_room);
    char* to = line_.value + line_.value_length;
    for (std::size_t k = 0; k < take; ++k) to[k] = bytes[k];
    line_.value_length += take;
    line_.value_room -= take;
}

void ListScanner::feed(const char* data, std::size_t size) {
    if (data_ended_) {
        after_ctrl_z_ += size;
        offset_ += size;
        return;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (line_clean_) {
            // Most lines are plain bytes and CR LF: taken whole, straight from the piece.
            std::size_t end = next_special(bytes, i, size);
            if (end + 1 < size && bytes[end] == '\r' && bytes[end + 1] == '\n') {
                std::size_t length = end - i;
                if (length > limits[field_index_]) {
                    start_line(offset_ + i);
                    line_.length = length;
                    line_problems(static_cast<Field>(field_index_), entry_no_);
                }
                line_value(data + i, std::min(length, value_room(static_cast<Field>(field_index_))));
                next_line();
                i = end + 2;
                continue;
            }
            start_line(offset_ + i);
            line_clean_ = false;
        }
        std::size_t run_end = next_special(bytes, i, size);
        if (run_end > i) {
            resolve_cr();
            std::size_t run = run_end - i;
            line_.length += run;
            if (line_.value_room) take_value(data + i, run);
            if (line_.escape_state)
                for (std::size_t k = i; k < run_end && line_.escape_state; ++k) escape_byte(bytes[k]);
        }
        if (run_end == size) break;
        special(bytes[run_end], offset_ + run_end);
        i = run_end + 1;
        if (data_ended_) {
            after_ctrl_z_ += size - i;
            break;
        }
    }
    offset_ += size;
}

void ListScanner::escape_byte(unsigned char byte) {
    auto keep = [this](unsigned char b) {
        if (line_.escape_text.size() >= escape_text_limit) {
            line_.escape_text += "...";
            line_.escape_state = 0;
            return;
        }
        line_.escape_text.push_back(static_cast<char>(b));
    };
    if (line_.escape_state == 1) {
        if (byte == '[') {
            keep(byte);
            if (line_.escape_state) line_.escape_state = 2;
        } else {
            if (byte >= 0x20 && byte < 0x7F) keep(byte);
            line_.escape_state = 0;
        }
    } else if (byte >= 0x20 && byte < 0x40) {
        keep(byte);
    } else {
        if (byte >= 0x40 && byte < 0x7F) keep(byte);
        line_.escape_state = 0;
    }
}

void ListScanner::special(unsigned char byte, std::uint64_t at) {
    if (byte == '\n') {
        bool had_cr = cr_pending_;
        cr_pending_ = false;
        end_line(had_cr);
        return;
    }
    resolve_cr();
    if (byte == '\r') {
        cr_pending_ = true;
        return;
    }
    if (byte == ctrl_z) {
        ctrl_z_offset_ = at;
        ctrl_z_line_ = line_no_;
        end_data();
        return;
    }
    line_.escape_state = 0;
    std::uint64_t column = at - line_.start + 1;
    ++line_.length;
    if (byte == 0) {
        if (line_.nuls++ == 0) line_.nul_column = column;
        line_.value_room = 0;  // the value ends here for the door
        return;
    }
    if (line_.value_room) take_value(reinterpret_cast<const char*>(&byte), 1);
    if (byte == escape) {
        if (line_.escapes++ == 0) {
            line_.escape_column = column;
            line_.escape_text = "ESC";
            line_.escape_state = 1;
        }
        return;
    }
    if (line_.controls++ == 0) {
        line_.control_column = column;
        line_.control_byte = byte;
    }
}

void ListScanner::line_problems(Field field, std::uint64_t entry) {
    std::uint64_t limit = limits[static_cast<int>(field)];
    Problem p;
    p.line = line_no_;
    p.entry = entry;
    p.field = field;
    if (line_.length > limit) {
        Problem q = p;
        q.kind = ProblemKind::long_line;
        q.count = line_.length;
        q.limit = limit;
        add(q);
    }
    if (line_.stray_crs) {
        Problem q = p;
        q.kind = ProblemKind::stray_cr;
        q.count = line_.stray_crs;
        add(q);
    }
    if (line_.nuls) {
        Problem q = p;
        q.kind = ProblemKind::nul;
        q.count = line_.nuls;
        q.column = line_.nul_column;
        add(q);
    }
    if (line_.controls) {
        Problem q = p;
        q.kind = ProblemKind::control;
        q.count = line_.controls;
        q.column = line_.control_column;
        q.byte = line_.control_byte;
        add(q);
    }
    if (line_.escapes) {
        Problem q = p;
        q.kind = ProblemKind::escape;
        q.count = line_.escapes;
        q.column = line_.escape_column;
        q.text = line_.escape_text;
        add(q);
    }
}

void ListScanner::end_line(bool had_cr) {
    Field field = static_cast<Field>(field_index_);
    std::uint64_t entry = entry_no_;
    if (line_.length > limits[field_index_] || line_.stray_crs || line_.nuls || line_.controls || line_.escapes)
        line_problems(field, entry);
    if (!had_cr) {
        Problem p;
        p.kind = ProblemKind::no_cr;
        p.line = line_no_;
        p.entry = entry;
        p.field = field;
        add(p);
    }
    line_value(line_.value, line_.value_length);
    next_line();
    line_clean_ = true;
}

// What the door keeps of the line's value, up to the bytes the keys need.
void ListScanner::line_value(const char* value, std::size_t length) {
    switch (static_cast<Field>(field_index_)) {
        case Field::name:
            name_key_ = key_of(value, length, 1, [](char c) { return c != ' ' && c != '\t'; });
            name_line_ = line_no_;
            if (name_key_) names_.prefetch(name_key_);
            break;
        case Field::phone:
            phone_key_ = key_of(value, length, 2, [](char c) { return c >= '0' && c <= '9'; });
            phone_line_ = line_no_;
            if (phone_key_) {
                phones_.prefetch(phone_key_);
                for (std::size_t k = 0; k < length; ++k) phone_value_[k] = value[k];
                phone_length_ = length;
            }
            break;
        case Field::owner:
            if (length == 0) {
                Problem p;
                p.kind = ProblemKind::empty_owner;
                p.line = line_no_;
                p.entry = entry_no_;
                p.field = Field::owner;
                add(p);
            }
            break;
        default: break;
    }
}

void ListScanner::next_line() {
    ++line_no_;
    if (++field_index_ == field_count) {
        field_index_ = 0;
        ++whole_entries_;
        emit_pending();
        ++entry_no_;
    }
}

// Looks the entry's keys up, then gives its problems in line order.
void ListScanner::emit_pending() {
    std::uint64_t entry = entry_no_;
    if (name_key_) {
        if (std::uint64_t first = names_.find_or_add(name_key_, entry)) {
            Problem p;
            p.kind = ProblemKind::duplicate_name;
            p.line = name_line_;
            p.entry = entry_of_line(name_line_);
            p.field = Field::name;
            p.other_entry = first;
            add(p);
        }
        name_key_ = 0;
    }
    if (phone_key_) {
        if (std::uint64_t first = phones_.find_or_add(phone_key_, entry)) {
            Problem p;
            p.kind = ProblemKind::duplicate_phone;
            p.line = phone_line_;
            p.entry = entry_of_line(phone_line_);
            p.field = Field::phone;
            p.other_entry = first;
            for (std::size_t k = 0; k < phone_length_; ++k)
                if (phone_value_[k] >= '0' && phone_value_[k] <= '9') p.text.push_back(phone_value_[k]);
            add(p);
        }
        phone_key_ = 0;
    }
    if (pending_.empty()) return;
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    for (const Problem& p : pending_) sink_(p);
    pending_.clear();
}

void ListScanner::end_data() {
    if (data_ended_) return;
    data_ended_ = true;
    resolve_cr();
    std::uint64_t here = ctrl_z_line_ ? ctrl_z_offset_ : offset_;
    bool unterminated = !line_clean_ && here > line_.start;
    if (unterminated) line_problems(field_of_line(line_no_), entry_of_line(line_no_));
    // Keys of an entry that never ended are not looked up: the door never shows it.
    name_key_ = phone_key_ = 0;
    std::uint64_t complete = line_no_ - 1;
    std::uint64_t present = complete % field_count + (unterminated ? 1 : 0);
    if (present > 0) {
        Problem p;
        p.kind = ProblemKind::partial_entry;
        p.line = complete / field_count * field_count + 1;
        p.entry = entry_of_line(p.line);
        p.count = present;
        p.unterminated = unterminated;
        add(p);
    }
    emit_pending();
}

void ListScanner::finish() {
    if (finished_) return;
    finished_ = true;
    end_data();
    if (ctrl_z_line_ && after_ctrl_z_ > 0) {
        Problem p;
        p.kind = ProblemKind::after_ctrl_z;
        p.line = ctrl_z_line_;
        p.entry = entry_of_line(ctrl_z_line_);
        p.field = field_of_line(ctrl_z_line_);
        p.count = after_ctrl_z_;
        p.offset = ctrl_z_offset_;
        sink_(p);
    }
}

}  // namespace admin
