#include "admin/realign.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace admin {

void LineInfo::take(const RawLine& line) {
    number = line.number;
    start = line.start;
    end = line.end;
    terminated = line.terminated;
    cr_before_end = line.cr_before_end;
    chars = line.chars;
    value_chars = line.value_chars;
    plain = line.plain;
    high_bytes = line.high_bytes;
    // Most lines hold no damage: their details are copied only when they
    // may, or when the record held some before.
    if (!plain || details_held_) {
        stray_crs = line.stray_crs;
        nuls = line.nuls;
        nul_column = line.nul_column;
        controls = line.controls;
        control_column = line.control_column;
        control_byte = line.control_byte;
        escapes = line.escapes;
        escape_column = line.escape_column;
        if (escapes) std::memcpy(escape_text, line.escape_text, sizeof escape_text);
        details_held_ = !plain;
    }
    head_length = std::min<std::size_t>(line.held(), head_size);
    if (line.readable >= head_size) {
        // A whole head's worth: no branch on the line's length.
        std::memcpy(head, line.value, head_size);
    } else {
        std::memcpy(head, line.value, head_length);
    }
}

namespace {

// Entries of a new frame that no line refutes before a break is settled in
// the middle of the data.
constexpr std::size_t settle_entries = 3;
// Lines at the end that may be given up for want of a placement; past
// this, where the entries stand is for a person to tell.
constexpr std::size_t unsettled_limit = std::size_t{4} * lines_per_entry;
constexpr std::uint16_t all_fields = (1u << lines_per_entry) - 1;
constexpr int given_up = -1;
constexpr int partial = -2;    // a partial entry at the end
constexpr int unsettled = -3;  // whole entries before it that cannot be told

// The fields a line may be: those whose limit it is within (an owner the
// door stores is shorter than its limit). A NUL, a control byte or an
// escape in a value is damage in its place: it moves no line.
constexpr std::uint16_t fields_within(std::uint64_t chars) {
    std::uint16_t mask = 0;
    for (int f = 0; f < lines_per_entry; ++f) {
        Field field = static_cast<Field>(f);
        std::uint64_t limit = field == Field::owner ? limit_of(field) - 1 : limit_of(field);
        if (chars <= limit) mask = static_cast<std::uint16_t>(mask | 1u << f);
    }
    return mask;
}

// By length, up to one past the longest line any field takes.
constexpr std::size_t longest_line = longest_limit - 1;
constexpr std::size_t lengths = longest_line + 2;
constexpr std::array<std::uint16_t, lengths> fields_by_length = [] {
    std::array<std::uint16_t, lengths> t{};
    for (std::size_t n = 0; n != lengths; ++n) t[n] = fields_within(n);
    return t;
}();
static_assert(fields_by_length[longest_line + 1] == 0, "no field takes a longer line");

std::uint16_t fields_of(std::uint64_t chars) {
    return fields_by_length[chars <= longest_line ? static_cast<std::size_t>(chars) : longest_line + 1];
}

std::uint64_t floor_entry(std::uint64_t at) { return at - at % lines_per_entry; }

// The lines of one question: entries of the present frame start at 0.
struct View {
    std::vector<std::uint16_t> masks;
    std::vector<std::uint8_t> crs;
    std::size_t size() const { return masks.size(); }
};

enum class Outcome { wait, placed, none, cannot_tell };

// What is decided about the lines [0, upto) of a view: each a field or
// given up; a new frame starts at upto.
struct Verdict {
    Outcome outcome = Outcome::wait;
    std::size_t upto = 0;
    std::vector<int> fates;
};

// Whether the window from p holds no line its frame refutes. A window cut
// by the end of what was read is refuted only by the lines it has, and
// only when nothing more comes.
bool refuted(const View& v, std::size_t p, bool at_end) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(lines_per_entry); ++k) {
        if (p + k >= v.size()) return false;
        if (!(v.masks[p + k] >> k & 1u)) return at_end || p + lines_per_entry <= v.size();
    }
    return false;
}

void keep(Verdict& verdict, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) verdict.fates.push_back(static_cast<int>(i % lines_per_entry));
}

void drop(Verdict& verdict, std::size_t from, std::size_t to) {
    verdict.fates.insert(verdict.fates.end(), to - from, given_up);
}

