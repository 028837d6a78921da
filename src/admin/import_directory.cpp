/*
 * Turns a published directory of boards, in one of two text formats, into entries appended to the
 * list. read_lines splits the input and hands the lines to the format's reader, which pushes a
 * Board for each board it recognises, with whatever is wrong recorded in the Board itself rather
 * than ending the run. import_directory then judges the names, decides whether the whole file is
 * refused, marks look-alikes, and appends what remains. That order matters: nothing is written
 * before the file has been read to its end and judged. The look-alike search runs a second time
 * inside the append, and a different result there stops it.
 */
#include "admin/import_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "admin/block_reader.h"
#include "admin/fields.h"
#include "admin/import_list.h"
#include "admin/list_scan.h"
#include "list/address.h"
#include "list/cp437.h"
#include "list/list_format.h"
#include "list/list_reader.h"
#include "list/list_writer.h"

namespace admin {

namespace {

// No line of either format comes near this; a longer one is no such file.
constexpr std::size_t longest_line = 4096;

// One board as it passes through the stages. An empty problems means it can be stored, and address
// may be relied on just then; look_alike is filled in later by find_look_alikes and is empty for a
// board that is to be added.
struct Board {
    std::uint64_t line = 0;
    std::string name;  ///< the file's bytes, taken as CP437
    FoundAddress address;
    std::vector<std::string> problems;
    std::string cut_from;    ///< the name before --shorten cut it
    std::string look_alike;  ///< what it looks like, when it is left out for that
};

// The bytes of a directory are CP437, so they are converted to UTF-8 before they go into a
// message.
std::string quoted(const std::string& bytes) { return "\"" + cp437::to_utf8(bytes) + "\""; }

// Folds ASCII letters alone, whatever the locale: 'S' becomes 's', while bytes from 0x80 stay as
// they are.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = folded(c);
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's bytes, so it must not outlive them; the readers copy it
// into a std::string when they keep it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The file's lines, a callback each: CR bytes dropped, a Ctrl-Z ends the
// data as in a DOS text file, a UTF-8 byte order mark at the start dropped.
// False, with why, on a read error or a line too long to be either format's.
bool read_lines(BlockReader& input, const std::function<bool(std::uint64_t, std::string_view, std::string&)>& take,
                std::string& why) {
    // Lives outside the block loop because a line may begin in one block and end in a later one.
    std::string line;
    std::uint64_t number = 1;
    bool ended = false, first = true;
    const char* data;
    std::size_t size;
    while (!ended && input.next(data, size)) {
        for (std::size_t i = 0; i < size; ++i) {
            char c = data[i];
            // The bytes gathered before the Ctrl-Z are still a line: they are taken after the
            // loop.
            if (c == ctrl_z) {
                ended = true;
                break;
            }
            // Dropped wherever it stands, so CR LF and LF files give the same lines, and a CR does
            // not count towards the length.
            if (c == '\r') continue;
            if (c != '\n') {
                // Tested before the byte is added: a line of exactly 4096 bytes passes, and the
                // 4097th byte is what fails it. This also bounds the memory a file without line
                // ends can take.
                if (line.size() == longest_line) {
                    why =
                        "line " + std::to_string(number) + " is longer than " + std::to_string(longest_line) + " bytes";
                    return false;
                }
                line.push_back(c);
                continue;
            }
            // The mark can stand in the first line alone, and must go before the reader looks at
            // the line's first character, or a leading '[' would not be seen.
            if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            first = false;
            if (!take(number, line, why)) return false;
            line.clear();
            ++number;
        }
    }
    // Checked before the last line is taken, so that a line broken off by a read error is not
    // mistaken for a whole one.
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    // Still true here when the data held no LF at all, so the one line has not had its mark
    // removed yet.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // A last line without an LF counts as a line. After a final LF the buffer is empty and there
    // is nothing to take.
    if (!line.empty() && !take(number, line, why)) return false;
    return true;
}

// The dialing directory: [sections] of key=value lines, the keys in any
// case, a block of defaults before the first section skipped.
class SynctermReader {
public:
    explicit SynctermReader(std::vector<Board>& boards) : boards_(boards) {}

