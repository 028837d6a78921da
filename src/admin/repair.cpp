#include "admin/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "admin/fields.h"
#include "admin/list_scan.h"
#include "base/block_buffer.h"
#include "base/text_file.h"
#include "list/file_system.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
constexpr unsigned char escape = 0x1B;

std::string number(std::uint64_t n) { return std::to_string(n); }

// LIST.rejected: opened when the first piece comes (never in a dry run),
// appended to, and put back as it was when the repair fails.
class Rejected {
public:
    Rejected(std::string path, bool dry_run) : path_(std::move(path)), dry_run_(dry_run) {
        struct stat info;
        if (::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            size_ = static_cast<std::uint64_t>(info.st_size);
    }
    Rejected(const Rejected&) = delete;
    Rejected& operator=(const Rejected&) = delete;

    const std::string& path() const { return path_; }
    /// Where the next byte goes.
    std::uint64_t offset() const { return size_ + buffer_.size(); }

    bool add(const char* data, std::size_t size, std::string& why) {
        if (dry_run_) {
            size_ += size;
            return true;
        }
        if (!fd_.ok() && !open(why)) return false;
        buffer_.append(data, size);
        return buffer_.size() < block_size || flush(why);
    }

    /// Everything added is on disk.
    bool sync(std::string& why) {
        if (!fd_.ok()) return true;
        if (!flush(why)) return false;
        if (::fsync(fd_.get()) == 0) return true;
        why = path_ + ": " + error_text(errno);
        return false;
    }

    void undo() {
        if (!fd_.ok()) return;
        if (created_) {
            ::unlink(path_.c_str());
        } else if (::ftruncate(fd_.get(), static_cast<off_t>(old_size_)) != 0) {
            message(path_ + ": could not be cut back to its " + number(old_size_) + " bytes: " + error_text(errno));
        }
        fd_.reset();
    }

private:
    bool open(std::string& why) {
        struct stat info;
        created_ = ::lstat(path_.c_str(), &info) != 0;
        if (!created_ && !S_ISREG(info.st_mode)) {
            why = path_ + (S_ISLNK(info.st_mode) ? ": a symbolic link, never followed" : ": not a regular file");
            return false;
        }
        // Regular files only, never through a link, and only ever appended to.
        fd_.reset(
            open_regular(system_files(), path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, info));
        if (!fd_.ok()) {
            why = path_ + ": " + open_error_text(errno);
            return false;
        }
        old_size_ = size_ = static_cast<std::uint64_t>(info.st_size);
        return true;
    }

    bool flush(std::string& why) {
        if (buffer_.empty()) return true;
        if (!write_all(fd_.get(), buffer_.data(), buffer_.size())) {
            why = path_ + ": " + error_text(errno);
            return false;
        }
        size_ += buffer_.size();
        buffer_.clear();
        return true;
    }

    std::string path_;
    bool dry_run_;
    Fd fd_;
    bool created_ = false;
    std::uint64_t old_size_ = 0;
    std::uint64_t size_ = 0;
    std::string buffer_;
};

enum class Cut { none, long_line, nul };

// What became of one line of an entry, reported when the entry is done.
struct LineFate {
    std::uint64_t line = 0;
    Cut cut = Cut::none;
    std::uint64_t length = 0;  // bytes but CR
    std::uint64_t column = 0;  // of the NUL
    std::uint64_t controls = 0;
    std::uint64_t piece_from = 0, piece_to = 0;  // what goes to LIST.rejected
    bool no_cr = false;
    bool ended = false;  // the last line of the data, given its line end
    std::uint64_t stray_crs = 0;
};

// The repair of a list read once from the start: whole entries to `list`
// (none in a dry run), pieces to LIST.rejected, a line for each to out.
// Memory holds one entry's repaired bytes and what became of its lines.
class Repairer {
public:
    Repairer(int fd, const std::string& name, Rejected& rejected, ListSink* list, Output& out)
        : name_(name), rejected_(rejected), list_(list), out_(out), copy_(block_size), fd_(fd) {}

    /// False, with why, on a read or write error.
    bool run(std::string& why);

