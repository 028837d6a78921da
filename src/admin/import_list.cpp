/*
 * Adds entries from a JSON or CSV file, or from standard input, to a list, reading the input twice
 * so that bad entries are found before the list is touched. BlockReader supplies bytes to
 * read_json or read_csv, which build one ImportedEntry at a time and pass it to a Collector; that
 * has stored_entry check it and turn it into stored lines. The first Collector counts, digests and
 * reports, the second writes to the append's sink. The second pass returns a failure unless its
 * count and digest match the first's. A dry run stops after the first pass.
 */
#include "admin/import_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>

#include "admin/block_reader.h"
#include "admin/csv.h"
#include "admin/fields.h"
#include "admin/progress.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

using json = nlohmann::json;

// A name from the file, quoted and escaped for a message.
std::string json_quoted(const std::string& text) {
    // By default dump throws on bytes that are not UTF-8. With replace they become U+FFFD, so a
    // header in another encoding still gets its message.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// The second pass writes once stored reaches 1 MiB. The check comes after a whole entry, so a
// piece ends between entries and overshoots by less than one entry.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Enough UTF-8 bytes for the longest value any field takes (three bytes a
// CP437 character at most); a longer value is refused without being held.
constexpr std::size_t longest_value = 4 * longest_limit;

// What every reader of a file does with its entries. The file is read
// twice, so that memory holds one entry at a time: the first pass reports
// the bad ones; the second gives the stored form of the good ones to the
// list (sink), and must find the same entries.
struct Collector {
    // Without a sink this is the checking pass. Both passes need the same options, or their
    // digests would differ.
    explicit Collector(const ImportOptions& given, ListSink* second_pass = nullptr)
        : options(given), sink(second_pass) {}

    const ImportOptions& options;
    ListSink* sink;
    Progress* progress = nullptr;
    const BlockReader* input = nullptr;  // for the progress line
    std::string stored;
    std::uint64_t good = 0;
    std::uint64_t bad = 0;
    EntryDigest digest;  // of every stored byte
    bool stopped = false;

    void take(const ImportedEntry& entry) {
        if (stopped) return;
        if (progress && input) progress->update(good + bad + 1, input->offset());
        std::string why;
        // In the second pass stored may still hold earlier entries, so the digest takes only the
        // bytes added from here on. The first pass clears stored after each entry yet digests the
        // same bytes in the same order, which makes the two values comparable.
        std::size_t before = stored.size();
        if (stored_entry(entry, options.by_owner ? &options.owner : nullptr, stored, why)) {
            ++good;
            digest.add(stored.data() + before, stored.size() - before);
            if (!sink) {
                stored.clear();
            } else if (stored.size() >= piece_size) {
                flush();
            }
            return;
        }
        ++bad;
        // The first pass has already reported this entry. With skip_bad, bad entries are expected
        // here and simply left out.
        if (sink) return;
        std::string where = options.file;
        if (entry.line) where += ":" + std::to_string(entry.line);
        message(where + ": entry " + std::to_string(entry.number) + ": " + why);
    }
    // Called by take when a piece is full, and by import_list after the second pass for what
    // remains. A failed write sets stopped and empties stored, so nothing further reaches the
    // sink.
    void flush() {
        if (sink && !stored.empty() && !sink->write(stored)) stopped = true;
        stored.clear();
    }
};

// The file's bytes for the JSON parser, a block at a time. A string longer
// than any value reaches the parser cut short (at a character's start,
// outside an escape), so that it is never held whole; its length is kept.
class JsonInput {
public:
    JsonInput(BlockReader& reader, std::size_t longest) : reader_(reader), longest_(longest) {}

    bool at_end() {
        if (!held_) fill();
        return !held_;
    }
    // At the end of the input this returns a stale byte, so at_end must be asked first.
    char current() {
        if (!held_) fill();
        return current_;
    }
    // Fills first when nothing is held, so that each call uses up exactly one byte even if nobody
    // looked at it.
    void advance() {
        if (!held_) fill();
        held_ = false;
    }
    /// Of the string the parser has read last: whether it was cut, and its length in bytes.
    bool last_cut() const { return last_cut_; }
    std::uint64_t last_length() const { return length_; }

private:
    bool byte(char& c) {
        while (at_ == size_) {
            if (!reader_.next(data_, size_)) return false;
            at_ = 0;
        }
        c = data_[at_++];
        return true;
    }
    // Tracks where a string's escapes are; false once it has ended.
    bool in_string_after(char c) {
        if (hex_left_ > 0) {
            --hex_left_;
        } else if (escaped_) {
            escaped_ = false;
            if (c == 'u') hex_left_ = 4;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            return false;
        }
        return true;
    }
    // Fetches the next byte for the parser and leaves held_ false when there is none. With a limit
    // of 4, the string "abcdefg" reaches the parser as "abcd": at e the cut begins, e, f and g are
    // counted but not passed on, and the closing quote follows d. last_length() is then 7.
    void fill() {
        char c;
        if (!byte(c)) return;
        if (!in_string_) {
            if (c == '"') {
                in_string_ = true;
                last_cut_ = false;
                length_ = 0;
            }
        } else if (c == '"' && !escaped_ && hex_left_ == 0) {
            in_string_ = false;
        } else if (length_ >= longest_ && !escaped_ && hex_left_ == 0 &&
                   (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Cut where a character or an escape starts; the rest goes by
            // unseen, up to the closing quote the parser gets in its place.
            last_cut_ = true;
            ++length_;
            // The skipped part still goes through the escape tracking, or an escaped quote in it
            // would be taken for the string's end.
            in_string_after(c);
            while (byte(c) && in_string_after(c)) ++length_;
            in_string_ = false;
            c = '"';
        } else {
            // Also reached past the limit, to finish a character or escape already begun: with a
            // limit of 4, "abc" and a two-byte letter pass whole, at five bytes.
            in_string_after(c);
            ++length_;
        }
        current_ = c;
        held_ = true;
    }

    BlockReader& reader_;
    std::size_t longest_;
    const char* data_ = nullptr;
    std::size_t size_ = 0, at_ = 0;
    char current_ = 0;
    // True while current_ is a byte the parser has not yet moved past.
    bool held_ = false;
    bool in_string_ = false, escaped_ = false, last_cut_ = false;
    int hex_left_ = 0;
    std::uint64_t length_ = 0;
};

// JsonInput as the parser's iterator; the end is one without input.
struct JsonIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // Copies of an iterator share this input, so advancing one advances them all; it serves a
    // single pass only.
    JsonInput* input = nullptr;
    char operator*() const { return input->current(); }
    JsonIterator& operator++() {
        input->advance();
        return *this;
    }
    bool ended() const { return !input || input->at_end(); }
    // Compares only whether both have ended, which is all a test against the end iterator needs.
    // Two iterators with input left are equal wherever they stand.
    bool operator==(const JsonIterator& other) const { return ended() == other.ended(); }
    bool operator!=(const JsonIterator& other) const { return !(*this == other); }
};

// Reads an array of objects, one entry each, event by event: memory holds
// one entry at a time.
class JsonEntries : public json::json_sax_t {
public:
    // input must be the one the parser is reading, because string() asks it about the string just
    // read.
    JsonEntries(Collector& collector, const class JsonInput& input) : collector_(collector), input_(input) {}
    const std::string& error() const { return error_; }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("true or false"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    // A cut value leaves only its length in the entry, and stored_entry makes the message from
    // that. The parser lets a handler move from value. At depth 2 a string after an unknown key,
    // or inside an entry that is an array, is passed over.
    bool string(string_t& value) override {
        if (depth_ == 2) {
            if (field_known_) {
                int i = static_cast<int>(field_);
                entry_.present[i] = true;
                if (input_.last_cut())
                    entry_.cut_length[i] = input_.last_length();
                else
                    entry_.values[i] = std::move(value);
            }
            return true;
        }
        return scalar("a text");
    }
    bool start_object(std::size_t) override { return container(true); }
    bool start_array(std::size_t) override {
        // Only the outermost array is opened here. Any later one is either an entry of the wrong
        // kind or a value of the wrong kind, which container() tells apart by depth.
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return container(false);
    }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }
    bool key(string_t& name) override {
        // Keys inside a nested value are ignored, so field_ keeps naming the entry's own field.
        if (depth_ != 2) return true;
        // An unknown name also clears field_known_, so that its value is skipped and not stored
        // under the field before it. A repeated name is noted here, and the entry is refused
        // whatever the second value is.
        field_known_ = field_named(name, field_);
        if (!field_known_)
            entry_.problems.push_back("unknown field " + json_quoted(name));
        else if (entry_.present[static_cast<int>(field_)])
            entry_.problems.push_back(name + " is given twice");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string text = e.what();
        // The library begins its text with a bracketed exception name and number; the message
        // keeps only what follows.
        std::size_t bracket = text.find("] ");
        error_ = "not valid JSON: " + (bracket == std::string::npos ? text : text.substr(bracket + 2));
        return false;
    }

private:
    bool scalar(const char* what) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
            ImportedEntry entry;
            // Takes a number although it is no object, so numbers match positions in the array: in
            // [1, {}] the object is entry 2.
            entry.number = ++number_;
            entry.object = false;
            entry.problems.push_back(std::string("the entry is ") + what + ", not an object");
            collector_.take(entry);
        } else if (depth_ == 2 && field_known_) {
            // Marked present although the value is unusable, or stored_entry would also call the
            // field missing.
            entry_.present[static_cast<int>(field_)] = true;
            entry_.problems.push_back(std::string(field_name(field_)) + " is " + what + ", not a text");
        }
        return true;
    }
    bool container(bool object) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
            // Starts from a fresh entry, so no value or problem of the previous one carries over.
            // Clearing field_known_ matters for an entry that is an array, whose items come
            // without keys.
            entry_ = ImportedEntry();
            entry_.number = ++number_;
            entry_open_ = true;
            field_known_ = false;
            if (!object) {
                entry_.object = false;
                entry_.problems.push_back("the entry is an array, not an object");
            }
        } else if (depth_ == 2) {
            scalar("an object or array");
        }
        // Deeper containers are only counted, so their contents are passed over until the matching
        // end brings the depth back to 2.
        ++depth_;
        return true;
    }
    bool end_container() {
        --depth_;
        if (depth_ == 1 && entry_open_) {
            entry_open_ = false;
            collector_.take(entry_);
        }
        // False makes the parser give up early once the list could not be written.
        return !collector_.stopped;
    }
    bool not_an_array() {
        error_ = "not an array of entries";
        return false;
    }

    Collector& collector_;
    const JsonInput& input_;
    // 0 before the outer array, 1 between entries, 2 inside an entry, 3 or more inside a value
    // that is itself an object or array.
    int depth_ = 0;
    std::uint64_t number_ = 0;
    ImportedEntry entry_;
    bool entry_open_ = false;
    bool field_known_ = false;
    Field field_ = Field::name;
    std::string error_;
};