    // Takes one line; false, with why set, ends the reading. A board is complete only when the
    // next section begins or the file ends, so its values gather in the members until finish()
    // judges them together.
    bool line(std::uint64_t number, std::string_view text, std::string& why) {
        text = trimmed(text);
        if (text.empty() || text.front() == ';' || text.front() == '#') return true;
        if (text.front() == '[') {
            // This also turns away a lone "[", whose last character is the '[' itself, so text has
            // at least two characters when size() - 2 is taken below. "[]" passes with an empty
            // name, which name_problem reports later.
            if (text.back() != ']') {
                why = "line " + std::to_string(number) + ": a section's name without its closing ]";
                return false;
            }
            // Pushes the section before this one, and so must come before its values are reset.
            finish();
            open_ = true;
            board_ = Board();
            board_.line = number;
            board_.name = std::string(trimmed(text.substr(1, text.size() - 2)));
            address_ = port_ = type_ = std::string();
            has_address_ = has_port_ = has_type_ = false;
            return true;
        }
        // The first '=' divides the line, so a value may hold further ones. The test comes before
        // the one for an open section: a line among the defaults must have the form too.
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            why = "line " + std::to_string(number) + ": neither a [section], a key=value line nor a comment";
            return false;
        }
        if (!open_) return true;  // the defaults
        // Keys other than the three below are passed over without a message.
        std::string key = folded(trimmed(text.substr(0, equals)));
        std::string_view value = trimmed(text.substr(equals + 1));
        if (key == "address") return keep(number, "Address", value, address_, has_address_);
        if (key == "port") return keep(number, "Port", value, port_, has_port_);
        if (key == "connectiontype") return keep(number, "ConnectionType", value, type_, has_type_);
        return true;
    }

    /// After the last line.
    void finish() {
        // Makes a second call, or one before any section, do nothing.
        if (!open_) return;
        open_ = false;
        // Stays at this value for a missing or unknown type too, but then a problem is recorded
        // and the address is not parsed with it.
        Protocol protocol = Protocol::telnet;
        std::string type = folded(type_);
        if (!has_type_) {
            board_.problems.push_back("no ConnectionType");
        } else if (type == "telnet") {
            protocol = Protocol::telnet;
        } else if (type == "ssh") {
            protocol = Protocol::ssh;
        } else if (type == "rlogin") {
            protocol = Protocol::rlogin;
        } else {
            board_.problems.push_back("ConnectionType " + quoted(type_) + " is none of Telnet, SSH and RLogin");
        }
        // A missing address is reported along with other problems. One that is there is parsed
        // only when nothing is wrong so far, since without a valid type there is no protocol to
        // parse it under.
        if (!has_address_ || address_.empty()) {
            board_.problems.push_back("no Address");
        } else if (board_.problems.empty()) {
            // A copy, so that the message below can quote the address as the file has it. With
            // Address "host:" and Port 2323 the colon is taken off first, giving "host:2323"
            // rather than "host::2323".
            std::string text = address_;
            if (has_port_) {
                // "host:" with a Port of its own is dirt, not a second port.
                while (!text.empty() && (text.back() == ':' || text.back() == '.')) text.pop_back();
                text += ":" + port_;
            }
            board_.address = parse_host_port(text, protocol);
            if (board_.address.kind != AddressKind::sound)
                board_.problems.push_back("Address " + quoted(address_) +
                                          (has_port_ ? " Port " + quoted(port_) : std::string()) + ": " +
                                          board_.address.problem);
        }
        // Leaves board_ moved from; line() assigns a new Board before it is used again.
        boards_.push_back(std::move(board_));
    }

private:
    // Stores a value and notes a repeated key. The later value replaces the earlier one, but the
    // noted problem already keeps the board from being stored. Returns true so that line() can
    // return the call's result: a repeat spoils one board, not the file.
    bool keep(std::uint64_t number, const char* key, std::string_view value, std::string& into, bool& has) {
        if (has) board_.problems.push_back(std::string(key) + " is given twice (line " + std::to_string(number) + ")");
        has = true;
        into = std::string(value);
        return true;
    }