// One step: the explanations the view leaves in play, and what they all keep.
Verdict judge(const View& v, bool at_end, bool sure_start, bool cut, bool door_frame) {
    Verdict verdict;
    std::size_t n = v.size();
    constexpr std::size_t e = lines_per_entry;
    std::int64_t last_fail[lines_per_entry];
    std::fill(last_fail, last_fail + e, -1);
    std::size_t first_fail = SIZE_MAX;  // of the present frame
    for (std::size_t p = 0; p < n; ++p) {
        if (!refuted(v, p, at_end)) continue;
        last_fail[p % e] = static_cast<std::int64_t>(p);
        if (p % e == 0 && first_fail == SIZE_MAX) first_fail = p;
    }
    // Lines that came in between the frames (r of them, for a frame r
    // later; a lost or joined line leaves one at most) stand in neither: the
    // lines before the break can start that far before the new frame holds.
    auto x_min = [&](std::size_t r) {
        std::size_t held = static_cast<std::size_t>(last_fail[r] + 1);
        return held > r ? held - r : 0;
    };
    if (first_fail == SIZE_MAX) {
        if (!at_end) return verdict;
        std::size_t tail = n % e;
        std::size_t kept = n - tail;
        // A partial entry at the end: the data was cut there, or lines came
        // in that move the frame to one the data ends whole in, before the
        // last entry (no window of that frame after the break refuted) or
        // inside it (the entry whole without them).
        // A last line without its line end says the data was cut there.
        if (tail && kept >= e && !cut) {
            std::size_t last = kept - e;
            std::size_t after = x_min(tail);
            if (after <= last) kept = std::min(kept, after);
            // (Lines that came in at the very end are the cut itself.)
            for (std::size_t s = last; s < kept && kept > last; ++s) {
                bool whole = true;
                for (std::size_t k = 0, i = last; k < e && whole; ++i) {
                    if (i >= s && i < s + tail) continue;
                    whole = v.masks[i] >> k & 1u;
                    ++k;
                }
                if (whole) kept = last;
            }
        } else if (tail && !cut) {
            kept = 0;
        }
        kept = floor_entry(kept);
        if ((kept == 0 && kept < n && !sure_start) || n - tail - std::min(kept, n - tail) > unsettled_limit) {
            verdict.outcome = Outcome::cannot_tell;
            verdict.upto = kept;
            return verdict;
        }
        keep(verdict, 0, kept);
        verdict.fates.insert(verdict.fates.end(), n - tail - std::min(kept, n - tail), unsettled);
        verdict.fates.insert(verdict.fates.end(), n - verdict.fates.size(), partial);
        verdict.outcome = Outcome::placed;
        verdict.upto = n;
        return verdict;
    }
    std::size_t f = first_fail;
    if (!at_end && n < f + e * (settle_entries + 1) + e) return verdict;
    // Lines before a break stand at their fields: the break is at the
    // window's first line that does not, or before it.
    std::size_t latest = f;
    while (latest + 1 < f + e && latest < n && (v.masks[latest] >> (latest - f) & 1u)) ++latest;
    // An entry damaged in place stands only where its frame holds on both
    // sides of it: a whole entry of that frame follows, or the data ends in
    // the door's own frame.
    bool local =
        (f + 2 * e <= n || (at_end && door_frame && f + e <= n)) && last_fail[0] == static_cast<std::int64_t>(f);
    // A value merged from lines ended by CR alone is no value of the entry.
    for (std::size_t k = 0; local && k < e; ++k)
        if (!(v.masks[f + k] >> k & 1u) && v.crs[f + k]) local = false;
    // At the end one damage must explain the lines: after a break the data
    // ends whole in the new frame (after an entry damaged in place, what
    // follows is a question of its own).
    std::size_t valid = local ? 1 : 0, chosen = 0;
    std::size_t lowest = local ? f : n;
    for (std::size_t r = 1; r < e; ++r) {
        if (last_fail[r] >= static_cast<std::int64_t>(latest + r)) continue;
        if (at_end && n % e != r) continue;
        ++valid;
        chosen = r;
        lowest = std::min(lowest, x_min(r));
    }
    if (valid == 0) {
        verdict.outcome = Outcome::none;
        verdict.upto = f >= e ? f - e : 0;
        return verdict;
    }
    // An entry stands only where its frame holds on both sides of it: the
    // one before the refuted window goes too, and the one that ends where
    // the break may be.
    if (lowest % e == 0) lowest = lowest >= e ? lowest - e : 0;
    lowest = std::min(lowest, f >= e ? f - e : 0);
    if (valid > 1) {
        if (!at_end) return verdict;
        std::size_t kept = floor_entry(lowest);
        if ((kept == 0 && !sure_start) || n - kept > unsettled_limit + e) {
            verdict.outcome = Outcome::cannot_tell;
            verdict.upto = kept;
            return verdict;
        }
        keep(verdict, 0, kept);
        drop(verdict, kept, n);
        verdict.outcome = Outcome::placed;
        verdict.upto = n;
        return verdict;
    }
    verdict.outcome = Outcome::placed;
    if (local) {
        // The frame holds on both sides: the entry stands, as the door reads it.
        keep(verdict, 0, f + e);
        verdict.upto = f + e;
        return verdict;
    }
    std::size_t kept = floor_entry(lowest);
    if (kept == 0 && !sure_start) {
        verdict.outcome = Outcome::cannot_tell;
        verdict.upto = kept;
        return verdict;
    }
    // The first entry of the new frame stands when the window before it, in
    // its frame, is not refuted either.
    std::size_t next = latest + chosen;
    while (next % e != chosen) ++next;
    if (next == latest + chosen) next += e;  // it starts where the break may be
    while (next < n && next >= e && refuted(v, next - e, at_end)) next += e;
    next = std::min(next, n);
    keep(verdict, 0, kept);
    drop(verdict, kept, next);
    verdict.upto = next;
    return verdict;
}

