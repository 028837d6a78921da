// A raw scanner of the list file's bytes, for check: every line as the door
// reads it (lines end at LF, CR bytes are dropped, a Ctrl-Z ends the data),
// and what in it the door would cut, hide or misread.
#ifndef KELVORA_ADMIN_LIST_SCAN_H
#define KELVORA_ADMIN_LIST_SCAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "list/list_format.h"

namespace admin {

/// The first control byte or DEL at or after i in bytes, or size.
std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size);

enum class ProblemKind {
    partial_entry,      ///< count: lines present; unterminated: the last has no line end
    long_line,          ///< count: bytes (CR not counted); limit: what the door keeps
    no_cr,              ///< the line ends in LF alone
    stray_cr,           ///< count: CR bytes not directly before the line's LF
    nul,                ///< count, column of the first; the door cuts the value there
    control,            ///< count, column and byte of the first
    escape,             ///< count, column of the first; text: the first sequence, shown
    after_ctrl_z,       ///< count: bytes after the first Ctrl-Z; offset: the Ctrl-Z's
    empty_owner,        ///< the owner line holds nothing the door would read
    duplicate_name,     ///< other_entry: the first entry with the same name
    duplicate_phone,    ///< other_entry, text: the digits
    leftover_new_file,  ///< text: its path; not at a line
};

struct Problem {
    ProblemKind kind = ProblemKind::partial_entry;
    std::uint64_t line = 0;   ///< 1-based; 0 for a problem beside the list
    std::uint64_t entry = 0;  ///< 1-based entry of the line
    Field field = Field::name;
    std::uint64_t count = 0;
    std::uint64_t column = 0;  ///< 1-based byte in the line, CR bytes counted
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::uint64_t other_entry = 0;
    unsigned char byte = 0;
    bool unterminated = false;
    std::string text;
};

/// A 64-bit key set with the first entry that gave each key: 12 bytes a
/// slot, at least two slots a key, in memory mapped in huge pages where the
/// system offers them (a lookup then costs a cache miss, not a page walk).
class KeyTable {
public:
    explicit KeyTable(std::uint64_t expected_keys = 0);
    ~KeyTable() { unmap(); }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    void prefetch(std::uint64_t key) const { __builtin_prefetch(slots_ + (key & mask_) * slot_size); }
    /// The entry that gave key first, or 0 after recording entry for it.
    std::uint64_t find_or_add(std::uint64_t key, std::uint64_t entry);

private:
    static constexpr std::size_t slot_size = 12;  // the key, then the entry
    void map(std::size_t slots);
    void unmap();
    void grow();
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    char* slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

/// Scans the bytes of a list fed in pieces of any size; the problems come
/// out in line order (a piece's cut never changes them). Duplicates are
/// found by 64-bit hashes: a collision could report a false duplicate.
class ListScanner {
public:
    using Sink = std::function<void(const Problem&)>;
    /// expected_entries sizes the duplicate tables (they grow as needed).
    explicit ListScanner(Sink sink, std::uint64_t expected_entries = 0);

    void feed(const char* data, std::size_t size);
    /// After the last piece.
    void finish();

    std::uint64_t whole_entries() const { return whole_entries_; }

private:
    struct Line {
        std::uint64_t start = 0;  ///< offset of its first byte
        std::uint64_t length = 0;
        std::uint64_t stray_crs = 0;
        std::uint64_t nuls = 0, nul_column = 0;
        std::uint64_t controls = 0, control_column = 0;
        unsigned char control_byte = 0;
        std::uint64_t escapes = 0, escape_column = 0;
        std::string escape_text;
        int escape_state = 0;  ///< 0 none, 1 after ESC, 2 in a CSI sequence
        char value[32] = {};   ///< the start of the value, for the duplicate keys
        std::size_t value_length = 0;
        std::size_t value_room = 0;
    };

    void special(unsigned char byte, std::uint64_t at);
    void escape_byte(unsigned char byte);
    void take_value(const char* bytes, std::size_t size);
    void end_line(bool had_cr);
    void line_value(const char* value, std::size_t length);
    void next_line();
    void end_data();
    void line_problems(Field field, std::uint64_t entry);
    void add(Problem problem) { pending_.push_back(std::move(problem)); }
    void emit_pending();
    void start_line(std::uint64_t at);
    void resolve_cr() {
        if (cr_pending_) {
            ++line_.stray_crs;
            cr_pending_ = false;
        }
    }

    Sink sink_;
    KeyTable names_;
    KeyTable phones_;
    std::uint64_t offset_ = 0;    ///< of the next byte fed
    std::uint64_t line_no_ = 1;   ///< of the line being read
    int field_index_ = 0;         ///< its field
    std::uint64_t entry_no_ = 1;  ///< its entry
    Line line_;
    bool cr_pending_ = false;
    bool data_ended_ = false;
    bool finished_ = false;
    std::uint64_t ctrl_z_offset_ = 0;
    std::uint64_t ctrl_z_line_ = 0;
    std::uint64_t after_ctrl_z_ = 0;
    std::uint64_t whole_entries_ = 0;
    // The keys of the entry being read, looked up when it ends (by then
    // their slots are in the cache).
    std::uint64_t name_key_ = 0, name_line_ = 0;
    std::uint64_t phone_key_ = 0, phone_line_ = 0;
    char phone_value_[32] = {};
    std::size_t phone_length_ = 0;
    /// True at a line's start while nothing of it has been taken byte by byte.
    bool line_clean_ = true;
    std::vector<Problem> pending_;
};

}  // namespace admin

#endif
