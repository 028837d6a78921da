// Where a damaged list goes out of step and back into step, decided by
// evidence alone. An entry is eleven lines, so a line too many or too few
// moves every later entry by a line: the lines then stand in another frame
// (the line count, modulo eleven, at which entries start). What refutes a
// frame is the format's own limit: a line longer than its field's limit is
// no value the door's Add stores there. How a value looks proves nothing,
// and a NUL, a control byte or an escape in a value is damage in its place
// that moves no line.
//
// Each explanation of the lines by one damage (a frame up to a break and
// another after it, an entry damaged in place, the data cut at its end,
// entries the door added before a partial entry at the end) that no line
// refutes is kept in play, and an entry stands only when every explanation
// in play keeps it, in a frame that holds on both sides of it: the entries
// beside a break are given up whole, and at the end of the data what does
// not settle is given up. Where no explanation fits, or several stay in
// play for long, nothing is placed from there on.
#ifndef KELVORA_ADMIN_REALIGN_H
#define KELVORA_ADMIN_REALIGN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "admin/raw_lines.h"
#include "list/list_format.h"

namespace admin {

/// What the realignment and check keep of a line once its bytes are gone.
/// What every line needs comes first; the damage details follow.
struct LineInfo {
    std::uint64_t number = 0, start = 0, end = 0;
    std::uint64_t chars = 0, value_chars = 0;
    bool terminated = true, cr_before_end = false;
    bool high_bytes = true;  ///< a byte from 0x80 up may be in it (false: none is)
    bool plain = false;      ///< ended in CR LF, no CR, NUL, control byte or escape in it
    static constexpr std::size_t head_size = 64;
    std::size_t head_length = 0;
    char head[head_size] = {};  ///< the value's first bytes
    std::uint64_t stray_crs = 0;
    std::uint64_t nuls = 0, nul_column = 0;
    std::uint64_t controls = 0, control_column = 0;
    unsigned char control_byte = 0;
    std::uint64_t escapes = 0, escape_column = 0;
    char escape_text[32] = {};

    void take(const RawLine& line);
    /// Offset just past its line end (or the data's end).
    std::uint64_t next() const { return terminated ? end + 1 : end; }

private:
    bool details_held_ = false;  // the damage details above may not be zeros
};

/// A few lines held in order, in storage that is reused: as little of it
/// as the lines need, so that a steady reading stays in the cache.
class LineRing {
public:
    explicit LineRing(std::size_t capacity) : lines_(capacity), used_(capacity < 64 ? capacity : 64) {}
    LineInfo& push() {
        if (size_ == used_ && used_ < lines_.size()) widen();
        return lines_[wrap(first_ + size_++)];
    }
    const LineInfo& front() const { return lines_[first_]; }
    const LineInfo& at(std::size_t i) const { return lines_[wrap(first_ + i)]; }
    void pop(std::size_t n = 1) {
        first_ = wrap(first_ + n);
        size_ -= n;
    }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return lines_.size(); }
    bool empty() const { return size_ == 0; }
    void clear() { first_ = size_ = 0; }

private:
    // Every line goes through here: no division.
    std::size_t wrap(std::size_t i) const { return i < used_ ? i : i - used_; }
    void widen() {
        std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(first_),
                    lines_.begin() + static_cast<std::ptrdiff_t>(used_));
        first_ = 0;
        used_ = used_ * 2 < lines_.size() ? used_ * 2 : lines_.size();
    }
    std::vector<LineInfo> lines_;
    std::size_t used_;  // the slots in use, from the first
    std::size_t first_ = 0, size_ = 0;
};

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
    /// A partial entry at the end of the data (the last line may lack its
    /// line end), or whole entries just before one that cannot be told
    /// from lines that came in.
    bool partial_end = false, unsettled = false;
    bool unterminated = false;  ///< its last line has no line end
};

class RealignSink {
public:
    virtual ~RealignSink() = default;
    /// Before the lines of the region.
    virtual void region(const Region& region) = 0;
    /// Every line once, in order; field is meaningful for kept lines.
    virtual void line(const LineInfo& line, Placement placement, Field field) = 0;
    /// The lines of an entry that stands, in field order: by default each
    /// to line() as kept, at its field.
    virtual void entry(const LineInfo* const (&lines)[lines_per_entry]) {
        for (int f = 0; f < lines_per_entry; ++f) line(*lines[f], Placement::kept, static_cast<Field>(f));
    }
};

/// Lines in, placed lines out, in order and a little later (a few entries,
/// more around a damage).
class Realigner {
public:
    /// running_windows: whether a window is judged by a state carried from
    /// line to line (the steady path) or by its eleven lines each time.
    explicit Realigner(RealignSink& sink, bool running_windows = true);
    void add(const RawLine& line);
    /// At the end of the data.
    void finish();
    bool gave_up() const { return gave_up_; }
    std::uint64_t regions() const { return regions_; }

private:
    void steady_window(std::uint64_t start, int frame, bool fails);
    bool window_fails(std::uint64_t start) const;
    bool can_commit();
    void commit_front_entry(bool proved);
    void decide(bool at_end);
    void emit(std::uint64_t from, std::uint64_t to, const std::vector<int>& fates);
    void give_up(const std::vector<int>& fates);
    static std::size_t slot(std::uint64_t i) { return static_cast<std::size_t>(i & (held_lines - 1)); }
    std::uint16_t mask_at(std::uint64_t i) const { return masks_[slot(i)]; }

    // Lines held at most (the rest is never placed); a power of two.
    static constexpr std::size_t held_lines = 4096;

    RealignSink& sink_;
    bool running_windows_;
    // Bit k: the lines from k lines back to the last fit fields 0 to k.
    std::uint16_t window_ = 0;
    int read_frame_ = 0;                       // read_ modulo eleven
    int blocking_ = 0;                         // the frame that last held an entry back
    LineRing held_;                            // the lines from base_ on
    std::vector<std::uint16_t> masks_;         // per held line: the fields it may be
    std::vector<std::uint8_t> crs_;            // per held line: whether it holds a stray CR
    std::uint64_t base_ = 0;                   // the first line not given out; an entry starts there
    std::uint64_t read_ = 0;                   // lines read
    std::uint64_t floor_ = 0;                  // where the present frame is known to start
    int frame_ = 0;                            // base_ modulo eleven
    bool doubt_ = false;                       // entries were given out that nothing had proved
    bool open_ = false;                        // a window of the present frame is refuted
    std::uint64_t open_at_ = 0;                // the refuted window
    std::uint64_t next_look_ = 0;              // when an open question is looked at again
    std::int64_t last_fail_[lines_per_entry];  // per frame, the last refuted window at or after base_
    bool gave_up_ = false;
    std::uint64_t regions_ = 0;
};

}  // namespace admin

#endif
