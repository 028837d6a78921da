// Where a damaged list goes out of step and back into step. An entry is just
// eleven lines, so a line too many or too few moves every later entry by a
// line; what tells the true place of each line is what real entries look
// like: a phone of digits, a short baud, an owner without blanks that other
// entries share, every value within its field's limit.
//
// The lines are placed in the door's frame while entries look like entries.
// Where one does not, a window of lines from a little before it is placed
// by a dynamic programme (a line may be stray, lines may be lost; each costs
// more than a poor line) until entries look right again in some frame. An
// entry is kept only where it is placed with confidence: elsewhere its lines
// are given up whole, never kept scrambled.
#ifndef KELVORA_ADMIN_REALIGN_H
#define KELVORA_ADMIN_REALIGN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "admin/raw_lines.h"
#include "list/list_format.h"

namespace admin {

/// What the realignment and check keep of a line once its bytes are gone.
struct LineInfo {
    std::uint64_t number = 0, start = 0, end = 0;
    bool terminated = true, cr_before_end = false;
    std::uint64_t chars = 0, stray_crs = 0;
    std::uint64_t nuls = 0, nul_column = 0;
    std::uint64_t controls = 0, control_column = 0;
    unsigned char control_byte = 0;
    std::uint64_t escapes = 0, escape_column = 0;
    char escape_text[32] = {};
    std::uint64_t value_chars = 0;
    static constexpr std::size_t head_size = 64;
    char head[head_size] = {};  ///< the value's first bytes
    std::size_t head_length = 0;

    void take(const RawLine& line);
    /// Offset just past its line end (or the data's end).
    std::uint64_t next() const { return terminated ? end + 1 : end; }
};

/// A few lines held in order, in storage that is reused.
class LineRing {
public:
    explicit LineRing(std::size_t capacity) : lines_(capacity) {}
    LineInfo& push() { return lines_[wrap(first_ + size_++)]; }
    const LineInfo& front() const { return lines_[first_]; }
    const LineInfo& at(std::size_t i) const { return lines_[wrap(first_ + i)]; }
    void pop() {
        first_ = wrap(first_ + 1);
        --size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { first_ = size_ = 0; }

private:
    // Every line goes through here: no division.
    std::size_t wrap(std::size_t i) const { return i < lines_.size() ? i : i - lines_.size(); }
    std::vector<LineInfo> lines_;
    std::size_t first_ = 0, size_ = 0;
};

/// The shape score of a line as a field's value: above 0 when it looks like
/// one, below when it does not; a line past the field's limit scores low.
int shape_score(const LineInfo& line, Field field, bool known_owner);

enum class Placement {
    kept,      ///< a line of an entry that stands, at field
    stray,     ///< belongs to no entry
    broken,    ///< a line of an entry that lost lines, or cannot be placed with confidence
    unplaced,  ///< after a point where the realignment could not tell
};

/// A damaged region: a run of lines that are not kept.
struct Region {
    std::uint64_t first_line = 0, last_line = 0;
    std::uint64_t start = 0, end = 0;  ///< byte offsets, end just past the last line
    std::uint64_t strays = 0;          ///< lines that belong to no entry
    std::uint64_t lost = 0;            ///< lines missing from its entries
    std::uint64_t broken_entries = 0;
    bool cannot_tell = false;  ///< from here on nothing is placed
};

class RealignSink {
public:
    virtual ~RealignSink() = default;
    /// Before the lines of the region.
    virtual void region(const Region& region) = 0;
    /// Every line once, in order; field is meaningful for kept lines.
    virtual void line(const LineInfo& line, Placement placement, Field field) = 0;
};

/// Lines in, placed lines out, in order and a little later (a few entries,
/// more around a damage).
class Realigner {
public:
    explicit Realigner(RealignSink& sink);
    void add(const RawLine& line);
    /// At the end of the data.
    void finish();
    bool gave_up() const { return gave_up_; }
    std::uint64_t regions() const { return regions_; }

private:
    struct Entry;
    void steady_line(const LineInfo& line);
    void entry_done();
    void commit_front_entry();
    void open_window();
    void window_line(std::size_t at);
    bool try_close_window(bool at_end);
    void place_window(const std::vector<int>& placement, const std::vector<int>& fields, const std::vector<int>& lost,
                      const std::vector<int>& broken_first, std::size_t count);
    void give_up(std::size_t from);
    void emit(const LineInfo& line, Placement placement, Field field);
    bool known_owner(const LineInfo& line) const;
    void learn_owner(const LineInfo& line);
    int score(const LineInfo& line, int field) const;
    int frame_score(std::size_t at) const;
    bool clear_choice(std::size_t from, std::size_t to, std::size_t run, std::size_t chosen) const;

    RealignSink& sink_;
    // Steady: lines in the door's frame, the entries not yet given out (a
    // few, so that a window can start before the entry that set it off).
    LineRing held_;
    std::size_t held_entries_ = 0;
    int field_ = 0;
    int entry_score_ = 0;
    bool entry_suspect_ = false;
    // Window: its lines, and the programme's scores and choices per line.
    bool in_window_ = false;
    std::vector<LineInfo> window_;
    std::size_t trigger_end_ = 0;         ///< lines of the window up to the entry that set it off
    std::vector<int> scores_;             ///< per state, for the lines so far
    std::vector<std::uint16_t> choices_;  ///< per line and state
    bool gave_up_ = false;
    std::uint64_t regions_ = 0;
    std::vector<std::uint64_t> owners_;  ///< keys of owners seen in entries that stand
    std::size_t owner_count_ = 0;
};

}  // namespace admin

#endif