    // The caller's vector, which must outlive the reader.
    std::vector<Board>& boards_;
    bool open_ = false;
    Board board_;
    std::string address_, port_, type_;
    bool has_address_ = false, has_port_ = false, has_type_ = false;
};

// The text list's columns, counted from 0: the mark in 0 and 1, the name
// from 2, the address from 43 (a long name pushes it further).
constexpr std::size_t name_column = 2, address_column = 43;

// Columns are counted in bytes of the expanded line, so tabs have to become blanks before a column
// is looked at.
std::string expanded_tabs(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '\t') {
            out.push_back(c);
            continue;
        }
        // A tab gives at least one blank and then fills up to the next multiple of eight: after 3
        // characters it adds 5, after 8 it adds 8.
        do out.push_back(' ');
        while (out.size() % 8 != 0);
    }
    return out;
}

// The text list: a header, then one board a line. A line before the first
// board that does not look like one is the header's.
class TextListReader {
public:
    explicit TextListReader(std::vector<Board>& boards) : boards_(boards) {}

    // True also for a line that is passed over; false, with why set, only for a line without a
    // board's form after the first board.
    bool line(std::uint64_t number, std::string_view raw, std::string& why) {
        // The blanks at the end are taken off as well, because board_line finds the address behind
        // the line's last blank.
        std::string text = expanded_tabs(raw);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text.empty()) return true;
        Board board;
        if (!board_line(text, board)) {
            if (!seen_board_) return true;
            why = "line " + std::to_string(number) +
                  ": not a board's line (a mark of two columns, the name, the address from column 44)";
            return false;
        }
        // The header's lines may have two columns too: before the first
        // board, only a line ending in a sound address with a dot is one.
        if (!seen_board_ && (board.address.kind != AddressKind::sound ||
                             board.address.address.host.find_first_of(".[") == std::string::npos))
            return true;
        // From here on the header is over: a line that does not fit ends the reading, and an
        // unsound address makes a bad board instead of being passed over.
        seen_board_ = true;
        board.line = number;
        if (board.address.kind != AddressKind::sound) board.problems.push_back(board.address.problem);
        boards_.push_back(std::move(board));
        return true;
    }
    // Tells a file with no board's line in it, which the caller refuses, from one that was read.
    bool any() const { return seen_board_; }

private:
    // Splits a line into name and address, and returns false when the columns do not fit. True
    // does not mean that the address is sound; line() looks at that.
    static bool board_line(const std::string& text, Board& board) {
        // Must come first: it guarantees that the columns indexed below exist, and that something
        // stands in the address column.
        if (text.size() <= address_column) return false;
        if ((text[0] != ' ' && text[0] != '*') || text[1] != ' ' || text[name_column] == ' ') return false;
        // The address is the last word. A name of 50 characters fills columns 2 to 51, so with one
        // blank after it the address starts at 53, which is accepted. A last word that starts
        // before column 43 is part of a name, not an address.
        std::size_t start = text.rfind(' ') + 1;  // the line ends in no blank
        if (start < address_column) return false;
        std::string_view token = std::string_view(text).substr(start);
        // Tried as an address within a comment first. If none is found, or it starts later than
        // the word does, the whole word is parsed as host and port, with telnet as the protocol.
        board.address = comment_address(token);
        if (board.address.kind == AddressKind::none || board.address.start != 0)
            board.address = parse_host_port(token, Protocol::telnet);
        // Everything from the name's column up to the address, so a name that runs past column 43
        // is kept whole.
        std::string_view name = std::string_view(text).substr(name_column, start - name_column);
        board.name = std::string(trimmed(name));
        return true;
    }

    std::vector<Board>& boards_;
    bool seen_board_ = false;
};