bool read_json(BlockReader& input, Collector& collector, std::string& why) {
    JsonInput bytes(input, longest_value);
    JsonEntries entries(collector, bytes);
    bool ok = false;
    try {
        ok = json::sax_parse(JsonIterator{&bytes}, JsonIterator{}, &entries);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    // To the parser a failed read looks like the end of the input, so this comes before its
    // verdict; otherwise a disk error would be reported as bad JSON.
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    if (!ok && !collector.stopped) why = entries.error().empty() ? "not valid JSON" : entries.error();
    // A stopped collector counts as success here, since the input was not at fault. The caller
    // must look at stopped itself.
    return ok || collector.stopped;
}

// The valid column names, for a message.
std::string column_names() {
    std::string names;
    for (int i = 0; i < field_count; ++i) names += (i ? ", " : "") + std::string(field_name(static_cast<Field>(i)));
    return names;
}

// A header name as a spreadsheet may write it: any case, blanks around it.
bool column_named(std::string name, Field& which) {
    // Works on a copy, so the error message can still quote the name as the file has it. Only
    // ASCII letters are lowered: " Owner " is looked up as "owner", and a name of blanks only as
    // an empty one.
    std::size_t first = name.find_first_not_of(" \t");
    std::size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return field_named(name, which);
}

bool read_csv(BlockReader& input, const ImportOptions& options, Collector& collector, std::string& why) {
    // Holds field numbers in the header's order, so the columns of a file may stand in any order.
    std::vector<int> columns;  // the field of each column
    bool header_done = false;
    std::uint64_t number = 0;
    std::string header_error;
    csv::Reader reader(
        [&](csv::Record& record) {
            // One block may hold many records, and the reading loop notices a bad header only
            // after the block. The records after it are dropped here.
            if (!header_error.empty()) return;
            if (!header_done) {
                header_done = true;
                bool seen[field_count] = {};
                for (const std::string& name : record.fields) {
                    Field which;
                    if (!column_named(name, which)) {
                        header_error = "line " + std::to_string(record.line) + ": unknown column " + json_quoted(name) +
                                       " (the columns are " + column_names() + ")";
                        return;
                    }
                    if (seen[static_cast<int>(which)]) {
                        header_error =
                            "line " + std::to_string(record.line) + ": column " + field_name(which) + " is given twice";
                        return;
                    }
                    seen[static_cast<int>(which)] = true;
                    columns.push_back(static_cast<int>(which));
                }
                std::string missing;
                for (int i = 0; i < field_count; ++i) {
                    // The owner column may be absent when --owner supplies the value. If it is
                    // there all the same, stored_entry puts the given owner in its place.
                    if (seen[i] || (i == static_cast<int>(Field::owner) && options.by_owner)) continue;
                    missing += (missing.empty() ? "" : ", ") + std::string(field_name(static_cast<Field>(i)));
                }
                if (!missing.empty()) {
                    header_error = "line " + std::to_string(record.line) + ": no column " + missing;
                    if (!seen[static_cast<int>(Field::owner)] && !options.by_owner)
                        header_error += " (--owner gives every entry one)";
                }
                return;
            }
            ImportedEntry entry;
            entry.number = ++number;
            entry.line = record.line;
            if (record.fields.size() != columns.size()) {
                entry.object = false;  // no value can be placed: this is all there is to say
                entry.problems.push_back("holds " + std::to_string(record.fields.size()) + " values, the header " +
                                         std::to_string(columns.size()));
            } else {
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    entry.present[columns[i]] = true;
                    // The reader keeps at most part of an overlong value but its full length, so a
                    // length above the size held means a cut.
                    if (record.lengths[i] > record.fields[i].size()) {
                        entry.cut_length[columns[i]] = record.lengths[i];
                        continue;
                    }
                    csv::unguard(record.fields[i]);
                    entry.values[columns[i]] = std::move(record.fields[i]);
                }
            }
            collector.take(entry);
        },
        longest_value);
    const char* data;
    std::size_t size;
    while (input.next(data, size)) {
        if (!reader.feed(data, size)) break;
        if (!header_error.empty()) break;
        if (collector.stopped) return true;
    }
    // A failed read also ends the loop. It must be told apart before finish(), which would
    // otherwise take the part read so far for the whole file.
    if (input.error() != 0) {
        why = error_text(input.error());
        return false;
    }
    if (header_error.empty() && reader.error().empty()) reader.finish();
    // Checked again after finish(), as the record callback may have set it since the loop.
    if (!header_error.empty()) {
        why = header_error;
        return false;
    }
    if (!reader.error().empty()) {
        why = reader.error();
        return false;
    }
    if (!header_done) {
        why = "no header line";
        return false;
    }
    return true;
}

