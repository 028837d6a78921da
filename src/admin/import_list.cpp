#include "admin/import_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "admin/csv.h"
#include "admin/fields.h"
#include "base/block_buffer.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_writer.h"

namespace admin {

namespace {

using json = nlohmann::json;

// A name from the file, quoted and escaped for a message.
std::string json_quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

constexpr std::size_t piece_size = std::size_t{1} << 20;

// Enough UTF-8 bytes for the longest value any field takes (three bytes a
// CP437 character at most); a longer value is refused without being held.
constexpr std::size_t longest_value = 4 * longest_limit;

// What every reader of a file does with its entries. The file is read
// twice, so that memory holds one entry at a time: the first pass reports
// the bad ones; the second gives the stored form of the good ones to the
// list (sink), and must find the same entries.
struct Collector {
    explicit Collector(const ImportOptions& given, ListSink* second_pass = nullptr)
        : options(given), sink(second_pass) {}

    const ImportOptions& options;
    ListSink* sink;
    std::string stored;
    std::uint64_t good = 0;
    std::uint64_t bad = 0;
    EntryDigest digest;  // of every stored byte
    bool stopped = false;

    void take(const ImportedEntry& entry) {
        if (stopped) return;
        std::string why;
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
        if (sink) return;
        std::string where = options.file;
        if (entry.line) where += ":" + std::to_string(entry.line);
        message(where + ": entry " + std::to_string(entry.number) + ": " + why);
    }
    void flush() {
        if (sink && !stored.empty() && !sink->write(stored)) stopped = true;
        stored.clear();
    }
};

// Reads an array of objects, one entry each, event by event: memory holds
// one entry at a time.
class JsonEntries : public json::json_sax_t {
public:
    explicit JsonEntries(Collector& collector) : collector_(collector) {}
    const std::string& error() const { return error_; }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("true or false"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool string(string_t& value) override {
        if (depth_ == 2) {
            if (field_known_) {
                entry_.present[static_cast<int>(field_)] = true;
                entry_.values[static_cast<int>(field_)] = std::move(value);
            }
            return true;
        }
        return scalar("a text");
    }
    bool start_object(std::size_t) override { return container(true); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return container(false);
    }
    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }
    bool key(string_t& name) override {
        if (depth_ != 2) return true;
        field_known_ = field_named(name, field_);
        if (!field_known_)
            entry_.problems.push_back("unknown field " + json_quoted(name));
        else if (entry_.present[static_cast<int>(field_)])
            entry_.problems.push_back(name + " is given twice");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string text = e.what();
        std::size_t bracket = text.find("] ");
        error_ = "not valid JSON: " + (bracket == std::string::npos ? text : text.substr(bracket + 2));
        return false;
    }

private:
    bool scalar(const char* what) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
            ImportedEntry entry;
            entry.number = ++number_;
            entry.object = false;
            entry.problems.push_back(std::string("the entry is ") + what + ", not an object");
            collector_.take(entry);
        } else if (depth_ == 2 && field_known_) {
            entry_.present[static_cast<int>(field_)] = true;
            entry_.problems.push_back(std::string(field_name(field_)) + " is " + what + ", not a text");
        }
        return true;
    }
    bool container(bool object) {
        if (depth_ == 0) return not_an_array();
        if (depth_ == 1) {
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
        ++depth_;
        return true;
    }
    bool end_container() {
        --depth_;
        if (depth_ == 1 && entry_open_) {
            entry_open_ = false;
            collector_.take(entry_);
        }
        return !collector_.stopped;
    }
    bool not_an_array() {
        error_ = "not an array of entries";
        return false;
    }

    Collector& collector_;
    int depth_ = 0;
    std::uint64_t number_ = 0;
    ImportedEntry entry_;
    bool entry_open_ = false;
    bool field_known_ = false;
    Field field_ = Field::name;
    std::string error_;
};

bool read_json(int fd, Collector& collector, std::string& why) {
    std::FILE* file = ::fdopen(::dup(fd), "rb");
    if (!file) {
        why = error_text(errno);
        return false;
    }
    JsonEntries entries(collector);
    bool ok = false;
    try {
        ok = json::sax_parse(file, &entries);
    } catch (const std::exception& e) {
        why = e.what();
        std::fclose(file);
        return false;
    }
    bool read_failed = std::ferror(file);
    std::fclose(file);
    if (read_failed) {
        why = "cannot be read";
        return false;
    }
    if (!ok && !collector.stopped) why = entries.error().empty() ? "not valid JSON" : entries.error();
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
    std::size_t first = name.find_first_not_of(" \t");
    std::size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return field_named(name, which);
}

bool read_csv(int fd, const ImportOptions& options, Collector& collector, std::string& why) {
    std::vector<int> columns;  // the field of each column
    bool header_done = false;
    std::uint64_t number = 0;
    std::string header_error;
    csv::Reader reader(
        [&](csv::Record& record) {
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
    BlockBuffer block(std::size_t{1} << 20);
    for (;;) {
        ssize_t n;
        do {
            n = ::read(fd, block.get(), block.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            why = error_text(errno);
            return false;
        }
        if (n == 0) break;
        if (!reader.feed(block.get(), static_cast<std::size_t>(n))) break;
        if (!header_error.empty()) break;
        if (collector.stopped) return true;
    }
    if (header_error.empty() && reader.error().empty()) reader.finish();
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
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return "the owner holds a control byte";
    }
    if (account.size() >= field_limit::owner)
        return "the owner is " + std::to_string(account.size()) + " bytes, more than " +
               std::to_string(field_limit::owner - 1);
    return "";
}

bool stored_entry(const ImportedEntry& entry, const std::string* owner, std::string& stored, std::string& why) {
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
    if (problems.empty() && format_entry(bbs, stored).ok()) return true;
    if (problems.empty()) problems.push_back("a value holds a line end");
    why = joined(problems);
    return false;
}

namespace {

// Standard input, or a pipe, cannot be read twice: its bytes go to an
// unnamed temporary file first.
bool rereadable(int fd, Fd& spool, int& input, std::string& why) {
    input = fd;
    if (::lseek(fd, 0, SEEK_SET) == 0) return true;
    std::FILE* temporary = std::tmpfile();
    if (!temporary) {
        why = "no temporary file to hold the input: " + error_text(errno);
        return false;
    }
    spool.reset(::dup(::fileno(temporary)));
    std::fclose(temporary);
    if (!spool.ok()) {
        why = error_text(errno);
        return false;
    }
    BlockBuffer block(piece_size);
    for (;;) {
        ssize_t n;
        do {
            n = ::read(fd, block.get(), block.size());
        } while (n < 0 && errno == EINTR);
        if (n == 0) break;
        if (n < 0 || !write_all(spool.get(), block.get(), static_cast<std::size_t>(n))) {
            why = n < 0 ? error_text(errno) : "cannot hold the input in a temporary file: " + error_text(errno);
            return false;
        }
    }
    input = spool.get();
    if (::lseek(input, 0, SEEK_SET) == 0) return true;
    why = error_text(errno);
    return false;
}

bool read_entries(int fd, const ImportOptions& options, Collector& collector, std::string& why) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        why = error_text(errno);
        return false;
    }
    return options.format == ImportFormat::json ? read_json(fd, collector, why) : read_csv(fd, options, collector, why);
}

}  // namespace

int import_list(const ImportOptions& options, Output& out) {
    if (options.by_owner) {
        std::string problem = account_problem(options.owner);
        if (!problem.empty()) {
            message("--owner: " + problem);
            return exit_error;
        }
    }
    Fd file;
    int fd = 0;
    if (options.file != "-") {
        file.reset(retrying([&] { return ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC); }));
        struct stat info;
        if (file.ok() && ::fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
            message(options.file + ": is a directory");
            return exit_error;
        }
        if (!file.ok()) {
            message(options.file + ": " + error_text(errno));
            return exit_error;
        }
        fd = file.get();
    }
    Fd spool;
    std::string why;
    if (!rereadable(fd, spool, fd, why)) {
        message(options.file + ": " + why + "; nothing added");
        return exit_error;
    }

    Collector checked(options);
    if (!read_entries(fd, options, checked, why)) {
        message(options.file + ": " + why + "; nothing added");
        return exit_error;
    }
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
    if (checked.good > 0) {
        Status written = append_entries_from(options.list, [&](ListSink& sink) {
            Collector stored(options, &sink);
            std::string reread_why;
            if (!read_entries(fd, options, stored, reread_why)) return failure(Status::Kind::io_error, reread_why);
            stored.flush();
            if (stored.good != checked.good || stored.digest.value() != checked.digest.value())
                return failure(Status::Kind::io_error, options.file + " changed while it was read");
            return Status::success();
        });
        if (!written.ok()) {
            message(options.list + ": nothing added: " + written.text);
            return exit_error;
        }
        warning = written.warning;
    }
    out.add("Added " + entries_text(checked.good) + " to " + options.list + skipped + ".\n");
    if (!warning.empty()) warn_done(options.list, "added", warning);
    return finish_output(out, exit_ok);
}

}  // namespace admin
