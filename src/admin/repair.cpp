#include "admin/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "admin/check.h"
#include "admin/list_scan.h"
#include "admin/progress.h"
#include "admin/raw_lines.h"
#include "admin/realign.h"
#include "base/block_buffer.h"
#include "base/text_file.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr std::uint64_t to_the_end = UINT64_MAX;

std::string number(std::uint64_t n) { return std::to_string(n); }

// A 64-bit digest of a byte stream, the same however it is cut in pieces:
// eight bytes at a time, the bytes of a word cut by a piece held over.
class Digest {
public:
    void add(const char* data, std::size_t size) {
        size_ += size;
        while (held_ > 0 && held_ < 8 && size) {
            word_bytes_[held_++] = *data++;
            --size;
            if (held_ == 8) {
                mix(load(word_bytes_));
                held_ = 0;
            }
        }
        if (size == 0) return;
        for (; size >= 8; data += 8, size -= 8) mix(load(data));
        std::memcpy(word_bytes_, data, size);  // fewer than eight, and none held
        held_ = size;
    }
    std::uint64_t value() const {
        std::uint64_t h = value_;
        for (std::size_t i = 0; i < held_; ++i) h = (h ^ static_cast<unsigned char>(word_bytes_[i])) * 0x100000001b3ULL;
        return h ^ size_;
    }
    std::uint64_t size() const { return size_; }

private:
    static std::uint64_t load(const char* bytes) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        return word;
    }
    void mix(std::uint64_t word) {
        value_ = (value_ ^ word) * 0x9E3779B97F4A7C15ULL;
        value_ ^= value_ >> 29;
    }
    std::uint64_t value_ = 0xcbf29ce484222325ULL;
    std::uint64_t size_ = 0;
    char word_bytes_[8] = {};
    std::size_t held_ = 0;
};

// The digest of the first `size` bytes of the file at path; false when it
// is shorter or cannot be read.
bool prefix_digest(FileSystem& fs, const std::string& path, std::uint64_t size, std::uint64_t& digest) {
    struct stat info;
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_NOFOLLOW, 0, info));
    if (!fd.ok() || static_cast<std::uint64_t>(info.st_size) < size) return false;
    Digest d;
    Status read = read_pieces(fs, fd.get(), 0, [&](const char* data, std::size_t n) {
        std::uint64_t want = size - d.size();
        d.add(data, n < want ? n : static_cast<std::size_t>(want));
        return d.size() < size;
    });
    digest = d.value();
    return read.ok() && d.size() == size;
}

// Whether the list at path begins with the bytes of that size and digest
// (callers may have added entries after them since).
bool still_the_list(FileSystem& fs, const std::string& path, std::uint64_t size, std::uint64_t digest) {
    std::uint64_t found = 0;
    return prefix_digest(fs, path, size, found) && found == digest;
}

// ---------------------------------------------------------------------------
// The plan: what the first reading found, by line.

struct PlannedRegion {
    Region region;
    Problem problem;  // as check tells it
};

struct Plan {
    std::vector<PlannedRegion> regions;
    bool cannot_tell = false;
    Problem cannot_tell_problem;
    bool mend = false;  // anything at all to do
    std::uint64_t size = 0;
    /// Lines read as lines ended by CR alone, run together (see LineTokenizer).
    std::vector<std::uint64_t> split;
    /// Where the door appends: after the last whole entry of its reading.
    std::uint64_t door_point = 0;
    /// Bytes of the entries given up for a value damaged in place.
    std::uint64_t in_place_bytes = 0;
};

// Whether a line that stands needs anything done to it.
bool line_needs_mending(const LineInfo& line, Field field, bool utf_8) {
    if (line.chars > limit_of(field) || line.stray_crs || line.nuls || line.controls || line.escapes) return true;
    if (!line.terminated || !line.cr_before_end) return true;  // no CR, or no line end
    if (utf_8) {
        std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(line.value_chars, limit_of(field)));
        if (kept > line.head_length) kept = line.head_length;
        if (looks_like_utf_8(line.head, kept)) return true;
    }
    return false;
}