std::string entries_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

std::string account_problem(const std::string& account) {
    if (account.empty()) return "the owner is empty";
    for (char c : account) {
        // Plain char may be signed, and a CP437 letter such as 0x81 would then be negative and
        // pass for a control byte. As unsigned, all bytes from 0x80 up are accepted.
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return "the owner holds a control byte";
    }
    if (account.size() >= field_limit::owner)
        return "the owner is " + std::to_string(account.size()) + " bytes, more than " +
               std::to_string(field_limit::owner - 1);
    return "";
}

bool stored_entry(const ImportedEntry& entry, const std::string* owner, std::string& stored, std::string& why) {
    // Problems are gathered, not returned at the first one, so that one run names everything wrong
    // with the entry. Those the reader noted come along and refuse the entry even when every value
    // converts.
    std::vector<std::string> problems = entry.problems;
    if (!entry.object) {
        why = joined(problems);
        return false;
    }
    BBS bbs;
    std::string missing;
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        std::string& value = field_of(bbs, which);
        if (which == Field::owner && owner) {
            // The given owner goes in as it is: it is already in the list's bytes, and import_list
            // has checked it with account_problem before reading.
            value = *owner;
            continue;
        }
        if (!entry.present[i]) {
            missing += (missing.empty() ? "" : ", ") + std::string(field_name(which));
            continue;
        }
        if (entry.cut_length[i] > 0) {
            problems.push_back(std::string(field_name(which)) + " is " + std::to_string(entry.cut_length[i]) +
                               " bytes, more than " + std::to_string(add_length(which)) + " characters");
            continue;
        }
        std::string reason;
        // Limits are tested after the conversion, where one byte is one character. An accented
        // letter that takes two bytes in UTF-8 thus counts once.
        if (!cp437::from_utf8(entry.values[i], value, reason)) {
            problems.push_back(std::string(field_name(which)) + ": " + reason);
            continue;
        }
        if (which == Field::owner) {
            std::string problem = account_problem(value);
            if (!problem.empty()) problems.push_back(problem);
        } else if (value.size() > add_length(which)) {
            problems.push_back(std::string(field_name(which)) + " is " + std::to_string(value.size()) +
                               " characters, more than " + std::to_string(add_length(which)));
        }
    }
    if (!missing.empty()) problems.insert(problems.begin(), "no " + missing);
    if (!entry.present[static_cast<int>(Field::owner)] && !owner) problems.push_back("--owner gives every entry one");
    // format_entry runs only when nothing else is wrong, so an entry already known to be bad adds
    // nothing to stored. Its refusal is the one way to reach the next line with no problem noted.
    if (problems.empty() && format_entry(bbs, stored).ok()) return true;
    if (problems.empty()) problems.push_back("a value holds a line end");
    why = joined(problems);
    return false;
}

