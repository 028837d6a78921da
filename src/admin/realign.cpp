#include "admin/realign.h"

#include <algorithm>
#include <cstring>

namespace admin {

namespace {

// What the programme charges: a stray line and a lost line each cost more
// than the worst line, so that a poor line is never explained away, and a
// run of lost lines costs little more than one.
constexpr int stray_cost = 9;
constexpr int lost_cost = 9;
constexpr int more_lost_cost = 2;
constexpr int partial_end_cost = 3;
constexpr int worst_line = -8;
// An entry that stands in the door's frame holds back a window when it
// scores below this or has a line this poor.
constexpr int suspect_entry = 4;
constexpr int suspect_line = -5;
// An entry is placed with confidence when its frame beats every frame a few
// lines off by this much.
constexpr int confident_margin = 4;
constexpr int frame_tries = 3;
// Entries held back in the door's frame, and entries that must look right
// after a damage before the window closes.
constexpr std::size_t lead_entries = 2;
constexpr std::size_t settle_entries = 2;
constexpr std::size_t window_limit = 200 * lines_per_entry;
constexpr std::size_t owner_book_limit = 4096;
constexpr int unreachable = -(1 << 29);

std::uint64_t owner_key(const LineInfo& line) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ line.value_chars;
    for (std::size_t i = 0; i < line.head_length && i < 32; ++i)
        h = (h ^ static_cast<unsigned char>(line.head[i])) * 0x100000001b3ULL;
    return h | 1;
}

struct Shape {
    std::size_t digits = 0, letters = 0, blanks = 0;
};

Shape shape_of(const LineInfo& line) {
    Shape s;
    for (std::size_t i = 0; i < line.head_length; ++i) {
        unsigned char c = static_cast<unsigned char>(line.head[i]);
        if (c >= '0' && c <= '9') {
            ++s.digits;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ++s.letters;
        } else if (c == ' ' || c == '\t') {
            ++s.blanks;
        }
    }
    return s;
}

bool phone_like(const Shape& s, std::uint64_t length) { return s.digits >= 4 && s.letters <= 1 && s.digits * 2 >= length; }

}  // namespace

void LineInfo::take(const RawLine& line) {
    number = line.number;
    start = line.start;
    end = line.end;
    terminated = line.terminated;
    cr_before_end = line.cr_before_end;
    chars = line.chars;
    stray_crs = line.stray_crs;
    nuls = line.nuls;
    nul_column = line.nul_column;
    controls = line.controls;
    control_column = line.control_column;
    control_byte = line.control_byte;
    escapes = line.escapes;
    escape_column = line.escape_column;
    if (escapes) std::memcpy(escape_text, line.escape_text, sizeof escape_text);
    value_chars = line.value_chars;
    head_length = std::min<std::size_t>(line.held(), head_size);
    std::memcpy(head, line.value, head_length);
}

int shape_score(const LineInfo& line, Field field, bool known_owner) {
    std::uint64_t length = line.chars;
    if (length > limit_of(field)) return worst_line;
    Shape s = shape_of(line);
    switch (field) {
        case Field::phone:
        case Field::voice:
            if (length == 0) return 0;
            if (s.letters >= 3) return -3;
            if (phone_like(s, length)) return 4;
            return s.digits ? 1 : -1;
        case Field::baud:
            if (length == 0) return 0;
            if (s.letters >= 3) return -3;
            return s.digits >= 3 ? 4 : 0;
        case Field::owner:
            if (line.value_chars == 0) return -2;
            if (s.blanks) return -5;
            if (length > 32) return -2;
            return known_owner ? 5 : 2;
        case Field::features1:
        case Field::features2:
            if (length > field_limit::sysop) return 4;
            if (length > field_limit::name) return 3;
            return phone_like(s, length) ? -1 : 0;
        case Field::sysop:
            if (phone_like(s, length)) return -2;
            if (known_owner) return -2;
            if (length > field_limit::name) return 2;
            return length ? 1 : 0;
        default:
            if (phone_like(s, length)) return -2;
            if (known_owner) return -2;
            return length ? 1 : 0;
    }
}