class PlanBuilder : public RealignSink {
public:
    PlanBuilder(Plan& plan, bool utf_8) : plan_(plan), utf_8_(utf_8) {}
    void region(const Region& region) override {
        plan_.mend = true;
        Problem p = region_problem(region, kept_entries() + 1 + unsettled_);
        if (region.unsettled) unsettled_ = p.limit;
        if (region.cannot_tell) {
            plan_.cannot_tell = true;
            plan_.cannot_tell_problem = p;
            return;
        }
        plan_.regions.push_back(PlannedRegion{region, p});
    }
    void line(const LineInfo& line, Placement placement, Field field) override {
        if (placement == Placement::kept) kept_line(line, field);
    }
    void entry(const LineInfo* const (&lines)[lines_per_entry]) override {
        for (int f = 0; f < lines_per_entry; ++f) kept_line(*lines[f], static_cast<Field>(f));
    }
    std::uint64_t kept_lines() const { return kept_lines_; }
    /// Entries that stand once repaired.
    std::uint64_t kept_entries() const { return kept_lines_ / lines_per_entry - given_up_; }

private:
    void kept_line(const LineInfo& line, Field field) {
        if (in_entry_ == 0) entry_start_ = line.start;
        ++kept_lines_;
        if (!line.plain || line.chars > limit_of(field)) {
            if (damaged_in_place(line, field)) entry_damaged_ = true;
            if (!plan_.mend && line_needs_mending(line, field, utf_8_)) plan_.mend = true;
        } else if (utf_8_ && !plan_.mend && line_needs_mending(line, field, utf_8_)) {
            plan_.mend = true;
        }
        if (++in_entry_ != lines_per_entry) return;
        in_entry_ = 0;
        if (entry_damaged_) {
            ++given_up_;
            plan_.in_place_bytes += line.next() - entry_start_;
        }
        entry_damaged_ = false;
    }

    Plan& plan_;
    bool utf_8_;
    std::uint64_t kept_lines_ = 0;
    int in_entry_ = 0;  // kept_lines_ modulo eleven
    std::uint64_t unsettled_ = 0;
    std::uint64_t entry_start_ = 0;
    bool entry_damaged_ = false;
    std::uint64_t given_up_ = 0;  // entries damaged in place
};

// Pieces this big between looks at the progress line's clock.
constexpr std::size_t progress_step = std::size_t{64} * 1024;

Status plan_reading(FileSystem& fs, int fd, bool utf_8, Plan& plan, Progress& progress) {
    PlanBuilder builder(plan, utf_8);
    Realigner realigner(builder);
    LineTokenizer lines(
        [&, field = 0](const RawLine& line) mutable {
            // Lines come numbered from 1, one after another.
            if (++field == lines_per_entry) {
                field = 0;
                if (line.terminated) plan.door_point = line.end + 1;
            }
            realigner.add(line);
        },
        plan.split.empty() ? nullptr : &plan.split);
    std::uint64_t done = 0;
    Status read = read_pieces(fs, fd, 0, [&](const char* data, std::size_t size) {
        for (std::size_t at = 0; at < size; at += progress_step) {
            std::size_t step = std::min(progress_step, size - at);
            lines.feed(data + at, step);
            done += step;
            progress.update(builder.kept_entries(), done);
        }
        return true;
    });
    if (!read.ok()) return read;
    lines.finish();
    realigner.finish();
    plan.size = done;
    if (builder.kept_lines() % lines_per_entry != 0) plan.mend = true;  // a partial entry at the end
    // A Ctrl-Z alone at the very end is how DOS ended a text file: no fault.
    if (lines.ctrl_z_found() && lines.after_ctrl_z() > 0) plan.mend = true;
    if (plan.split.empty()) plan.split = lines.cr_runs();
    return Status::success();
}

// The plain reading; where lines hold runs of CR bytes, a second one that
// reads those as line ends (an editor that ends lines with CR alone saved
// them): where the pieces make whole entries, they stand as lines.
Status make_plan(FileSystem& fs, int fd, bool utf_8, Plan& plan, Progress& progress) {
    Status status = plan_reading(fs, fd, utf_8, plan, progress);
    if (!status.ok() || plan.split.empty()) return status;
    Plan split;
    split.split = plan.split;
    status = plan_reading(fs, fd, utf_8, split, progress);
    if (!status.ok()) return status;
    auto given_up = [](const Plan& p) {
        std::uint64_t bytes = p.in_place_bytes;
        for (const PlannedRegion& r : p.regions) bytes += r.region.end - r.region.start;
        return bytes;
    };
    // Read so only where it makes more whole entries.
    if (!split.cannot_tell && (plan.cannot_tell || given_up(split) < given_up(plan))) {
        plan = std::move(split);
    } else {
        plan.split.clear();
    }
    return Status::success();
}

// ---------------------------------------------------------------------------
// LIST.rejected, and the record beside the list that makes a repair cut
// short recognisable.

struct Piece {
    std::uint64_t from = 0, to = 0;  // of the old list; to may be to_the_end
};

// The record: the LIST.rejected it covers and what it held before, the old
// list (its file, and the bytes before where the door appends, which a
// door's Add leaves as they are) and the new one (its file and bytes).
struct RepairRecord {
    std::uint64_t rejected_size = 0, rejected_device = 0, rejected_inode = 0;
    std::uint64_t old_device = 0, old_inode = 0, old_size = 0, old_digest = 0;
    std::uint64_t new_device = 0, new_inode = 0, new_size = 0, new_digest = 0;
};
constexpr std::size_t record_values = 11;

