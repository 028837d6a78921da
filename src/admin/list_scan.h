// check's scan of the list file's bytes: every line as the door reads it
// (lines end at LF, CR bytes are dropped, a Ctrl-Z ends the data), placed
// where it belongs when lines were added or lost, and what in it the door
// would cut, hide or misread.
#ifndef KELVORA_ADMIN_LIST_SCAN_H
#define KELVORA_ADMIN_LIST_SCAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin/key_table.h"
#include "admin/raw_lines.h"
#include "admin/realign.h"
#include "list/list_format.h"

namespace admin {

enum class ProblemKind {
    out_of_step,        ///< lines to last_line: count strays, other lost, limit broken entries
    cannot_tell,        ///< from line on the entries cannot be placed
    unsettled,          ///< lines to last_line, limit entries, before a partial entry at the end
    partial_entry,      ///< count: lines present; unterminated: the last has no line end
    long_line,          ///< count: bytes (CR not counted); limit: what the door keeps
    no_cr,              ///< the line ends in LF alone
    stray_cr,           ///< count: CR bytes not directly before the line's LF
    nul,                ///< count, column of the first; the door cuts the value there
    control,            ///< count, column and byte of the first
    escape,             ///< count, column of the first; text: the first sequence, shown
    utf_8,              ///< the value reads as UTF-8 text, not CP437
    after_ctrl_z,       ///< count: bytes after the first Ctrl-Z; offset: the Ctrl-Z's
    cr_only,            ///< count: lines holding line ends of CR alone, the first at line
    empty_owner,        ///< the owner line holds nothing: information, no damage
    duplicate_name,     ///< other_entry: the first entry with the same name
    duplicate_phone,    ///< other_entry, text: the digits
    malformed_address,  ///< text: the address as it stands (CP437)
    duplicate_address,  ///< other_entry, text: the normalised address
    leftover_new_file,  ///< text: its path; not at a line
};

/// Damage repair mends, as opposed to look-alikes, malformed addresses and
/// values stored as UTF-8 (mended only when asked), which are information.
bool is_damage(ProblemKind kind);
bool is_look_alike(ProblemKind kind);
/// Damage in a value that moves no line (too long, a NUL, a stray CR, a
/// control byte, an escape): repair gives the entry up whole, never keeps
/// it altered.
bool is_in_place(ProblemKind kind);

/// Whether the line (a RawLine or a LineInfo), at field, holds damage in
/// its value of those kinds.
template <class Line>
bool damaged_in_place(const Line& line, Field field) {
    return line.chars > limit_of(field) || line.stray_crs || line.nuls || line.controls || line.escapes;
}

struct Problem;
/// Appends what is wrong with the line, at field of the given entry, in the
/// order check tells it.
void line_problems(const LineInfo& line, Field field, std::uint64_t entry, std::vector<Problem>& out);
/// What a region the realignment gives up says, its entry numbered from entry.
Problem region_problem(const Region& region, std::uint64_t entry);

struct Problem {
    ProblemKind kind = ProblemKind::partial_entry;
    std::uint64_t line = 0;   ///< 1-based; 0 for a problem beside the list
    std::uint64_t entry = 0;  ///< 1-based entry of the line, as the entries stand once repaired
    Field field = Field::name;
    std::uint64_t count = 0;
    std::uint64_t column = 0;  ///< 1-based byte in the line, CR bytes counted
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::uint64_t other_entry = 0;  ///< a look-alike's is 0 when the scan keeps no numbers
    std::uint64_t last_line = 0;
    unsigned char byte = 0;
    bool unterminated = false;
    std::string text;
};

/// Whether bytes read as UTF-8 text rather than CP437: every byte above
/// 0x7F is part of a well-formed multi-byte sequence, and there is one.
/// Such pairs are rare in CP437 text (they read as "├⌐" and the like).
bool looks_like_utf_8(const char* bytes, std::size_t size);

/// How a scan finds look-alikes. Numbered: each report names the earlier
/// entry, at twelve bytes a key. Counted: a report without that number, at
/// eight bytes a key, and the keys seen twice given to `repeated`.
/// Resolved: only the keys in `repeated` are numbered, so that a second
/// reading names the earlier entries at the cost of the keys that repeat.
enum class LookAlikeMode { numbered, counted, resolved };

struct RepeatedKeys {
    KeySet names;
    KeySet phones;
    KeySet addresses;
};

/// Scans the bytes of a list fed in pieces of any size; the problems come
/// out in line order (a piece's cut never changes them), a few entries
/// later than their line. Look-alikes are found by 64-bit hashes: a
/// collision could report a false one.
class ListScanner : private RealignSink {
public:
    using Sink = std::function<void(const Problem&)>;
    explicit ListScanner(Sink sink, LookAlikeMode mode = LookAlikeMode::numbered, RepeatedKeys* repeated = nullptr);