// Judges the whole view at the end of the data, step by step; false when
// some step finds no explanation, or cannot tell.
// On failure fates covers the lines before the trouble.
// start: the first line's number in the data, for the door's frame.
bool judge_all(const View& v, std::uint64_t start, bool sure_start, std::vector<int>& fates, Outcome& why, bool cut) {
    fates.clear();
    std::size_t at = 0;
    while (at < v.size()) {
        View rest;
        rest.masks.assign(v.masks.begin() + static_cast<std::ptrdiff_t>(at), v.masks.end());
        rest.crs.assign(v.crs.begin() + static_cast<std::ptrdiff_t>(at), v.crs.end());
        Verdict verdict = judge(rest, true, sure_start || at > 0, cut, (start + at) % lines_per_entry == 0);
        if (verdict.outcome != Outcome::placed) {
            // What was placed before the trouble stands as read.
            why = verdict.outcome;
            for (std::size_t i = 0; i < verdict.upto; ++i) fates.push_back(static_cast<int>(i % lines_per_entry));
            return false;
        }
        fates.insert(fates.end(), verdict.fates.begin(), verdict.fates.end());
        at += verdict.upto;
    }
    return true;
}

}  // namespace

Realigner::Realigner(RealignSink& sink, bool running_windows)
    : sink_(sink), running_windows_(running_windows), held_(held_lines), masks_(held_lines), crs_(held_lines) {
    static_assert((held_lines & (held_lines - 1)) == 0, "slots are taken by a mask");
    std::fill(last_fail_, last_fail_ + lines_per_entry, -1);
}

// Whether a line of the window from start lies outside its field's limit.
bool Realigner::window_fails(std::uint64_t start) const {
    for (int k = 0; k < lines_per_entry; ++k)
        if (!(mask_at(start + k) >> k & 1u)) return true;
    return false;
}

void Realigner::add(const RawLine& raw) {
    if (gave_up_) {
        LineInfo line;
        line.take(raw);
        sink_.line(line, Placement::unplaced, Field::name);
        return;
    }
    LineInfo& line = held_.push();
    line.take(raw);
    std::uint64_t i = read_++;
    // The window that ends here starts ten lines back: read_ % 11 is its frame.
    read_frame_ = read_frame_ + 1 == lines_per_entry ? 0 : read_frame_ + 1;
    std::uint16_t mask = fields_of(raw.chars);
    masks_[slot(i)] = mask;
    crs_[slot(i)] = line.stray_crs >= 2 ? 1 : 0;  // lines ended by CR alone, run together
    window_ = static_cast<std::uint16_t>((window_ << 1 | 1u) & mask);
    if (i >= base_ + lines_per_entry - 1) {
        std::uint64_t start = i + 1 - lines_per_entry;
        bool fails = running_windows_ ? !(window_ >> (lines_per_entry - 1) & 1u) : window_fails(start);
        steady_window(start, running_windows_ ? read_frame_ : static_cast<int>(start % lines_per_entry), fails);
    }
    if (gave_up_) return;
    if (open_) {
        if (read_ >= next_look_) decide(false);
        return;
    }
    while (can_commit()) commit_front_entry(true);
    // Nothing proves these entries in step, nor refutes them: out they go,
    // and a later question that reaches back to them cannot be told.
    if (held_.size() + lines_per_entry > held_.capacity()) commit_front_entry(false);
}