// A name cut to Add's length at the last blank that leaves some of it (hard
// at the length when there is none), without what ends the words before.
std::string shortened(const std::string& name) {
    std::size_t limit = add_length(Field::name);
    // The search includes the position at the limit itself, since a blank there leaves exactly
    // limit characters. Were the limit 10, "Night Owls Den" would become "Night Owls" and "Night
    // Owl Station" would become "Night Owl".
    std::size_t cut = name.rfind(' ', limit);
    std::string out = name.substr(0, cut == std::string::npos || cut == 0 ? limit : cut);
    while (!out.empty() && (out.back() == ' ' || out.back() == '-' || out.back() == ',' || out.back() == ':' ||
                            out.back() == '/' || out.back() == '&'))
        out.pop_back();
    // A name that begins with a long run of such characters could be stripped to nothing; it is
    // cut hard instead.
    return out.empty() ? name.substr(0, limit) : out;
}

// Gives the reason a name cannot be stored, or an empty string. Bytes from 0x80 are CP437
// characters and pass; the cast to unsigned keeps them from comparing as negative, and so as
// control bytes, where char is signed.
std::string name_problem(const std::string& name) {
    if (name.empty()) return "no name";
    for (char c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return "the name holds a control byte";
    }
    return "";
}

// The number with the wording that fits it, as in "1 name is" and "3 names are"; 0 takes the
// plural.
std::string count_text(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The running user's account, for the entries' owner; none when the user
// id has no name.
std::optional<std::string> running_account() {
    // The result points to storage that a later call may overwrite, so the name is copied out
    // before returning.
    const struct passwd* user = ::getpwuid(::geteuid());
    if (!user || !user->pw_name || !*user->pw_name) return std::nullopt;
    return std::string(user->pw_name);
}

// Marks the boards that look like an entry of the list (by any address of
// the entry's: both comment lines and the phone field count) or like an
// earlier board of the file, and counts them. A list that does not exist
// yet has no entries.
Status find_look_alikes(const DirectoryImportOptions& options, std::vector<Board>& boards, FileSystem& fs,
                        std::uint64_t& marked) {
    marked = 0;
    // Marks from an earlier search are cleared, because the search under the lock starts from a
    // copy of boards already marked.
    for (Board& board : boards) board.look_alike.clear();
    if (options.keep_look_alikes) return Status::success();
    struct Group {
        std::vector<std::size_t> boards;
        bool listed = false;
    };
    // The file's boards by address, so that the list is read through once, with a lookup for each
    // address, instead of once a board.
    std::unordered_map<std::string, Group> by_key;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        if (!boards[i].problems.empty()) continue;
        Group& group = by_key[address_key(boards[i].address.address)];
        if (!group.boards.empty())
            boards[i].look_alike = "line " + std::to_string(boards[group.boards.front()].line) + " of " + options.file;
        group.boards.push_back(i);
    }
    ListReader reader;
    Status opened = reader.open(options.list, fs);
    if (!opened.ok()) {
        // Only a path that does not exist counts as an empty list. lstat does not follow a link,
        // so a link to a missing file keeps the error from open.
        struct stat info;
        if (fs.lstat(options.list, info) != 0 && errno == ENOENT) opened = Status::success();
    } else {
        BBS bbs;
        for (std::uint64_t entry = 1; reader.read_bbs(bbs); ++entry) {
            for (Field which : address_fields) {
                FoundAddress found = field_address(which, field_of(bbs, which));
                if (found.kind != AddressKind::sound) continue;
                auto group = by_key.find(address_key(found.address));
                // The first entry with the address is the one named; later entries with it change
                // nothing.
                if (group == by_key.end() || group->second.listed) continue;
                group->second.listed = true;
                // Marks the whole group, the first board included, and replaces a mark that named
                // a line: once the list has the address, none of them is to be added.
                for (std::size_t i : group->second.boards)
                    boards[i].look_alike = "entry " + std::to_string(entry) + " (" +
                                           quoted(std::string(shown_value(bbs.name))) + ") of " + options.list;
            }
        }
        // read_bbs also ends the loop on a read error, which must not pass for the end of the
        // list: entries not read could hold look-alikes.
        if (reader.read_error() != 0) opened = status_from_errno(reader.read_error());
    }
    for (const Board& board : boards) marked += !board.look_alike.empty();
    return opened;
}

