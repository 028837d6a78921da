/*
 * Scans a list and reports each problem as text or JSON, then sums up in the exit status. check
 * opens the list and scan_file feeds it to a ListScanner, whose callback hands each Problem to
 * describe or problem_json; both take the wording from what, which goes to in_place_damage for
 * faults inside one value. Problem is one struct for all kinds, so count, limit, other_entry and
 * text change meaning with the kind, and the text and JSON switches must agree on it. With
 * look-alikes listed, the file is scanned twice, the first time only to collect repeated keys.
 */
#include "admin/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "admin/progress.h"
#include "admin/raw_lines.h"
#include "admin/repair.h"
#include "list/address.h"
#include "list/cp437.h"
#include "list/file_system.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

// Pieces this big between looks at the progress line's clock.
constexpr std::size_t progress_step = std::size_t{64} * 1024;

// These words are the "kind" values of the JSON output, so a changed word changes what its readers
// see. The switch has no default, which lets a compiler warn when a new kind has no case; such a
// kind would otherwise be named as a leftover file.
const char* kind_name(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::out_of_step: return "out-of-step";
        case ProblemKind::cannot_tell: return "cannot-tell";
        case ProblemKind::unsettled: return "unsettled";
        case ProblemKind::utf_8: return "utf-8";
        case ProblemKind::partial_entry: return "partial-entry";
        case ProblemKind::long_line: return "long-line";
        case ProblemKind::no_cr: return "no-cr";
        case ProblemKind::stray_cr: return "stray-cr";
        case ProblemKind::nul: return "nul";
        case ProblemKind::control: return "control";
        case ProblemKind::escape: return "escape";
        case ProblemKind::after_ctrl_z: return "after-ctrl-z";
        case ProblemKind::cr_only: return "cr-only";
        case ProblemKind::empty_owner: return "empty-owner";
        case ProblemKind::duplicate_name: return "duplicate-name";
        case ProblemKind::duplicate_phone: return "duplicate-phone";
        case ProblemKind::malformed_address: return "malformed-address";
        case ProblemKind::duplicate_address: return "duplicate-address";
        case ProblemKind::leftover_new_file: break;
    }
    return "leftover-new-file";
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// The text is always four characters, 0x0A for a line feed, and fits with its NUL.
std::string byte_hex(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// "a thing" or "3 things".
std::string counted(std::uint64_t n, const std::string& one, const std::string& many) {
    return n == 1 ? one : number(n) + " " + many;
}

// Lists the kinds that concern whole lines, entries or files. A new kind counts as being at a
// field, and its field is then printed, unless it is added here.
bool at_a_field(ProblemKind kind) {
    return kind != ProblemKind::partial_entry && kind != ProblemKind::after_ctrl_z && kind != ProblemKind::cr_only &&
           kind != ProblemKind::leftover_new_file && kind != ProblemKind::out_of_step &&
           kind != ProblemKind::cannot_tell && kind != ProblemKind::unsettled;
}

std::string lines_text(std::uint64_t n) { return n == 1 ? "one line" : number(n) + " lines"; }

// A damaged region: where the entries go out of step, by how much and why.
// Its lines against the entries they stand for tell the lines added or lost.
std::string out_of_step(const Problem& p) {
    std::uint64_t lines = p.last_line - p.line + 1, entries = p.limit;
    std::string range = lines == 1
                            ? "line " + number(p.line) + " belongs to no entry"
                            : "lines " + number(p.line) + " to " + number(p.last_line) + " do not form whole entries";
    // With eleven lines to an entry, two entries need 22 lines: a region of 23 gives "a line was
    // added", one of 20 gives "2 lines were lost". An equal count shows no shift, so only the
    // range is told.
    std::uint64_t whole = entries * lines_per_entry;
    if (lines == whole) return range;
    // The smaller is taken from the larger because the numbers are unsigned and would wrap below
    // zero.
    std::uint64_t shift = lines > whole ? lines - whole : whole - lines;
    std::string cause = shift == 1 ? std::string("a line was ") : number(shift) + " lines were ";
    cause += lines > whole ? "added" : "lost";
    return "from line " + number(p.line) + " the entries are " + lines_text(shift) + " out of step: " + cause +
           " near line " + number(p.line) + " (" + range + ")";
}

}  // namespace