void Realigner::steady_window(std::uint64_t start, int r, bool fails) {
    // Whether a window fails follows the values: no branch on it but the
    // rare one of the present frame.
    std::int64_t keep = static_cast<std::int64_t>(fails) - 1;  // all ones when it holds
    last_fail_[r] = (last_fail_[r] & keep) | (static_cast<std::int64_t>(start) & ~keep);
    if (fails & !open_ & (r == frame_)) {
        open_ = true;
        open_at_ = start;
        next_look_ = start + lines_per_entry * (settle_entries + 2);
    }
}

// The entry at base_ stands whatever break comes later: every other frame
// is refuted after it, so no break before its end fits the lines.
bool Realigner::can_commit() {
    std::int64_t end = static_cast<std::int64_t>(base_ + lines_per_entry);
    if (static_cast<std::int64_t>(read_) < end || open_) return false;
    // The frame that held the entry back last time mostly still does.
    if (blocking_ != frame_ && last_fail_[blocking_] < end) return false;
    for (int r = 0; r < lines_per_entry; ++r)
        if (r != frame_ && last_fail_[r] < end) {
            blocking_ = r;
            return false;
        }
    return true;
}

void Realigner::commit_front_entry(bool proved) {
    if (held_.size() < static_cast<std::size_t>(lines_per_entry)) return;
    const LineInfo* lines[lines_per_entry];
    for (int f = 0; f < lines_per_entry; ++f) lines[f] = &held_.at(static_cast<std::size_t>(f));
    sink_.entry(lines);
    held_.pop(lines_per_entry);
    base_ += lines_per_entry;
    doubt_ = !proved;
}

void Realigner::decide(bool at_end) {
    View v;
    for (std::uint64_t i = base_; i < read_; ++i) {
        v.masks.push_back(mask_at(i));
        v.crs.push_back(crs_[slot(i)]);
    }
    bool sure = base_ == floor_ || !doubt_;
    if (!at_end) {
        Verdict verdict = judge(v, false, sure, false, base_ % lines_per_entry == 0);
        if (verdict.outcome == Outcome::wait) {
            if (held_.size() + lines_per_entry > held_.capacity()) {
                // Named from the entry before the refuted one; those before it stand as read.
                std::uint64_t from = open_at_ >= base_ + lines_per_entry ? open_at_ - lines_per_entry : base_;
                std::vector<int> before;
                for (std::uint64_t i = base_; i < from; ++i)
                    before.push_back(static_cast<int>((i - base_) % lines_per_entry));
                give_up(before);
            } else
                next_look_ = read_ + lines_per_entry;
            return;
        }
        if (verdict.outcome != Outcome::placed) {
            std::vector<int> before;
            for (std::size_t i = 0; i < verdict.upto; ++i) before.push_back(static_cast<int>(i % lines_per_entry));
            give_up(before);
            return;
        }
        emit(base_, base_ + verdict.upto, verdict.fates);
        base_ += verdict.upto;
        floor_ = base_;
        frame_ = static_cast<int>(base_ % lines_per_entry);
        doubt_ = false;
        // The question is asked again of the new frame.
        open_ = false;
        std::fill(last_fail_, last_fail_ + lines_per_entry, -1);
        for (std::uint64_t start = base_; start + lines_per_entry <= read_; ++start)
            steady_window(start, static_cast<int>(start % lines_per_entry), window_fails(start));
        while (can_commit()) commit_front_entry(true);
        return;
    }
    // A last line without its line end may be cut anywhere: no value of
    // an entry, it goes with whatever it ends.
    std::uint64_t last = read_;
    if (!held_.at(held_.size() - 1).terminated) {
        --last;
        v.masks.pop_back();
        v.crs.pop_back();
    }
    std::size_t count = static_cast<std::size_t>(read_ - base_);
    auto finished = [&](std::vector<int> f) {
        f.resize(count, given_up);
        // The line without its end is part of a partial entry at the end.
        if (last < read_) f.back() = partial;
        return f;
    };
    std::vector<std::vector<int>> explained;
    std::vector<int> fates;
    Outcome why = Outcome::none;
    if (judge_all(v, base_, sure, fates, why, last < read_)) explained.push_back(finished(fates));
    // Entries the door added go before a partial entry at the end, at entry
    // boundaries of its own reading: where nothing else explains the lines,
    // taken out, the rest may fit.
    std::uint64_t tail = last % lines_per_entry;
    for (std::uint64_t added = 1; tail && explained.empty() && why == Outcome::none && added <= 64; ++added) {
        std::uint64_t to = last - tail, from = to - std::min<std::uint64_t>(to, added * lines_per_entry);
        if (from < base_ || to - from < added * lines_per_entry) break;
        bool whole = true;
        for (std::uint64_t i = from; i < from + lines_per_entry && whole; ++i)
            whole = mask_at(i) >> ((i - from) % lines_per_entry) & 1u;
        if (!whole) break;
        View rest;
        for (std::uint64_t i = base_; i < last; ++i) {
            if (i >= from && i < to) continue;
            rest.masks.push_back(mask_at(i));
            rest.crs.push_back(crs_[slot(i)]);
        }
        std::vector<int> rest_fates;
        Outcome rest_why = Outcome::none;
        if (!judge_all(rest, base_, sure, rest_fates, rest_why, last < read_)) continue;
        std::size_t before = static_cast<std::size_t>(from - base_);
        std::vector<int> all(rest_fates.begin(), rest_fates.begin() + static_cast<std::ptrdiff_t>(before));
        for (std::uint64_t i = from; i < to; ++i) all.push_back(static_cast<int>((i - from) % lines_per_entry));
        all.insert(all.end(), rest_fates.begin() + static_cast<std::ptrdiff_t>(before), rest_fates.end());
        explained.push_back(finished(all));
    }
    if (!explained.empty() && why != Outcome::cannot_tell) {
        // What every explanation keeps, and only whole entries of it.
        std::vector<int> kept = explained.front();
        for (const std::vector<int>& other : explained)
            for (std::size_t i = 0; i < count; ++i)
                if (other[i] != kept[i]) kept[i] = kept[i] < 0 ? kept[i] : other[i] < 0 ? other[i] : given_up;
        for (std::size_t i = 0; i < count;) {
            std::size_t j = i + 1;
            if (kept[i] == 0)
                while (j < count && j - i < static_cast<std::size_t>(lines_per_entry) && kept[j] == kept[j - 1] + 1)
                    ++j;
            if (kept[i] >= 0 && (kept[i] != 0 || j - i != static_cast<std::size_t>(lines_per_entry)))
                std::fill(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(j),
                          given_up);
            i = j;
        }
        emit(base_, read_, kept);
        return;
    }
    // At the end what does not settle is given up, unless it reaches back
    // to entries given out that nothing proved.
    if (!sure || read_ - base_ > unsettled_limit + lines_per_entry) {
        give_up(fates);
        return;
    }
    emit(base_, read_, std::vector<int>(static_cast<std::size_t>(read_ - base_), given_up));
}