namespace {

// Standard input cannot be read twice: its bytes are held in a file beside
// the list (where the import writes anyway), unnamed as soon as it is made.
bool spool_input(FileSystem& fs, const std::string& list, Fd& spool, std::string& why) {
    std::string resolved;
    Status status = resolve_list_path(fs, list, resolved);
    if (!status.ok()) {
        why = status.described();
        return false;
    }
    std::string path =
        directory_of(resolved) + "/." + base_of(resolved) + ".kelvora-import-" + std::to_string(::getpid());
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the entries from other users.
    // As the name is removed at once, the data goes when the descriptor closes, even if the
    // program dies halfway.
    spool.reset(fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!spool.ok() || fs.unlink(path) != 0) {
        why = "cannot hold standard input in " + path + ": " + error_text(errno);
        return false;
    }
    BlockReader input(0);
    const char* data;
    std::size_t size;
    while (input.next(data, size)) {
        if (!write_all(fs, spool.get(), data, size)) {
            why = "cannot hold standard input beside the list: " + error_text(errno);
            return false;
        }
    }
    if (input.error() == 0) return true;
    why = error_text(input.error());
    return false;
}

bool read_entries(BlockReader& input, const ImportOptions& options, Collector& collector, std::string& why) {
    collector.input = &input;
    return options.format == ImportFormat::json ? read_json(input, collector, why)
                                                : read_csv(input, options, collector, why);
}

}  // namespace