    bool changed() const { return changed_; }
    std::uint64_t kept() const { return kept_; }
    std::uint64_t pieces() const { return pieces_; }
    std::uint64_t piece_bytes() const { return piece_bytes_; }

private:
    void feed(const char* data, std::size_t size);
    void take(unsigned char byte, std::uint64_t at);
    void end_line(std::uint64_t end, bool line_end);
    void end_entry(std::uint64_t end);
    void end_data(std::uint64_t at, bool ctrl_z_found);
    void piece(std::uint64_t from, std::uint64_t to, std::uint64_t line, std::uint64_t entry, const Field* field,
               const std::string& what, const std::string& object);
    void start_line(std::uint64_t at) {
        line_start_ = at;
        crs_ = 0;
        last_was_cr_ = false;
        length_ = 0;
        counted_ = 0;
        shown_done_ = false;
        cut_ = Cut::none;
        cut_start_ = 0;
        nul_column_ = 0;
        controls_ = 0;
        escape_state_ = 0;
        value_.clear();
    }
    std::size_t limit() const { return limit_of(static_cast<Field>(field_)); }

    const std::string& name_;
    Rejected& rejected_;
    ListSink* list_;
    Output& out_;
    std::uint64_t offset_ = 0;  // of the next byte fed
    std::uint64_t line_no_ = 1;
    // The line being read (with value_, cut_, escape_state_ and the flags).
    std::uint64_t line_start_ = 0;
    std::uint64_t crs_ = 0;
    std::uint64_t length_ = 0;   // bytes but CR
    std::uint64_t counted_ = 0;  // of those, what the door keeps
    std::uint64_t cut_start_ = 0;
    std::uint64_t nul_column_ = 0;
    std::uint64_t controls_ = 0;
    // The entry being read (with entry_, fates_, field_ and owner_empty_).
    std::uint64_t entry_no_ = 1;
    std::uint64_t entry_start_ = 0;
    // The whole list.
    std::uint64_t kept_ = 0;
    std::uint64_t pieces_ = 0;
    std::uint64_t piece_bytes_ = 0;
    std::uint64_t no_cr_lines_ = 0;
    std::uint64_t stray_crs_ = 0;
    BlockBuffer copy_;
    std::string error_;
    std::string value_;
    std::string entry_;  // its repaired lines
    std::string list_out_;
    LineFate fates_[field_count];
    int fd_;
    Cut cut_ = Cut::none;
    int escape_state_ = 0;  // 0 none, 1 after ESC, 2 in a CSI sequence
    int field_ = 0;
    bool line_fresh_ = true;  // nothing of the line taken byte by byte
    bool last_was_cr_ = false;
    bool shown_done_ = false;
    bool owner_empty_ = false;
    bool changed_ = false;
};

bool Repairer::run(std::string& why) {
    BlockBuffer block(block_size);
    start_line(0);
    for (;;) {
        ssize_t n;
        do {
            n = ::read(fd_, block.get(), block.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            why = name_ + ": " + error_text(errno);
            return false;
        }
        if (n == 0) {
            end_data(offset_, false);
            break;
        }
        std::size_t size = static_cast<std::size_t>(n);
        const void* z = std::memchr(block.get(), ctrl_z, size);
        std::size_t data = z ? static_cast<std::size_t>(static_cast<const char*>(z) - block.get()) : size;
        feed(block.get(), data);
        if (z) {
            end_data(offset_, true);
            break;
        }
        if (!error_.empty()) break;
    }
    if (error_.empty() && list_ && !list_out_.empty() && !list_->write(list_out_))
        error_ = name_ + ": " + error_text(errno);
    if (error_.empty()) {
        if (no_cr_lines_)
            out_.add(name_ + ": " + number(no_cr_lines_) +
                     (no_cr_lines_ == 1 ? " line ended in LF alone; it ends" : " lines ended in LF alone; they end") +
                     " in CR LF now\n");
        if (stray_crs_)
            out_.add(name_ + ": " + number(stray_crs_) + (stray_crs_ == 1 ? " stray CR" : " stray CRs") +
                     " inside lines dropped, as every reader drops them\n");
    }
    why = error_;
    return error_.empty();
}

void Repairer::feed(const char* data, std::size_t size) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size && error_.empty()) {
        const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        std::size_t end = lf ? static_cast<std::size_t>(lf - data) : size;
        if (line_fresh_ && lf) {
            // Most lines hold plain bytes and CR LF, and fit their field.
            std::size_t special = next_special(bytes, i, end);
            bool crlf = special + 1 == end && bytes[special] == '\r';
            if ((crlf || special == end) && special - i <= limit()) {
                value_.assign(data + i, special - i);
                length_ = special - i;
                last_was_cr_ = crlf;
                crs_ = crlf ? 1 : 0;
                end_line(offset_ + end, true);
                i = end + 1;
                continue;
            }
        }
        for (std::size_t k = i; k < end; ++k) take(bytes[k], offset_ + k);
        line_fresh_ = false;
        if (!lf) break;
        end_line(offset_ + end, true);
        i = end + 1;
    }
    offset_ += size;
}