Realigner::Realigner(RealignSink& sink) : sink_(sink), scores_(lines_per_entry, unreachable) {}

bool Realigner::known_owner(const LineInfo& line) const {
    if (owner_count_ == 0 || line.value_chars == 0 || line.value_chars > 32) return false;
    std::uint64_t key = owner_key(line);
    std::size_t mask = owners_.size() - 1;
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
        if (owners_[at] == key) return true;
        if (owners_[at] == 0) return false;
    }
}

void Realigner::learn_owner(const LineInfo& line) {
    if (owner_count_ >= owner_book_limit || line.value_chars == 0 || line.value_chars > 32) return;
    if (owners_.empty()) owners_.assign(2 * owner_book_limit, 0);
    std::uint64_t key = owner_key(line);
    std::size_t mask = owners_.size() - 1;
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
        if (owners_[at] == key) return;
        if (owners_[at] == 0) {
            owners_[at] = key;
            ++owner_count_;
            return;
        }
    }
}

int Realigner::score(const LineInfo& line, int field) const {
    Field f = static_cast<Field>(field);
    bool owner_shaped = f == Field::owner || f == Field::sysop || f == Field::name || f == Field::hours ||
                        f == Field::os || f == Field::software;
    return shape_score(line, f, owner_shaped && known_owner(line));
}

void Realigner::emit(const LineInfo& line, Placement placement, Field field) {
    if (placement == Placement::kept && field == Field::owner) learn_owner(line);
    sink_.line(line, placement, field);
}

void Realigner::add(const RawLine& raw) {
    if (gave_up_) {
        LineInfo line;
        line.take(raw);
        sink_.line(line, Placement::unplaced, Field::name);
        return;
    }
    if (in_window_) {
        window_.emplace_back();
        window_.back().take(raw);
        window_line(window_.back());
        if (in_window_ && !try_close_window(false) && window_.size() >= window_limit)
            give_up(trigger_end_ >= lines_per_entry ? trigger_end_ - lines_per_entry : 0);
        return;
    }
    held_.emplace_back();
    held_.back().take(raw);
    steady_line(held_.back());
}

void Realigner::steady_line(const LineInfo& line) {
    int s = score(line, field_);
    entry_score_ += s;
    if (s <= suspect_line) entry_suspect_ = true;
    if (++field_ < lines_per_entry) return;
    field_ = 0;
    bool suspect = entry_suspect_ || entry_score_ < suspect_entry;
    entry_score_ = 0;
    entry_suspect_ = false;
    if (suspect) {
        open_window();
        return;
    }
    if (++held_entries_ > lead_entries) commit_front_entry();
}

void Realigner::commit_front_entry() {
    for (int f = 0; f < lines_per_entry; ++f) {
        emit(held_.front(), Placement::kept, static_cast<Field>(f));
        held_.pop_front();
    }
    --held_entries_;
}

void Realigner::open_window() {
    in_window_ = true;
    window_.assign(held_.begin(), held_.end());
    held_.clear();
    held_entries_ = 0;
    trigger_end_ = window_.size();
    choices_.clear();
    std::fill(scores_.begin(), scores_.end(), unreachable);
    scores_[0] = 0;
    for (const LineInfo& line : window_) window_line(line);
}

// One step of the programme: the best score of each state (the field the
// next line takes) after this line, and the state it came from.
void Realigner::window_line(const LineInfo& line) {
    int line_scores[lines_per_entry];
    for (int g = 0; g < lines_per_entry; ++g) line_scores[g] = score(line, g);
    int next[lines_per_entry];
    std::uint8_t from[lines_per_entry];
    for (int t = 0; t < lines_per_entry; ++t) {
        // Stray: the state stays.
        next[t] = scores_[t] > unreachable ? scores_[t] - stray_cost : unreachable;
        from[t] = static_cast<std::uint8_t>(t | 0x10);
        int g = (t + lines_per_entry - 1) % lines_per_entry;  // the field this line takes
        for (int f = 0; f < lines_per_entry; ++f) {
            if (scores_[f] <= unreachable) continue;
            int k = (g - f + lines_per_entry) % lines_per_entry;
            int cost = k == 0 ? 0 : lost_cost + (k - 1) * more_lost_cost;
            int candidate = scores_[f] - cost + line_scores[g];
            if (candidate > next[t]) {
                next[t] = candidate;
                from[t] = static_cast<std::uint8_t>(f);
            }
        }
    }
    std::copy(next, next + lines_per_entry, scores_.begin());
    choices_.insert(choices_.end(), from, from + lines_per_entry);
}