// Has wording for five kinds and gives an empty string for the others, so a kind sent here from
// what needs a case of its own.
std::string in_place_damage(const Problem& p) {
    switch (p.kind) {
        case ProblemKind::long_line:
            // A line of 60 bytes in a field of 50 reads as keeping the first 50 and dropping 10.
            // The subtraction needs count to be at least limit.
            return "the line holds " + number(p.count) + " bytes, more than the field's " + number(p.limit) +
                   ": the door keeps the first " + number(p.limit) + " and drops " + number(p.count - p.limit);
        case ProblemKind::stray_cr:
            return counted(p.count, "a stray CR", "stray CRs") + " inside the line (the door drops them)";
        case ProblemKind::nul:
            return counted(p.count, "a NUL byte at column " + number(p.column),
                           "NUL bytes, the first at column " + number(p.column)) +
                   ": the door cuts the value there";
        case ProblemKind::control:
            return counted(p.count, "a control byte " + byte_hex(p.byte) + " at column " + number(p.column),
                           "control bytes, the first " + byte_hex(p.byte) + " at column " + number(p.column));
        case ProblemKind::escape:
            return counted(p.count, "an escape sequence " + p.text + " at column " + number(p.column),
                           "escape sequences, the first " + p.text + " at column " + number(p.column));
        default: break;
    }
    return "";
}