// One byte of a line, not its LF: what the door keeps of the line (CR
// bytes dropped, the field's limit, a NUL ends the value), less control
// bytes and escape sequences.
void Repairer::take(unsigned char byte, std::uint64_t at) {
    if (byte == '\r') {
        ++crs_;
        last_was_cr_ = true;
        return;
    }
    last_was_cr_ = false;
    ++length_;
    if (shown_done_) return;
    if (byte == 0 || counted_ == limit()) {
        shown_done_ = true;
        cut_start_ = at;
        cut_ = byte == 0 ? Cut::nul : Cut::long_line;
        if (byte == 0) nul_column_ = at - line_start_ + 1;
        return;
    }
    ++counted_;
    if (escape_state_ == 1) {
        escape_state_ = byte == '[' ? 2 : 0;
        if (byte >= 0x20 && byte < 0x7F) {
            ++controls_;
            return;
        }
    } else if (escape_state_ == 2) {
        if (byte >= 0x20 && byte < 0x40) {
            ++controls_;
            return;
        }
        escape_state_ = 0;
        if (byte >= 0x40 && byte < 0x7F) {
            ++controls_;
            return;
        }
    }
    if (byte == escape) escape_state_ = 1;
    if (byte < 0x20 || byte == 0x7F) {
        ++controls_;
        return;
    }
    value_.push_back(static_cast<char>(byte));
}

// end: the offset of the line's LF, or of the end of the data for a last
// line that lacks only its line end.
void Repairer::end_line(std::uint64_t end, bool line_end) {
    LineFate& fate = fates_[field_];
    fate = LineFate();
    fate.line = line_no_;
    fate.cut = cut_;
    fate.length = length_;
    fate.column = nul_column_;
    fate.controls = controls_;
    fate.no_cr = line_end && !last_was_cr_;
    fate.ended = !line_end;
    fate.stray_crs = crs_ - (last_was_cr_ ? 1 : 0);
    std::uint64_t content_end = end - (last_was_cr_ ? 1 : 0);
    if (controls_) {
        fate.piece_from = line_start_;  // the line as it was
        fate.piece_to = content_end;
    } else if (cut_ != Cut::none) {
        fate.piece_from = cut_start_;
        fate.piece_to = content_end;
    }
    entry_ += value_;
    entry_ += "\r\n";
    if (static_cast<Field>(field_) == Field::owner) owner_empty_ = value_.empty();
    ++line_no_;
    line_fresh_ = true;
    std::uint64_t next = line_end ? end + 1 : end;
    start_line(next);
    if (++field_ == field_count) end_entry(next);
}