    void feed(const char* data, std::size_t size) {
        lines_.feed(data, size);
        look_up_waiting();  // every whole entry's problems are out when it returns
        if ((fed_ += size) >= next_estimate_) estimate_keys();
    }
    /// The bytes it will likely be fed in all (the file's size): the
    /// look-alike sets then grow in fewer steps.
    void expect_size(std::uint64_t bytes) { expected_size_ = bytes; }
    /// True once a Ctrl-Z ended the data: the rest need not be read, only
    /// counted (give finish the file's size).
    bool data_ended() const { return lines_.ctrl_z_found(); }
    /// After the last piece; file_size, when given, counts what was not fed.
    void finish(std::uint64_t file_size = 0);

    /// Whole entries as they stand once repaired (without those damaged in place).
    std::uint64_t whole_entries() const { return whole_entries_; }

private:
    void region(const Region& region) override;
    void line(const LineInfo& line, Placement placement, Field field) override;
    void entry(const LineInfo* const (&lines)[lines_per_entry]) override;
    void kept_line(const LineInfo& line, Field field);
    void look_at(const LineInfo& line, Field field);
    void note_address(const LineInfo& line, Field field, std::size_t kept);
    void entry_done();
    std::uint64_t earlier(KeyTable& table, KeySet& seen, KeySet* repeated, std::uint64_t key, std::uint64_t entry);
    void add(Problem problem) { pending_.push_back(std::move(problem)); }
    void add_partial_entry(std::uint64_t lines, bool unterminated);
    void look_up_waiting();
    void estimate_keys();
    void emit(std::vector<Problem>& problems);
    void emit_pending();

    Sink sink_;
    Realigner realigner_;
    LineTokenizer lines_;
    LookAlikeMode mode_;
    RepeatedKeys* repeated_;
    bool counted_;
    KeyTable names_;  // numbered
    KeyTable phones_;
    KeyTable addresses_;
    KeySet seen_names_;  // counted
    KeySet seen_phones_;
    KeySet seen_addresses_;
    std::uint64_t fed_ = 0, expected_size_ = 0, next_estimate_ = 0;
    std::uint64_t whole_entries_ = 0;
    std::uint64_t unsettled_ = 0;  // entries given up before a partial entry at the end
    std::uint64_t cr_runs_ = 0, first_cr_run_ = 0;
    int kept_in_entry_ = 0;
    std::uint64_t entry_first_line_ = 0;
    bool last_unterminated_ = false;
    bool entry_damaged_ = false;  // a value damaged in place: repair gives the entry up
    std::uint64_t name_key_ = 0, name_line_ = 0;
    std::uint64_t phone_key_ = 0, phone_line_ = 0;
    char phone_digits_[LineInfo::head_size + 32] = {};  // and zeros for the key
    std::size_t phone_digit_count_ = 0;
    // The entry's address: the first sound one in the order entries keep them.
    std::uint64_t address_key_ = 0, address_line_ = 0;
    std::size_t address_rank_ = 0;
    Field address_field_ = Field::phone;
    std::string address_text_;
    bool finished_ = false;
    std::vector<Problem> pending_;
    // The last whole entry, its keys not yet looked up, and its problems.
    struct Waiting {
        bool held = false;
        std::uint64_t entry = 0;
        std::uint64_t name_key = 0, name_line = 0;
        std::uint64_t phone_key = 0, phone_line = 0;
        char phone_digits[LineInfo::head_size] = {};
        std::size_t phone_digit_count = 0;
        std::uint64_t address_key = 0, address_line = 0;
        Field address_field = Field::phone;
        std::string address_text;
        std::vector<Problem> problems;
    };
    Waiting waiting_;
};

}  // namespace admin

#endif