int import_list(const ImportOptions& options, Output& out, FileSystem& fs) {
    if (options.by_owner) {
        std::string problem = account_problem(options.owner);
        if (!problem.empty()) {
            message("--owner: " + problem);
            return exit_error;
        }
    }
    // A named file is read through the seam, twice; standard input once,
    // into the spool when the entries are to be added.
    Fd file(fs);
    // Used only to show progress. It stays 0 when the length is unknown, as for standard input in
    // a dry run.
    std::uint64_t size = 0;
    if (options.file != "-") {
        struct stat info;
        file.reset(open_regular(fs, options.file, O_RDONLY | O_CLOEXEC, 0, info));
        if (!file.ok()) {
            message(options.file + ": " + open_error_text(errno));
            return exit_error;
        }
        size = static_cast<std::uint64_t>(info.st_size);
    }
    Fd spool(fs);
    std::string why;
    // file is closed here only for "-". A dry run makes a single pass and needs no spool, so it
    // writes nothing beside the list.
    if (!file.ok() && !options.dry_run) {
        if (!spool_input(fs, options.list, spool, why)) {
            message(options.file + ": " + why + "; nothing added");
            return exit_error;
        }
        struct stat info;
        if (fs.fstat(spool.get(), info) == 0) size = static_cast<std::uint64_t>(info.st_size);
    }
    int input_fd = file.ok() ? file.get() : spool.get();

    Collector checked(options);
    {
        Progress checking("import", size);
        checked.progress = &checking;
        bool read = false;
        if (input_fd >= 0) {
            // Reads by offset and not from the descriptor's position, which writing has left at
            // the end of the spool. The second pass can likewise use the same descriptor again.
            BlockReader input(fs, input_fd);
            read = read_entries(input, options, checked, why);
        } else {
            BlockReader input(0);
            read = read_entries(input, options, checked, why);
        }
        if (!read) {
            message(options.file + ": " + why + "; nothing added");
            return exit_error;
        }
    }
    // Each bad entry has had its own message from take by now. This holds for a dry run too, which
    // then ends with the same status as the real import would.
    if (checked.bad > 0 && !options.skip_bad) {
        message(options.file + ": " + entries_text(checked.bad) + " cannot be stored; nothing added" +
                " (--skip-bad adds the others)");
        return exit_problems;
    }
    std::string skipped = checked.bad ? "; " + entries_text(checked.bad) + " left out" : "";
    if (options.dry_run) {
        out.add("Would add " + entries_text(checked.good) + " to " + options.list + skipped + ".\n");
        return finish_output(out, exit_ok);
    }
    std::string warning;
    // With no good entry the list is not opened for an append at all, and the result reads "Added
    // 0 entries".
    if (checked.good > 0) {
        Status written = append_entries_from(
            options.list,
            [&](ListSink& sink) {
                Collector stored(options, &sink);
                Progress adding("import", size);
                stored.progress = &adding;
                BlockReader input(fs, input_fd);
                std::string reread_why;
                if (!read_entries(input, options, stored, reread_why))
                    return failure(Status::Kind::io_error, reread_why);
                stored.flush();
                // Comes before the comparison, because a pass that stopped early has a lower count
                // and would be reported as a changed file.
                if (stored.stopped) return status_from_errno(errno);
                // A named file can change between the passes. Equal count and digest show that
                // what went to the sink is what was checked; otherwise the failure makes the
                // import end with nothing added.
                if (stored.good != checked.good || stored.digest.value() != checked.digest.value())
                    return failure(Status::Kind::io_error, options.file + " changed while it was read");
                return Status::success();
            },
            fs);
        if (!written.ok()) {
            message(options.list + ": nothing added: " + written.described());
            return exit_error;
        }
        warning = written.warning;
    }
    out.add("Added " + entries_text(checked.good) + " to " + options.list + skipped + ".\n");
    if (!warning.empty()) warn_done(options.list, "added", warning);
    return finish_output(out, exit_ok);
}

}  // namespace admin