// Builds the bytes to append for one board. Its address must be sound and its name checked, as
// wanted() and the checks in import_directory see to.
std::string stored_board(const Board& board, const std::string& owner) {
    BBS bbs;
    bbs.name = board.name;
    bbs.features1 = address_url(board.address.address);
    bbs.owner = owner;
    std::string stored;
    format_entry(bbs, stored);  // no value holds a line end: the lines were split at them
    return stored;
}

// Used both for the count in the summary and for the append, so that the two agree. Name length is
// not tested, because a name still too long has ended the import by then.
bool wanted(const Board& board) { return board.problems.empty() && board.look_alike.empty(); }

}  // namespace

// Returns exit_error when the owner, the file or the list cannot be used, exit_problems when the
// file was read but its boards are refused, and otherwise what finish_output makes of exit_ok.
int import_directory(const DirectoryImportOptions& options, Output& out, FileSystem& fs) {
    // Where in the file a board's message is about.
    auto at = [&](const Board& board) { return options.file + ":" + std::to_string(board.line); };
    std::string owner = options.owner, why;
    if (owner.empty()) {
        std::optional<std::string> running = running_account();
        if (!running) {
            say(Message{{}, "", "no account for user id " + std::to_string(::geteuid()) + ": give --owner", ""});
            return exit_error;
        }
        owner = *running;
    }
    // The running user's account goes through the same check as a given one.
    std::string problem = account_problem(owner);
    if (!problem.empty()) {
        say(Message{{}, "--owner", problem, ""});
        return exit_error;
    }

    // A directory is small: its boards are held, and the file read once.
    std::vector<Board> boards;
    // Both readers are made, but take feeds just the one the format asks for; the other leaves
    // boards untouched.
    SynctermReader syncterm(boards);
    TextListReader text_list(boards);
    auto take = [&](std::uint64_t number, std::string_view line, std::string& reason) {
        return options.format == DirectoryFormat::syncterm ? syncterm.line(number, line, reason)
                                                           : text_list.line(number, line, reason);
    };
    bool read = false;
    if (options.file == "-") {
        BlockReader input(0);
        read = read_lines(input, take, why);
    } else {
        struct stat info;
        Fd file(fs, open_regular(fs, options.file, O_RDONLY | O_CLOEXEC, 0, info));
        if (!file.ok()) {
            say(status_message(options.file, open_failure(errno)));
            return exit_error;
        }
        BlockReader input(fs, file.get());
        read = read_lines(input, take, why);
    }
    // The last section has no following header to complete it, so without this call its board
    // would be lost.
    if (read && options.format == DirectoryFormat::syncterm) syncterm.finish();
    if (read && options.format == DirectoryFormat::text_list && !text_list.any()) {
        why = "no board's line (a mark of two columns, the name, the address from column 44)";
        read = false;
    }
    if (!read) {
        say(Message{{}, options.file, why, "nothing added"});
        return exit_error;
    }

    // Every board is looked at before anything is decided, so that one run reports all that is
    // wrong with the file.
    std::uint64_t bad = 0, long_names = 0;
    const std::size_t limit = add_length(Field::name);
    for (Board& board : boards) {
        std::string name_why = name_problem(board.name);
        // Put in front, so that the name's problem is read before those of the address.
        if (!name_why.empty()) board.problems.insert(board.problems.begin(), name_why);
        if (!board.problems.empty()) {
            ++bad;
            std::string joined;
            for (const std::string& p : board.problems) joined += (joined.empty() ? "" : "; ") + p;
            say(Message{{at(board)}, quoted(board.name), joined, options.skip_bad ? "left out" : ""});
            continue;
        }
        // One CP437 byte is one character, so size() can be compared with a length in characters.
        if (board.name.size() <= limit) continue;
        if (options.shorten) {
            // The original name is kept for a message that is given only once the file is
            // accepted.
            board.cut_from = board.name;
            board.name = shortened(board.name);
            continue;
        }
        ++long_names;
        say(Message{{},
                    at(board),
                    "the name " + quoted(board.name) + " is " + std::to_string(board.name.size()) +
                        " characters, more than " + std::to_string(limit),
                    ""});
    }
    // --skip-bad excuses bad boards but not long names: with it, two bad boards and one long name
    // still end here.
    if ((bad > 0 && !options.skip_bad) || long_names > 0) {
        if (bad > 0 && !options.skip_bad)
            say(Message{{},
                        options.file,
                        count_text(bad, "board cannot", "boards cannot") + " be stored",
                        "nothing added (--skip-bad adds the others)"});
        if (long_names > 0)
            say(Message{{},
                        options.file,
                        count_text(long_names, "name is", "names are") + " longer than " + std::to_string(limit) +
                            " characters",
                        "nothing added (--shorten cuts them at a word)"});
        return exit_problems;
    }
    for (const Board& board : boards) {
        if (!board.problems.empty()) continue;
        if (!board.cut_from.empty())
            say(Message{{}, at(board), "the name " + quoted(board.cut_from) + " is cut to " + quoted(board.name), ""});
        // Kept as it stands: only the sysop can tell which it is.
        if (looks_like_utf_8(board.name.data(), board.name.size()))
            say(Message{{},
                        at(board),
                        "the name " + quoted(board.name) + " reads as UTF-8",
                        "it is kept as its bytes, which the list takes as CP437"});
    }

    // This search runs without the lock, to serve the messages, the counts and a dry run. The one
    // inside the append checks that it still holds.
    std::uint64_t look_alikes = 0;
    Status scanned = find_look_alikes(options, boards, fs, look_alikes);
    if (!scanned.ok()) {
        say(status_message(options.list, scanned));
        return exit_error;
    }
    for (const Board& board : boards)
        if (!board.look_alike.empty())
            say(Message{
                {},
                at(board),
                quoted(board.name) + " " + address_url(board.address.address) + " looks like " + board.look_alike,
                "left out (--keep-look-alikes adds it)"});
    std::uint64_t adding = 0;
    for (const Board& board : boards) adding += wanted(board);

    std::string left_out;
    if (bad > 0) left_out += "; " + count_text(bad, "bad board", "bad boards") + " left out";
    if (look_alikes > 0) left_out += "; " + count_text(look_alikes, "look-alike", "look-alikes") + " left out";
    // Starts with a blank, because "Would add" or "Added" is put in front of it.
    std::string summary = " " + count_text(adding, "entry", "entries") + " to " + options.list + " from " +
                          options.file + left_out + ".\n";
    if (options.dry_run) {
        out.add("Would add" + summary);
        return finish_output(out, exit_ok);
    }
    std::string warning;
    // With nothing to add the list is not opened for writing at all, and the summary reports 0
    // entries.
    if (adding > 0) {
        Status written = append_entries_from(
            options.list,
            [&](ListSink& sink) {
                // Under the lock now: the list must be as the look-alikes were found in it.
                std::vector<Board> again = boards;
                std::uint64_t marked = 0;
                Status rescanned = find_look_alikes(options, again, fs, marked);
                if (!rescanned.ok()) return rescanned;
                // The marks are compared as text, entry number and name included: a matching entry
                // that moved from 4 to 5 stops the append, while a new entry that matches no board
                // does not.
                for (std::size_t i = 0; i < boards.size(); ++i)
                    if (again[i].look_alike != boards[i].look_alike) return changed_meanwhile();
                std::string stored;
                for (const Board& board : boards) {
                    if (!wanted(board)) continue;
                    stored += stored_board(board, owner);
                    // Written in pieces of about 1 MiB, so that there is not a write for each
                    // board; the rest follows after the loop.
                    if (stored.size() >= (std::size_t{1} << 20)) {
                        if (!sink.write(stored)) return status_from_errno(errno);
                        stored.clear();
                    }
                }
                if (!stored.empty() && !sink.write(stored)) return status_from_errno(errno);
                return Status::success();
            },
            fs);
        if (!written.ok()) {
            say(Message{{options.list, "nothing added"}, written.path, written.text, ""});
            return exit_error;
        }
        // The append succeeded but has something to report. It is said after the summary, and the
        // exit status stays that of a success.
        warning = written.warning;
    }
    out.add("Added" + summary);
    if (!warning.empty()) say(done_but(options.list, "added", warning));
    return finish_output(out, exit_ok);
}

}  // namespace admin