void Repairer::end_entry(std::uint64_t end) {
    if (owner_empty_) {
        piece(entry_start_, end, fates_[0].line, entry_no_, nullptr, "the owner is empty, so no caller owns the entry",
              "the whole entry, #,");
    } else {
        ++kept_;
        if (list_) {
            list_out_ += entry_;
            if (list_out_.size() >= block_size) {
                if (!list_->write(list_out_)) error_ = name_ + ": " + error_text(errno);
                list_out_.clear();
            }
        }
        for (int i = 0; i < field_count && error_.empty(); ++i) {
            const LineFate& fate = fates_[i];
            Field field = static_cast<Field>(i);
            if (fate.no_cr) ++no_cr_lines_;
            stray_crs_ += fate.stray_crs;
            if (fate.no_cr || fate.stray_crs) changed_ = true;
            if (fate.ended) {
                changed_ = true;
                out_.add(name_ + ":" + number(fate.line) + ": entry " + number(entry_no_) + ", " + field_name(field) +
                         ": the last line had no line end; it is ended\n");
            }
            if (!fate.controls && fate.cut == Cut::none) continue;
            std::string limit =
                "the line holds " + number(fate.length) + " bytes, more than the field's " + number(limit_of(field));
            std::string what, object;
            if (fate.controls) {
                what = fate.controls == 1 ? std::string("a control byte")
                                          : number(fate.controls) + " control and escape sequence bytes";
                what += " taken out of the value";
                if (fate.cut == Cut::long_line) what += ", and " + limit;
                if (fate.cut == Cut::nul) what += ", which ends at a NUL byte";
                object = "the line as it was, #,";
            } else if (fate.cut == Cut::long_line) {
                what = limit;
                object = "the # past them";
            } else if (fate.cut == Cut::nul) {
                what = "the value ends at a NUL byte at column " + number(fate.column);
                object = "the # from it on";
            }
            piece(fate.piece_from, fate.piece_to, fate.line, entry_no_, &field, what, object);
        }
    }
    entry_.clear();
    field_ = 0;
    entry_start_ = end;
    ++entry_no_;
}

void Repairer::end_data(std::uint64_t at, bool ctrl_z_found) {
    if (!error_.empty()) return;
    std::uint64_t z_line = line_no_, z_entry = entry_no_;
    if (field_ == field_count - 1 && length_ > 0) {
        end_line(at, false);
    } else if (field_ > 0 || line_start_ < at) {
        std::uint64_t lines = static_cast<std::uint64_t>(field_) + (length_ > 0 ? 1 : 0);
        piece(entry_start_, at, line_no_ - static_cast<std::uint64_t>(field_), entry_no_, nullptr,
              "a partial entry at the end, " + number(lines) + " of 11 lines, that no reader shows", "all of it, #,");
    }
    if (ctrl_z_found && error_.empty()) {
        // To the end of the file, however long it is now.
        piece(at, UINT64_MAX, z_line, z_entry, nullptr, "a Ctrl-Z, and what follows it, that no reader sees", "#");
    }
}

// Copies the list's bytes [from, to) (to: at most) to LIST.rejected and says
// so: why, then what went ("#" stands for the count of bytes).
void Repairer::piece(std::uint64_t from, std::uint64_t to, std::uint64_t line, std::uint64_t entry, const Field* field,
                     const std::string& what, const std::string& object) {
    if (!error_.empty()) return;
    changed_ = true;
    std::uint64_t at = rejected_.offset();
    std::uint64_t copied = 0;
    while (from < to) {
        std::uint64_t want = to - from < block_size ? to - from : block_size;
        ssize_t n = retrying(
            [&] { return ::pread(fd_, copy_.get(), static_cast<std::size_t>(want), static_cast<off_t>(from)); });
        if (n < 0) {
            error_ = name_ + ": " + error_text(errno);
            return;
        }
        if (n == 0) break;
        if (!rejected_.add(copy_.get(), static_cast<std::size_t>(n), error_)) return;
        from += static_cast<std::uint64_t>(n);
        copied += static_cast<std::uint64_t>(n);
    }
    ++pieces_;
    piece_bytes_ += copied;
    std::string text = name_ + ":" + number(line) + ": entry " + number(entry);
    if (field) text += std::string(", ") + field_name(*field);
    std::string bytes = number(copied) + (copied == 1 ? " byte" : " bytes");
    std::string placed = object;
    placed.replace(placed.find('#'), 1, bytes);
    text += ": " + what + "; " + placed + " to " + rejected_.path() + " at offset " + number(at) + "\n";
    out_.add(text);
}