int Realigner::frame_score(std::size_t at) const {
    int total = 0;
    for (int f = 0; f < lines_per_entry; ++f) total += score(window_[at + static_cast<std::size_t>(f)], f);
    return total;
}

namespace {

struct PathEntry {
    std::vector<std::size_t> lines;   // window indices of its assigned lines, in order
    std::vector<std::size_t> strays;  // inside it
    std::size_t first = 0;            // window index of its first line
    int lost = 0;
    bool complete = false;
};

}  // namespace

// Follows the best path back from state `last`, then places the window's
// lines: entries that stand, strays, and entries given up.
bool Realigner::try_close_window(bool at_end) {
    std::size_t count = window_.size();
    int last = 0;
    if (at_end) {
        int best = unreachable;
        for (int t = 0; t < lines_per_entry; ++t) {
            int s = scores_[t] - (t ? partial_end_cost : 0);
            if (s > best) {
                best = s;
                last = t;
            }
        }
    } else {
        if (count < trigger_end_ + lines_per_entry) return false;
        int best = *std::max_element(scores_.begin(), scores_.end());
        if (scores_[0] < best) return false;
    }
    // The path, back to front: for each line its field, or -1 when stray.
    std::vector<int> fields(count);
    int state = last;
    for (std::size_t i = count; i-- > 0;) {
        std::uint8_t choice = choices_[i * lines_per_entry + static_cast<std::size_t>(state)];
        if (choice & 0x10) {
            fields[i] = -1;
        } else {
            fields[i] = (state + lines_per_entry - 1) % lines_per_entry;
            state = choice;
        }
    }
    // Entries, front to back.
    std::vector<PathEntry> entries;
    std::vector<int> entry_of(count, -1);
    bool events = false;
    int expected = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int g = fields[i];
        if (g < 0) {
            events = true;
            if (expected != 0) {
                entries.back().strays.push_back(i);
                entry_of[i] = static_cast<int>(entries.size() - 1);
            }
            continue;
        }
        if (expected == 0 || g < expected) {
            if (expected != 0) {
                entries.back().lost += lines_per_entry - expected;
                events = true;
            }
            entries.emplace_back();
            entries.back().first = i;
            expected = 0;
        }
        if (g > expected) {
            entries.back().lost += g - expected;
            events = true;
        }
        entries.back().lines.push_back(i);
        entry_of[i] = static_cast<int>(entries.size() - 1);
        expected = g + 1;
        if (expected == lines_per_entry) {
            entries.back().complete = true;
            expected = 0;
        }
    }
    auto confident = [&](const PathEntry& e) {
        if (!e.complete || e.lost || !e.strays.empty()) return false;
        std::size_t a = e.first;
        int own = frame_score(a);
        for (int d = -frame_tries; d <= frame_tries; ++d) {
            std::size_t off = static_cast<std::size_t>(d < 0 ? -d : d);
            if (d == 0 || (d < 0 && a < off)) continue;
            std::size_t b = d < 0 ? a - off : a + off;
            if (b + lines_per_entry > count) continue;
            if (own - frame_score(b) < confident_margin) return false;
        }
        return true;
    };
    if (!at_end && events) {
        // The window closes once the last entries after the damage stand clearly.
        if (entries.size() < settle_entries) return false;
        for (std::size_t k = entries.size() - settle_entries; k < entries.size(); ++k) {
            const PathEntry& e = entries[k];
            if (e.first < trigger_end_ - std::min(trigger_end_, std::size_t{lines_per_entry}) || !confident(e))
                return false;
        }
    }
    // Each entry's fate: -1 stands, otherwise given up.
    std::vector<int> placement(count, 0);  // 0 kept, 1 stray, 2 broken
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i] < 0) placement[i] = 1;
    for (const PathEntry& e : entries) {
        bool stands = true;
        if (e.lost) {
            stands = false;
        } else if (!e.complete) {
            stands = true;  // the end of the data: a partial entry, the reader's to judge
        } else if (!e.strays.empty()) {
            // Stray lines inside it: it stands when no other choice of a run of
            // as many lines as strays places it nearly as well.
            std::size_t m = e.strays.size();
            std::size_t a = e.first, z = e.lines.back() + 1;
            bool run = e.strays.back() - e.strays.front() + 1 == m;
            int chosen = unreachable, other = unreachable;
            for (std::size_t j = a; run && j + m <= z; ++j) {
                int total = 0, f = 0;
                for (std::size_t i = a; i < z; ++i)
                    if (i < j || i >= j + m) total += score(window_[i], f++);
                if (j == e.strays.front()) {
                    chosen = total;
                } else {
                    other = std::max(other, total);
                }
            }
            stands = run && chosen - other >= confident_margin;
        } else if (events) {
            stands = confident(e);
        }
        if (!stands) {
            for (std::size_t i : e.lines) placement[i] = 2;
            for (std::size_t i : e.strays) placement[i] = 2;
        }
    }
    std::vector<int> lost_of(count, 0), broken_first(count, 0);
    for (const PathEntry& e : entries) {
        if (e.lines.empty() || placement[e.lines.front()] != 2) continue;
        lost_of[e.first] = e.lost;
        broken_first[e.first] = 1;
    }
    place_window(placement, fields, lost_of, broken_first, count);
    return true;
}