namespace {

std::string what(const Problem& p) {
    switch (p.kind) {
        case ProblemKind::out_of_step: return out_of_step(p);
        case ProblemKind::unsettled:
            // The number chooses the wording in three places, "the entry ... stands ... it" or "3
            // entries ... stand ... them", which have to change together.
            return (p.limit == 1 ? std::string("the entry in lines ") : number(p.limit) + " entries in lines ") +
                   number(p.line) + " to " + number(p.last_line) + (p.limit == 1 ? " stands" : " stand") +
                   " before the partial entry at the end, where lines that came in would read the same: repair "
                   "gives " +
                   (p.limit == 1 ? "it" : "them") + " up whole";
        case ProblemKind::cannot_tell:
            return "from line " + number(p.line) +
                   " the entries are out of step, and where they come back into step cannot be told";
        case ProblemKind::utf_8:
            return "the value reads as UTF-8, not CP437 (an older door or a hand edit stored it so): repair "
                   "--utf-8-to-cp437 converts it";
        case ProblemKind::partial_entry:
            // All the lines are there and only the last line end is lacking; the general message
            // would call an entry with its full number of lines partial.
            if (p.unterminated && p.count == field_count)
                return "the entry's last line has no line end, so the door does not show the entry";
            return "a partial entry at the end, " + number(p.count) + " of 11 lines" +
                   (p.unterminated ? ", the last without a line end" : "") + ": the door does not show it";
        case ProblemKind::no_cr: return "the line ends without CR";
        case ProblemKind::long_line:
        case ProblemKind::stray_cr:
        case ProblemKind::nul:
        case ProblemKind::control:
        // The shared text says only what is wrong; the effect of a repair is added here, so that
        // other callers of in_place_damage can leave it out.
        case ProblemKind::escape: return in_place_damage(p) + "; repair gives the entry up whole";
        case ProblemKind::cr_only:
            return (p.count == 1 ? std::string("the line holds") : "from it on, " + number(p.count) + " lines hold") +
                   " line ends of CR alone, as an editor saves them: the door reads them as one line, repair as "
                   "lines where they form whole entries";
        case ProblemKind::after_ctrl_z:
            return number(p.count) + (p.count == 1 ? " byte" : " bytes") + " after the Ctrl-Z at offset " +
                   number(p.offset) + ": no reader sees them";
        case ProblemKind::empty_owner: return "the owner is empty: no caller owns the entry";
        case ProblemKind::duplicate_name:
            return "looks like a duplicate of entry " + number(p.other_entry) +
                   ": the same name, case and blanks ignored";
        case ProblemKind::duplicate_phone:
            return "looks like a duplicate of entry " + number(p.other_entry) + ": the same data phone digits " +
                   p.text;
        case ProblemKind::malformed_address:
            // The problem is worked out again from the raw CP437 text; only the copy that is shown
            // is converted to UTF-8.
            return "the address " + cp437::to_utf8(p.text) + " is malformed (" +
                   field_address(p.field, p.text).problem + "): it counts as none";
        case ProblemKind::duplicate_address:
            return "looks like a duplicate of entry " + number(p.other_entry) + ": the same address " + p.text;
        case ProblemKind::leftover_new_file: break;
    }
    return p.text + " is left from a rewrite that did not finish (or one that runs now)";
}

// Feeds the whole file to scanner, then finishes it.
Status scan_file(FileSystem& fs, int fd, std::uint64_t size, ListScanner& scanner, Output& out) {
    // Every scan has its own progress line, so listing look-alikes runs it from the start twice.
    Progress progress("check", size);
    // Told before the first feed, as the size from the opening fstat is only an expectation: the
    // file may grow or shrink during the scan.
    scanner.expect_size(size);
    std::uint64_t done = 0;
    Status read = read_pieces(fs, fd, 0, [&](const char* data, std::size_t length) {
        // A piece of 150,000 bytes goes in as 65,536, 65,536 and 18,928, with a progress update
        // after each, so the line moves even when the reader hands over large pieces.
        for (std::size_t at = 0; at < length; at += progress_step) {
            std::size_t step = std::min(progress_step, length - at);
            scanner.feed(data + at, step);
            done += step;
            progress.update(scanner.whole_entries(), done);
        }
        // False stops the reading early, either because the output can no longer be written or
        // because the scanner has met the end of the data inside the file.
        return !out.failed() && !scanner.data_ended();  // no one reads the rest
    });
    progress.finish();
    // A failed output leaves the scanner unfinished and may still return success, so the caller
    // has to look at out.failed() itself before it uses the totals.
    if (!read.ok() || out.failed()) return read;
    struct stat now;
    // The size is asked for again because reading may have stopped before the end of the file, and
    // the scanner has not seen how many bytes follow. It gets 0 when fstat fails.
    scanner.finish(fs.fstat(fd, now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0);
    return Status::success();
}

}  // namespace

std::string describe(const std::string& list, const Problem& p) {
    // A leftover file belongs to no line or entry of the list, so no position is printed.
    if (p.kind == ProblemKind::leftover_new_file) return list + ": " + what(p);
    std::string text = list + ":" + number(p.line) + ": entry " + number(p.entry);
    if (at_a_field(p.kind)) text += std::string(", ") + field_name(p.field);
    return text + ": " + what(p);
}

std::string problem_json(const Problem& p) {
    // The ordered type keeps the members in the order they are set: kind, entry, line, the field
    // if there is one, the members of the kind, and message last.
    nlohmann::ordered_json j;
    j["kind"] = kind_name(p.kind);
    // Both keys stay present as null, so a reader finds entry and line in every problem object.
    if (p.kind == ProblemKind::leftover_new_file) {
        j["entry"] = nullptr;
        j["line"] = nullptr;
    } else {
        j["entry"] = p.entry;
        j["line"] = p.line;
    }
    if (at_a_field(p.kind)) j["field"] = field_name(p.field);
    switch (p.kind) {
        case ProblemKind::out_of_step:
            // Here count and other_entry carry the lines added and lost, each by itself, while the
            // text message works out only the net shift from the line range.
            j["last_line"] = p.last_line;
            j["added"] = p.count;
            j["lost"] = p.other_entry;
            j["broken_entries"] = p.limit;
            break;
        case ProblemKind::unsettled:
            j["last_line"] = p.last_line;
            j["entries"] = p.limit;
            break;
        case ProblemKind::cannot_tell:
        case ProblemKind::utf_8: break;
        case ProblemKind::partial_entry:
            j["lines"] = p.count;
            j["last_line_ended"] = !p.unterminated;
            break;
        case ProblemKind::long_line:
            j["length"] = p.count;
            j["kept"] = p.limit;
            j["dropped"] = p.count - p.limit;
            break;
        case ProblemKind::stray_cr: j["count"] = p.count; break;
        case ProblemKind::nul:
            j["count"] = p.count;
            j["column"] = p.column;
            break;
        case ProblemKind::control:
            j["count"] = p.count;
            j["column"] = p.column;
            j["byte"] = p.byte;
            break;
        case ProblemKind::escape:
            j["count"] = p.count;
            j["column"] = p.column;
            j["sequence"] = p.text;
            break;
        case ProblemKind::cr_only: j["lines"] = p.count; break;
        case ProblemKind::after_ctrl_z:
            j["bytes"] = p.count;
            j["offset"] = p.offset;
            break;
        case ProblemKind::duplicate_name: j["duplicate_of"] = p.other_entry; break;
        case ProblemKind::duplicate_phone:
            j["duplicate_of"] = p.other_entry;
            j["digits"] = p.text;
            break;
        case ProblemKind::malformed_address:
            j["address"] = cp437::to_utf8(p.text);
            j["problem"] = field_address(p.field, p.text).problem;
            break;
        case ProblemKind::duplicate_address:
            j["duplicate_of"] = p.other_entry;
            j["address"] = p.text;
            break;
        case ProblemKind::leftover_new_file: j["path"] = p.text; break;
        case ProblemKind::no_cr:
        case ProblemKind::empty_owner: break;
    }
    // The same words as the text output, without its position in front. The -1 in the dump keeps
    // the object on one line, and the replacing handler is needed because the default one throws
    // on invalid UTF-8.
    j["message"] = what(p);
    // Paths may hold any bytes: those that are not UTF-8 are replaced.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int check(const CheckOptions& options, Output& out) {
    const std::string& list = options.list;
    FileSystem& fs = system_files();
    struct stat info;
    Fd fd(fs, open_regular(fs, list, O_RDONLY, 0, info));
    if (!fd.ok()) {
        say(status_message(list, open_failure(errno)));
        return exit_error;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::uint64_t damage = 0, look_alikes = 0, last_look_alike = 0;
    // Runs inside the scanner for each problem and counts before it filters, so the totals include
    // look-alikes that are not printed.
    auto report = [&](const Problem& p) {
        if (is_damage(p.kind)) ++damage;
        if (is_look_alike(p.kind)) {
            // An entry may resemble others by name and by phone, which are two problems but one
            // entry. Comparing with the last entry is enough while an entry's look-alikes come one
            // after another: 5, 5, 9 count as two.
            if (p.entry != last_look_alike) ++look_alikes;
            last_look_alike = p.entry;
            if (!options.look_alikes) return;
        }
        // Written straight into the output's buffer; added() then has to follow each complete
        // line.
        std::string& text = out.buffer();
        text += options.json ? problem_json(p) : describe(list, p);
        text += '\n';
        out.added();
    };
    // Look-alikes to list are numbered by a second reading, which keeps
    // entry numbers only for the keys the first found twice.
    RepeatedKeys repeated;
    if (options.look_alikes) {
        // The callback drops every problem, as the second scan reports them all; counting here as
        // well would double the damage.
        ListScanner first([](const Problem&) {}, LookAlikeMode::counted, &repeated);
        // Both scans use the same descriptor without a rewind, since scan_file has read_pieces
        // start at 0 each time.
        Status read = scan_file(fs, fd.get(), static_cast<std::uint64_t>(info.st_size), first, out);
        if (!read.ok()) {
            say(status_message(list, read));
            return exit_error;
        }
    }
    ListScanner scanner(report, options.look_alikes ? LookAlikeMode::resolved : LookAlikeMode::counted,
                        options.look_alikes ? &repeated : nullptr);
    Status read = scan_file(fs, fd.get(), static_cast<std::uint64_t>(info.st_size), scanner, out);
    if (!read.ok()) {
        // Problems found before the read failed are still written, ahead of the message about the
        // failure.
        out.flush();
        say(status_message(list, read));
        return exit_error;
    }
    // The scan was cut short, so its counts are incomplete and no summary may be drawn from them.
    if (out.failed()) return finish_output(out, exit_error);

    std::string resolved;
    // The rewrite's files are named after the resolved path, so a list given through a symbolic
    // link is looked up at its target. If resolving fails, the path as given has to do.
    if (!resolve_list_path(fs, list, resolved).ok()) resolved = list;
    for (const std::string& leftover : {new_list_path(resolved), repair_record_path(resolved)}) {
        struct stat left;
        // lstat sees the name itself, so a dangling symbolic link there is reported too. Any
        // failure, not only a missing file, skips the name.
        if (fs.lstat(leftover, left) != 0) continue;
        Problem p;
        p.kind = ProblemKind::leftover_new_file;
        p.text = leftover;
        report(p);
    }
    // One line stands for all look-alikes when they were counted but not listed.
    if (look_alikes && !options.look_alikes) {
        std::string text = look_alikes == 1 ? std::string("one entry looks like an earlier one")
                                            : number(look_alikes) + " entries look like earlier ones";
        text += " (the same name, data phone digits or address); --look-alikes lists ";
        text += look_alikes == 1 ? "it" : "them";
        if (options.json) {
            nlohmann::ordered_json j;
            j["kind"] = "look-alikes";
            j["count"] = look_alikes;
            j["message"] = text;
            // The text holds only digits and fixed ASCII words, no path, so the default dump has
            // nothing to reject.
            out.add(j.dump() + "\n");
        } else {
            add_line(out, Message{{}, list, text, ""});
        }
    }
    // Tests damage alone: a list with nothing but look-alikes still gives exit_ok.
    if (damage == 0) return finish_output(out, exit_ok);
    // The output is finished before the summary is said, so the summary comes after the problems
    // it counts.
    int status = finish_output(out, exit_problems);
    say(Message{{},
                list,
                // The entries that stand whole, which repair keeps: those damaged in
                // place or beside a break are not among them.
                counted(damage, "one problem", "problems") + "; repair keeps " +
                    counted(scanner.whole_entries(), "one entry", "entries"),
                ""});
    return status;
}

}  // namespace admin