// Gives out the lines [from, to): each run given up as one region, told
// before its lines.
void Realigner::emit(std::uint64_t from, std::uint64_t to, const std::vector<int>& fates) {
    std::size_t count = static_cast<std::size_t>(to - from);
    for (std::size_t i = 0; i < count;) {
        if (fates[i] >= 0) {
            sink_.line(held_.front(), Placement::kept, static_cast<Field>(fates[i]));
            held_.pop();
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < count && fates[j] == fates[i]) ++j;
        std::uint64_t lines = j - i, rest = lines % lines_per_entry;
        Region region;
        region.first_line = held_.front().number;
        region.start = held_.front().start;
        region.last_line = held_.at(j - i - 1).number;
        region.end = held_.at(j - i - 1).next();
        region.unterminated = !held_.at(j - i - 1).terminated;
        region.partial_end = fates[i] == partial;
        region.unsettled = fates[i] == unsettled;
        if (rest * 2 <= static_cast<std::uint64_t>(lines_per_entry)) {
            region.strays = rest;
            region.broken_entries = (lines - rest) / lines_per_entry;
        } else {
            region.lost = lines_per_entry - rest;
            region.broken_entries = (lines + region.lost) / lines_per_entry;
        }
        ++regions_;
        sink_.region(region);
        for (; i < j; ++i) {
            sink_.line(held_.front(), Placement::broken, Field::name);
            held_.pop();
        }
    }
}

// Nothing can be placed after the lines that fates covers, which stand as
// they were read.
void Realigner::give_up(const std::vector<int>& fates) {
    if (!fates.empty()) emit(base_, base_ + fates.size(), fates);
    base_ += fates.size();
    gave_up_ = true;
    if (held_.empty()) return;
    Region region;
    region.first_line = held_.front().number;
    region.start = held_.front().start;
    region.last_line = held_.at(held_.size() - 1).number;
    region.end = held_.at(held_.size() - 1).next();
    region.cannot_tell = true;
    ++regions_;
    sink_.region(region);
    while (!held_.empty()) {
        sink_.line(held_.front(), Placement::unplaced, Field::name);
        held_.pop();
    }
}

void Realigner::finish() {
    if (gave_up_ || held_.empty()) return;
    decide(true);
}

}  // namespace admin