// Gives out the window's lines: each run of lines not kept as one region,
// told before its lines.
void Realigner::place_window(const std::vector<int>& placement, const std::vector<int>& fields,
                             const std::vector<int>& lost, const std::vector<int>& broken_first, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
        if (placement[i] == 0) {
            emit(window_[i], Placement::kept, static_cast<Field>(fields[i]));
            ++i;
            continue;
        }
        Region region;
        region.first_line = window_[i].number;
        region.start = window_[i].start;
        std::size_t j = i;
        for (; j < count && placement[j] != 0; ++j) {
            if (placement[j] == 1) ++region.strays;
            region.lost += static_cast<std::uint64_t>(lost[j]);
            region.broken_entries += static_cast<std::uint64_t>(broken_first[j]);
        }
        region.last_line = window_[j - 1].number;
        region.end = window_[j - 1].next();
        ++regions_;
        sink_.region(region);
        for (; i < j; ++i) sink_.line(window_[i], placement[i] == 1 ? Placement::stray : Placement::broken, Field::name);
    }
    window_.clear();
    choices_.clear();
    in_window_ = false;
    field_ = 0;
    entry_score_ = 0;
    entry_suspect_ = false;
}

// From the window's line `from` on nothing can be placed: what came before
// stands as it was read.
void Realigner::give_up(std::size_t from) {
    gave_up_ = true;
    for (std::size_t i = 0; i < from; ++i)
        emit(window_[i], Placement::kept, static_cast<Field>(i % lines_per_entry));
    Region region;
    region.first_line = window_[from].number;
    region.start = window_[from].start;
    region.last_line = window_.back().number;
    region.end = window_.back().next();
    region.cannot_tell = true;
    ++regions_;
    sink_.region(region);
    for (std::size_t i = from; i < window_.size(); ++i) sink_.line(window_[i], Placement::unplaced, Field::name);
    window_.clear();
    choices_.clear();
    in_window_ = false;
}

void Realigner::finish() {
    if (gave_up_) return;
    if (in_window_) {
        try_close_window(true);
        return;
    }
    int f = 0;
    while (!held_.empty()) {
        emit(held_.front(), Placement::kept, static_cast<Field>(f));
        held_.pop_front();
        f = (f + 1) % lines_per_entry;
    }
    held_entries_ = 0;
}

}  // namespace admin