std::string summary(const RepairOptions& options, std::uint64_t kept, std::uint64_t pieces, std::uint64_t piece_bytes,
                    const Rejected& rejected) {
    std::string text = (options.dry_run ? "Would repair " : "Repaired ") + options.list + ": " + number(kept) +
                       (kept == 1 ? " entry" : " entries") + " kept, ";
    if (pieces == 0) return text + "nothing left out.\n";
    return text + number(pieces) + (pieces == 1 ? " piece" : " pieces") + " (" + number(piece_bytes) +
           (piece_bytes == 1 ? " byte" : " bytes") + ") to " + rejected.path() + ".\n";
}

// A new list left beside the list by a rewrite that did not finish.
bool leftover_beside(const std::string& list_path, std::string& leftover) {
    leftover = new_list_path(list_path);
    struct stat info;
    return ::lstat(leftover.c_str(), &info) == 0;
}

}  // namespace

int repair(const RepairOptions& options, Output& out) {
    Rejected rejected(options.list + ".rejected", options.dry_run);
    std::string why;
    std::string leftover;
    if (options.dry_run) {
        Fd fd;
        if (!open_for_reading(options.list, fd, why)) {
            message(why);
            return exit_error;
        }
        Repairer repairer(fd.get(), options.list, rejected, nullptr, out);
        if (!repairer.run(why)) {
            out.flush();
            message(why);
            return exit_error;
        }
        std::string resolved;
        bool left =
            resolve_list_path(system_files(), options.list, resolved).ok() && leftover_beside(resolved, leftover);
        if (left) out.add(options.list + ": " + leftover + ", left from a rewrite that did not finish, would go\n");
        out.add(repairer.changed() || left
                    ? summary(options, repairer.kept(), repairer.pieces(), repairer.piece_bytes(), rejected)
                    : options.list + " needs no repair.\n");
        return finish_output(out, exit_ok);
    }

    {
        // A list that cannot be read is said so plainly, and gets no lock file.
        Fd probe;
        if (!open_for_reading(options.list, probe, why)) {
            message(why);
            return exit_error;
        }
    }
    ListLock lock(options.list);
    if (!lock.held()) {
        message("nothing repaired: " + status_text(options.list, lock.status()));
        return exit_error;
    }
    // Under the lock nobody builds a new list: one there is a dead process's.
    bool left = leftover_beside(lock.list_path(), leftover);
    bool unchanged = false;
    std::string failed;  // why the repair stopped, when it did itself
    std::uint64_t kept = 0, pieces = 0, piece_bytes = 0;
    Status status = replace_list(lock, [&](ListSink& sink) {
        struct stat info;
        Fd fd(open_regular(system_files(), lock.list_path(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, info));
        if (!fd.ok()) {
            failed = options.list + ": " + open_error_text(errno);
            return Status{Status::Kind::cannot_open, failed};
        }
        Repairer repairer(fd.get(), options.list, rejected, &sink, out);
        if (!repairer.run(failed)) return Status{Status::Kind::io_error, failed};
        kept = repairer.kept();
        pieces = repairer.pieces();
        piece_bytes = repairer.piece_bytes();
        if (!repairer.changed() && !left) {
            unchanged = true;
            return Status{Status::Kind::changed, "nothing to repair"};
        }
        if (left) out.add(options.list + ": " + leftover + ", left from a rewrite that did not finish, goes\n");
        // Nothing leaves the list before it is kept on disk, and the report is read.
        if (!out.flush()) {
            failed = "cannot write the report: " + error_text(out.error());
            return Status{Status::Kind::io_error, failed};
        }
        if (!rejected.sync(failed)) return Status{Status::Kind::io_error, failed};
        return Status::success();
    });
    if (unchanged) {
        out.add(options.list + " needs no repair.\n");
        return finish_output(out, exit_ok);
    }
    if (!status.ok()) {
        // What it reported did not happen.
        out.discard();
        rejected.undo();
        message("nothing repaired: " + (failed.empty() ? status_text(options.list, status) : failed) + "; " +
                rejected.path() + " is as it was");
        return exit_error;
    }
    out.add(summary(options, kept, pieces, piece_bytes, rejected));
    return finish_output(out, exit_ok);
}

}  // namespace admin