constexpr const char* record_head = "kelvora-admin repair record 2";

std::string record_text(const RepairRecord& r) {
    std::string text = std::string(record_head) + "\n";
    for (std::uint64_t v : {r.rejected_size, r.rejected_device, r.rejected_inode, r.old_device, r.old_inode, r.old_size,
                            r.old_digest, r.new_device, r.new_inode, r.new_size, r.new_digest})
        text += number(v) + " ";
    text.back() = '\n';
    return text;
}

bool parse_record(const std::string& text, RepairRecord& r) {
    std::string head = std::string(record_head) + "\n";
    if (text.compare(0, head.size(), head) != 0 || text.back() != '\n') return false;
    std::uint64_t v[record_values];
    const char* at = text.c_str() + head.size();
    for (std::uint64_t& value : v) {
        if (*at < '0' || *at > '9') return false;
        char* end = nullptr;
        errno = 0;
        value = std::strtoull(at, &end, 10);
        if (errno != 0 || (*end != ' ' && *end != '\n')) return false;
        at = end + 1;
    }
    if (static_cast<std::size_t>(at - text.c_str()) != text.size()) return false;
    r = RepairRecord{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    return true;
}

std::string record_path(const std::string& list_path) { return repair_record_path(list_path); }

// Writes path whole and on disk (its name too), replacing what was there.
Status write_small_file(FileSystem& fs, const std::string& path, const std::string& text) {
    fs.unlink(path);
    Fd fd(fs, fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd.ok()) return status_from_errno(errno);
    if (!write_all(fs, fd.get(), text.data(), text.size()) || fs.fsync(fd.get()) != 0) {
        Status status = status_from_errno(errno);
        fd.reset();
        fs.unlink(path);
        return status;
    }
    if (fd.close() != 0) return status_from_errno(errno);
    return sync_directory_of(fs, path);
}

// LIST.rejected: taken back unless the new list is in place.
using Rejected = SideFile;

// A repair that was cut short leaves its record, trusted only as this
// user's own: a regular file of this user's, mode 0600, one name, naming the
// LIST.rejected it covers. When the list is still the old one (the same
// file, or the old bytes before where the door appends), LIST.rejected goes
// back to what it held before; when it is the new one, it took effect.
// Anything else is for the sysop to look at: refused, nothing written.
struct EarlierRepair {
    Status status;         ///< a failure names the file it concerns
    bool refused = false;  ///< the record is left for the sysop; status says why
};

EarlierRepair finish_earlier_repair(FileSystem& fs, const std::string& list_path, const std::string& rejected_path,
                                    Output& out, const std::string& name) {
    std::string path = record_path(list_path);
    struct stat info;
    if (fs.lstat(path, info) != 0) return EarlierRepair{};
    auto refused = [&](const std::string& why) {
        return EarlierRepair{with_path(failure(Status::Kind::not_permitted, why), path), true};
    };
    auto failed = [](const std::string& file) {
        return EarlierRepair{with_path(status_from_errno(errno), file), false};
    };
    if (S_ISLNK(info.st_mode)) return refused("the record of a repair is a symbolic link");
    if (!S_ISREG(info.st_mode)) return refused("the record of a repair is not a regular file");
    if (info.st_uid != ::geteuid())
        return refused("the record of a repair is another user's (uid " + number(info.st_uid) + ")");
    if ((info.st_mode & 07777) != 0600 || info.st_nlink != 1)
        return refused("the record of a repair is not this user's own (mode " +
                       [&] {
                           char octal[8];
                           std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
                           return std::string(octal);
                       }() +
                       ", " + number(info.st_nlink) + (info.st_nlink == 1 ? " name)" : " names)"));
    std::string text;
    {
        struct stat opened;
        Fd fd(fs, open_regular(fs, path, O_RDONLY | O_NOFOLLOW, 0, opened));
        if (!fd.ok() || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
            return refused("the record of a repair changed while it was read");
        if (opened.st_size < 4096) {
            char buffer[4096];
            ssize_t n = fs.pread(fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
        }
    }
    RepairRecord r;
    // A record cut short was never followed by a write to LIST.rejected.
    if (parse_record(text, r)) {
        struct stat rejected;
        bool exists = fs.lstat(rejected_path, rejected) == 0;
        if (exists && (static_cast<std::uint64_t>(rejected.st_dev) != r.rejected_device ||
                       static_cast<std::uint64_t>(rejected.st_ino) != r.rejected_inode))
            return refused("it covers another file than " + rejected_path);
        struct stat list;
        bool old_file = false, new_file = false;
        if (fs.lstat(list_path, list) == 0) {
            auto is = [&](std::uint64_t device, std::uint64_t inode) {
                return static_cast<std::uint64_t>(list.st_dev) == device &&
                       static_cast<std::uint64_t>(list.st_ino) == inode;
            };
            old_file = is(r.old_device, r.old_inode);
            new_file = is(r.new_device, r.new_inode);
        }
        bool old_list = old_file || (!new_file && still_the_list(fs, list_path, r.old_size, r.old_digest));
        bool new_list = new_file || (!old_file && still_the_list(fs, list_path, r.new_size, r.new_digest));
        if (old_list == new_list)
            return refused(
                "a repair was cut short, and the list has changed since so that whether it took effect "
                "cannot be told: what " +
                rejected_path + " holds past its first " + number(r.rejected_size) +
                " bytes may be in the list as well");
        if (old_list && exists && static_cast<std::uint64_t>(rejected.st_size) > r.rejected_size) {
            Fd fd(fs, open_regular(fs, rejected_path, O_WRONLY | O_NOFOLLOW, 0, rejected));
            if (!fd.ok() || fs.ftruncate(fd.get(), r.rejected_size) != 0 || fs.fsync(fd.get()) != 0)
                return failed(rejected_path);
            add_line(out, Message{{name},
                                  rejected_path + " is back to its " + number(r.rejected_size) + " bytes",
                                  "an earlier repair that did not finish had added to it",
                                  ""});
        }
    }
    if (fs.unlink(path) != 0 && errno != ENOENT) return failed(path);
    return EarlierRepair{};
}

// ---------------------------------------------------------------------------
// The second reading: the entries that stand to the new list, the rest to
// pieces of LIST.rejected.

// What became of one line of an entry, reported when the entry is done.
struct LineFate {
    std::uint64_t line = 0;
    bool no_cr = false;
    bool cr_only = false;  // ended by CR alone
    bool ended = false;    // the last line of the data, given its line end
    int utf_8 = 0;         // 1 converted, -1 could not be
    std::string utf_8_why;
};

class Repairer {
public:
    Repairer(const Plan& plan, const RepairOptions& options, ListSink* list, std::uint64_t rejected_at, Output& out)
        : plan_(plan), options_(options), list_(list), rejected_at_(rejected_at), out_(out) {}

    void line(const RawLine& raw);
    void finish(const LineTokenizer& lines);
    /// False, with errno, when the new list could not take a write.
    bool ok() const { return ok_; }

    std::uint64_t kept() const { return kept_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    std::uint64_t piece_bytes() const { return piece_bytes_; }
    const Digest& written() const { return written_; }

private:
    void kept_line(const RawLine& raw);
    void end_entry();
    void piece(std::uint64_t from, std::uint64_t to, const std::string& head, const std::string& object);
    void entry_piece(const std::string& head, const std::string& object);
    void write_out(const std::string& bytes);

    const Plan& plan_;
    const RepairOptions& options_;
    ListSink* list_;
    std::uint64_t rejected_at_;
    Output& out_;
    std::size_t next_region_ = 0;
    bool ok_ = true;
    int field_ = 0;
    std::uint64_t entry_no_ = 1;
    std::uint64_t entry_line_ = 0;
    std::vector<Piece> entry_ranges_;  // the bytes of the entry's lines
    BBS entry_;                        // its values, as kept
    std::string entry_lines_;          // and as they are written, through the one formatter
    LineFate fates_[field_count];
    std::uint64_t kept_ = 0;
    std::vector<Piece> pieces_;
    std::uint64_t piece_bytes_ = 0;
    std::uint64_t no_cr_lines_ = 0;
    std::uint64_t cr_only_lines_ = 0;
    // The entry's values damaged in place: the first damage, and the lines.
    Problem damage_;
    std::uint64_t damaged_lines_ = 0;
    std::string list_out_;
    Digest written_;
};

void Repairer::write_out(const std::string& bytes) {
    if (!list_) return;
    written_.add(bytes.data(), bytes.size());
    list_out_ += bytes;
    if (list_out_.size() >= block_size || bytes.empty()) {
        if (ok_ && !list_out_.empty() && !list_->write(list_out_)) ok_ = false;
        list_out_.clear();
    }
}

void Repairer::line(const RawLine& raw) {
    while (next_region_ < plan_.regions.size()) {
        const PlannedRegion& r = plan_.regions[next_region_];
        if (raw.number < r.region.first_line) break;
        if (raw.number < r.region.last_line) return;  // inside it: it goes whole
        std::uint64_t lines = r.region.last_line - r.region.first_line + 1;
        std::string at = options_.list + ":" + number(r.problem.line) + ": entry " + number(r.problem.entry) + ": ";
        if (r.region.partial_end && lines == static_cast<std::uint64_t>(lines_per_entry)) {
            // Whether the last value was cut as well nothing tells.
            piece(r.region.start, r.region.end, at + "the entry's last line has no line end, so no reader shows it",
                  "all of it, #,");
        } else if (r.region.partial_end) {
            piece(r.region.start, r.region.end,
                  at + "a partial entry at the end, " + number(lines) + " of 11 lines" +
                      (r.region.unterminated ? ", the last without a line end" : "") + ", that no reader shows",
                  "all of it, #,");
        } else {
            piece(r.region.start, r.region.end, describe(options_.list, r.problem),
                  (lines == 1 ? std::string("one line") : number(lines) + " lines") + ", #,");
        }
        ++next_region_;
        return;
    }
    kept_line(raw);
}

// One line of an entry that stands in its frame. Its value is kept byte
// for byte (converted from UTF-8 only when asked); one damaged in place
// gives the entry up whole.
void Repairer::kept_line(const RawLine& raw) {
    Field field = static_cast<Field>(field_);
    LineFate& fate = fates_[field_];
    fate.utf_8 = 0;
    if (field_ == 0) {
        entry_line_ = raw.number;
        entry_ranges_.clear();
        damaged_lines_ = 0;
    }
    std::uint64_t next = raw.terminated ? raw.end + 1 : raw.end;
    if (!entry_ranges_.empty() && entry_ranges_.back().to == raw.start) {
        entry_ranges_.back().to = next;
    } else {
        entry_ranges_.push_back(Piece{raw.start, next});
    }
    fate.line = raw.number;
    fate.no_cr = raw.terminated && !raw.cr_before_end && !raw.cr_ended;
    fate.cr_only = raw.cr_ended;
    fate.ended = !raw.terminated;
    if (damaged_in_place(raw, field)) {
        if (damaged_lines_++ == 0) {
            LineInfo info;
            info.take(raw);
            std::vector<Problem> found;
            line_problems(info, field, entry_no_, found);
            for (const Problem& p : found)
                if (is_in_place(p.kind)) {
                    damage_ = p;
                    break;
                }
        }
    } else if (damaged_lines_ == 0) {
        // Within its limit, without a NUL, a CR or a control byte: the value is the line.
        std::size_t length = static_cast<std::size_t>(raw.value_chars);
        std::string& value = field_of(entry_, field);
        value.assign(raw.value, length);
        if (options_.utf_8_to_cp437 && looks_like_utf_8(raw.value, length)) {
            std::string converted;
            if (cp437::from_utf8(value, converted, fate.utf_8_why)) {
                value = std::move(converted);
                fate.utf_8 = 1;
            } else {
                fate.utf_8 = -1;
            }
        }
    }
    if (++field_ == field_count) end_entry();
}

void Repairer::end_entry() {
    field_ = 0;
    entry_lines_.clear();
    // The values kept hold no line end (a CR in one is damage in place), so
    // the formatter refuses none of them.
    if (!damaged_lines_ && !format_entry(entry_, entry_lines_).ok()) {
        damaged_lines_ = 1;
        entry_lines_.clear();
    }
    if (damaged_lines_) {
        // Nothing the door's Add stores: kept altered it would be no entry the list held.
        std::string head = options_.list + ":" + number(damage_.line) + ": entry " + number(entry_no_) + ", " +
                           field_name(damage_.field) + ": " + in_place_damage(damage_);
        if (damaged_lines_ > 1)
            head += damaged_lines_ == 2 ? std::string(", and one more line damaged in place")
                                        : ", and " + number(damaged_lines_ - 1) + " more lines damaged in place";
        entry_piece(head, "the whole entry, #,");
        damaged_lines_ = 0;
        return;
    }
    ++kept_;
    write_out(entry_lines_);
    for (int i = 0; i < field_count; ++i) {
        const LineFate& fate = fates_[i];
        Field field = static_cast<Field>(i);
        if (fate.no_cr) ++no_cr_lines_;
        if (fate.cr_only) ++cr_only_lines_;
        if (!fate.ended && !fate.utf_8) continue;  // nothing to say
        std::string at =
            options_.list + ":" + number(fate.line) + ": entry " + number(entry_no_) + ", " + field_name(field) + ": ";
        if (fate.ended) out_.add(at + "the last line had no line end; it is ended\n");
        if (fate.utf_8 == 1) out_.add(at + "the value read as UTF-8; it is CP437 now\n");
        if (fate.utf_8 == -1) out_.add(at + "the value reads as UTF-8 but stays as it is: " + fate.utf_8_why + "\n");
    }
    ++entry_no_;
}

// The bytes of the entry's lines, as one piece when they stand together.
void Repairer::entry_piece(const std::string& head, const std::string& object) {
    std::vector<Piece> ranges = entry_ranges_;
    for (const Piece& range : ranges) piece(range.from, range.to, head, object);
}

// Records the old list's bytes [from, to) for LIST.rejected and says so:
// why, then what went ("#" stands for the count of bytes).
void Repairer::piece(std::uint64_t from, std::uint64_t to, const std::string& head, const std::string& object) {
    if (to == to_the_end) to = plan_.size;
    if (to <= from) return;
    std::uint64_t at = rejected_at_ + piece_bytes_;
    std::uint64_t bytes = to - from;
    pieces_.push_back(Piece{from, to});
    piece_bytes_ += bytes;
    std::string placed = object;
    placed.replace(placed.find('#'), 1, number(bytes) + (bytes == 1 ? " byte" : " bytes"));
    out_.add(head + "; " + placed + " to " + options_.list + ".rejected at offset " + number(at) + "\n");
}

void Repairer::finish(const LineTokenizer& lines) {
    if (field_ > 0) {
        std::string head = options_.list + ":" + number(entry_line_) + ": entry " + number(entry_no_) +
                           ": a partial entry at the end, " + number(static_cast<std::uint64_t>(field_)) +
                           " of 11 lines, that no reader shows";
        entry_piece(head, "all of it, #,");
        field_ = 0;
    }
    if (lines.ctrl_z_found()) {
        std::uint64_t z_entry = entry_no_;
        piece(lines.ctrl_z_offset(), to_the_end,
              options_.list + ":" + number(lines.ctrl_z_line()) + ": entry " + number(z_entry) +
                  ": a Ctrl-Z, and what follows it, that no reader sees",
              "#");
    }
    if (no_cr_lines_)
        add_line(out_, Message{{},
                               options_.list,
                               number(no_cr_lines_) + (no_cr_lines_ == 1 ? " line" : " lines") + " ended in LF alone",
                               std::string(no_cr_lines_ == 1 ? "it ends" : "they end") + " in CR LF now"});
    if (cr_only_lines_)
        add_line(out_, Message{{},
                               options_.list,
                               number(cr_only_lines_) + (cr_only_lines_ == 1
                                                             ? " line ended in CR alone, as an editor saved it"
                                                             : " lines ended in CR alone, as an editor saved them"),
                               std::string(cr_only_lines_ == 1 ? "it ends" : "they end") + " in CR LF now"});
    std::string last;
    write_out(last);  // the rest, held back
}

// The second reading's bytes count after the first's, on one line. Its
// digest of the old list, when asked for: a sound list, read once, needs none.
Status run_repairer(FileSystem& fs, int fd, Repairer& repairer, Progress& progress, std::uint64_t first_reading,
                    const std::vector<std::uint64_t>& split, Digest* read_digest = nullptr) {
    LineTokenizer lines([&](const RawLine& line) { repairer.line(line); }, split.empty() ? nullptr : &split);
    std::uint64_t done = first_reading;
    Status read = read_pieces(fs, fd, 0, [&](const char* data, std::size_t size) {
        if (read_digest) read_digest->add(data, size);
        for (std::size_t at = 0; at < size; at += progress_step) {
            std::size_t step = std::min(progress_step, size - at);
            lines.feed(data + at, step);
            done += step;
            progress.update(repairer.kept(), done);
        }
        return repairer.ok();
    });
    if (!read.ok()) return read;
    if (!repairer.ok()) return status_from_errno(errno);
    lines.finish();
    repairer.finish(lines);
    if (!repairer.ok()) return status_from_errno(errno);
    return Status::success();
}

// Copies the pieces from the old list to LIST.rejected.
Status copy_pieces(FileSystem& fs, int fd, const std::vector<Piece>& pieces, Rejected& rejected) {
    BlockBuffer block(block_size);
    for (const Piece& p : pieces) {
        for (std::uint64_t from = p.from; from < p.to;) {
            std::uint64_t want = p.to - from < block_size ? p.to - from : block_size;
            ssize_t n = fs.pread(fd, block.get(), static_cast<std::size_t>(want), from);
            if (n < 0) return status_from_errno(errno);
            if (n == 0) return status_from_errno(EIO);  // it shrank under the lock
            if (!rejected.append(block.get(), static_cast<std::size_t>(n)))
                return with_path(status_from_errno(errno), rejected.path());
            from += static_cast<std::uint64_t>(n);
        }
    }
    return Status::success();
}

std::string summary(const RepairOptions& options, std::uint64_t kept, std::size_t pieces, std::uint64_t piece_bytes) {
    std::string text = (options.dry_run ? "Would repair " : "Repaired ") + options.list + ": " + number(kept) +
                       (kept == 1 ? " entry" : " entries") + " kept, ";
    if (pieces == 0) return text + "nothing left out.\n";
    return text + number(pieces) + (pieces == 1 ? " piece" : " pieces") + " (" + number(piece_bytes) +
           (piece_bytes == 1 ? " byte" : " bytes") + ") to " + options.list + ".rejected.\n";
}

// A new list left beside the list by a rewrite that did not finish.
bool leftover_beside(FileSystem& fs, const std::string& list_path, std::string& leftover) {
    leftover = new_list_path(list_path);
    struct stat info;
    return fs.lstat(leftover, info) == 0;
}

int refuse(const RepairOptions& options, const Plan& plan, Output& out) {
    out.discard();
    say(Message{{"nothing repaired"}, "", describe(options.list, plan.cannot_tell_problem), "the list is as it was"});
    return exit_problems;
}

int dry_run(const RepairOptions& options, Output& out, FileSystem& fs, int fd) {
    Plan plan;
    struct stat info;
    std::uint64_t size = fs.fstat(fd, info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    Progress progress("repair", 2 * size);
    Status status = make_plan(fs, fd, options.utf_8_to_cp437, plan, progress);
    if (!status.ok()) {
        say(status_message(options.list, status));
        return exit_error;
    }
    if (plan.cannot_tell) return refuse(options, plan, out);
    std::string resolved, leftover;
    bool left = resolve_list_path(fs, options.list, resolved).ok() && leftover_beside(fs, resolved, leftover);
    struct stat record;
    bool unfinished = !resolved.empty() && fs.lstat(record_path(resolved), record) == 0;
    if (unfinished)
        add_line(
            out,
            Message{
                {options.list, record_path(resolved) + ", left by a repair that did not finish, would be read first"},
                "",
                options.list +
                    ".rejected goes back to what it held before that repair when the list is still the old one",
                ""});
    if (!plan.mend && !left && !unfinished) {
        out.add(options.list + " needs no repair.\n");
        return finish_output(out, exit_ok);
    }
    Rejected rejected(fs, options.list + ".rejected");
    Status looked = rejected.look();
    Repairer repairer(plan, options, nullptr, rejected.size(), out);
    status = run_repairer(fs, fd, repairer, progress, plan.size, plan.split);
    progress.finish();
    if (!status.ok()) {
        out.flush();
        say(status_message(options.list, status));
        return exit_error;
    }
    if (left)
        add_line(out, Message{{}, options.list, leftover + ", left from a rewrite that did not finish, would go", ""});
    if (!looked.ok())
        add_line(out, Message{{options.list, rejected.path() + " would be refused"}, "", looked.text, ""});
    out.add(summary(options, repairer.kept(), repairer.pieces().size(), repairer.piece_bytes()));
    return finish_output(out, exit_ok);
}

}  // namespace

std::string repair_record_path(const std::string& list_path) {
    return directory_of(list_path) + "/." + base_of(list_path) + ".kelvora-repair";
}

int repair(const RepairOptions& options, Output& out, FileSystem& fs) {
    {
        // A list that cannot be read is said so plainly, and gets no lock file.
        struct stat info;
        Fd probe(fs, open_regular(fs, options.list, O_RDONLY, 0, info));
        if (!probe.ok()) {
            say(status_message(options.list, open_failure(errno)));
            return exit_error;
        }
        if (options.dry_run) return dry_run(options, out, fs, probe.get());
    }
    ListLock lock(options.list, ListLock::default_wait, fs);
    if (!lock.held()) {
        Message failed = status_message(options.list, lock.status());
        failed.before = {"nothing repaired"};
        say(failed);
        return exit_error;
    }
    const std::string& path = lock.list_path();
    Rejected rejected(fs, options.list + ".rejected");
    auto failed = [&](Message message) {
        out.discard();
        message.before.insert(message.before.begin(), "nothing repaired");
        message.after = rejected.path() + " is as it was";
        say(message);
        return exit_error;
    };
    EarlierRepair earlier = finish_earlier_repair(fs, path, rejected.path(), out, options.list);
    if (earlier.refused) {
        out.discard();
        say(Message{
            {"nothing repaired"},
            earlier.status.path,
            earlier.status.text,
            "it is left as it is: remove it once " + rejected.path() + " holds nothing twice, then repair again"});
        return exit_problems;
    }
    if (!earlier.status.ok()) return failed(status_message(options.list, earlier.status));
    Status status;

    struct stat info;
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_NOFOLLOW, 0, info));
    if (!fd.ok()) return failed(status_message(options.list, open_failure(errno)));
    Plan plan;
    Progress progress("repair", 2 * static_cast<std::uint64_t>(info.st_size));
    status = make_plan(fs, fd.get(), options.utf_8_to_cp437, plan, progress);
    if (!status.ok()) return failed(status_message(options.list, status));
    if (plan.cannot_tell) return refuse(options, plan, out);
    // Under the lock nobody builds a new list: one there is a dead process's.
    std::string leftover;
    bool left = leftover_beside(fs, path, leftover);
    if (!plan.mend && !left) {
        out.add(options.list + " needs no repair.\n");
        return finish_output(out, exit_ok);
    }
    status = rejected.look();
    if (!status.ok()) return failed(status_message(options.list, status));

    std::string record = record_path(path);
    RepairRecord written;
    bool made_new = false;  // the new list was written whole
    std::uint64_t kept = 0, piece_bytes = 0;
    std::size_t pieces = 0;
    std::optional<Message> own;  // the repair's own failure, when it stopped itself
    std::string early_warning;   // a directory not synced before the list was replaced
    Digest old_list;             // as the second reading read it
    status = replace_list(lock, [&](ListSink& sink) {
        Repairer repairer(plan, options, &sink, rejected.size(), out);
        Status made = run_repairer(fs, fd.get(), repairer, progress, plan.size, plan.split, &old_list);
        progress.finish();
        if (!made.ok()) return made;
        kept = repairer.kept();
        pieces = repairer.pieces().size();
        piece_bytes = repairer.piece_bytes();
        if (left)
            add_line(out, Message{{}, options.list, leftover + ", left from a rewrite that did not finish, goes", ""});
        // Nothing leaves the list before it is kept on disk, and the report is read.
        if (!out.flush()) {
            own = Message{{"cannot write the report"}, "", error_text(out.error()), ""};
            return status_from_errno(out.error());
        }
        written.new_size = repairer.written().size();
        written.new_digest = repairer.written().value();
        made_new = true;
        if (pieces == 0) return Status::success();
        // LIST.rejected, then the record that names it, then the pieces.
        Status step = rejected.open();
        early_warning = step.warning;
        if (!step.ok()) {
            own = status_message(options.list, step);
            return step;
        }
        struct stat old_file, new_file;
        if (fs.fstat(fd.get(), old_file) != 0 || fs.lstat(new_list_path(path), new_file) != 0 ||
            !prefix_digest(fs, path, plan.door_point, written.old_digest)) {
            step = status_from_errno(errno);
            own = status_message(options.list, step);
            return step;
        }
        written.rejected_size = rejected.size();
        written.rejected_device = rejected.device();
        written.rejected_inode = rejected.inode();
        written.old_device = static_cast<std::uint64_t>(old_file.st_dev);
        written.old_inode = static_cast<std::uint64_t>(old_file.st_ino);
        written.old_size = plan.door_point;
        written.new_device = static_cast<std::uint64_t>(new_file.st_dev);
        written.new_inode = static_cast<std::uint64_t>(new_file.st_ino);
        step = write_small_file(fs, record, record_text(written));
        if (!step.ok()) {
            own = status_message(record, step);
            return step;
        }
        if (early_warning.empty()) early_warning = step.warning;
        if (step.ok()) step = copy_pieces(fs, fd.get(), repairer.pieces(), rejected);
        if (step.ok()) step = rejected.sync();
        // LIST.rejected's own failures name it; a read of the list's does not.
        if (!step.ok()) own = status_message(options.list, step);
        return step;
    });
    std::string warning = status.warning.empty() ? early_warning : status.warning;
    if (!status.ok() && made_new && !still_the_list(fs, path, old_list.size(), old_list.value()) &&
        still_the_list(fs, path, written.new_size, written.new_digest)) {
        // A failure once the new list was renamed into place (the directory's
        // sync) is no failure: the change was made.
        warning = "the directory could not be synced: " + status.text;
        status = Status::success();
    }
    if (!status.ok()) {
        // What it reported did not happen.
        bool undone = rejected.roll_back();
        int error = errno;
        if (undone) fs.unlink(record);
        Message message = own ? *own : status_message(options.list, status);
        if (!undone) {
            out.discard();
            message.before.insert(message.before.begin(), "nothing repaired");
            message.after = rejected.path() + " could not be put back as it was: " + error_text(error) +
                            "; the next repair puts it back";
            say(message);
            return exit_error;
        }
        return failed(message);
    }
    rejected.commit();
    fs.unlink(record);
    out.add(summary(options, kept, pieces, piece_bytes));
    int result = finish_output(out, exit_ok);
    if (!warning.empty())
        say(Message{
            {}, "", "repair of " + options.list + " done, but " + warning, "the change may not survive a power cut"});
    return result;
}

}  // namespace admin
