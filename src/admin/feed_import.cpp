/*
 * Imports a feed, one JSON header line followed by one JSON object per entry, into a list, in
 * place of the entries that came earlier from the same origin. The feed is copied to an unnamed
 * spool file, and the header, the signature check, the check pass and the writing pass all work
 * from that copy. The check pass leaves a count, a digest and look-alike keys. Then, under the
 * list's lock, the record of applied feeds is compared, and drop_and_append_entries gets callbacks
 * that drop, produce and check entries, sharing state through import_feed's locals.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "admin/block_reader.h"
#include "admin/feed.h"
#include "admin/import_list.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_reader.h"
#include "list/list_writer.h"
#include "list/shown_entry.h"

namespace admin {

namespace {

using json = nlohmann::json;

// Far more than the longest entry takes, every character escaped.
constexpr std::size_t longest_line = std::size_t{64} * 1024;
// Bad entries named one by one; the rest are counted.
constexpr std::size_t bad_entries_named = 100;
// A feed from a clock this far ahead would keep every later feed out.
constexpr std::time_t most_ahead = std::time_t{24} * 60 * 60;

// Written as a JSON string, so quotes and control characters come out escaped. The replace handler
// turns invalid UTF-8 into U+FFFD; the default handler would throw in the middle of building a
// message.
std::string quoted(const std::string& utf8) { return json(utf8).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string entries_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// The lines of a file read through the seam, each held up to longest_line
// bytes; a digest of every byte read.
class FeedLines {
public:
    FeedLines(FileSystem& fs, int fd) : reader_(fs, fd) {}

    /// The next line without its LF; false at the end of the file.
    bool next(std::string& line) {
        // The caller's string is reused for each line, so a line has to be taken out before the
        // next call. Both it and too_long_ start afresh here, while unterminated_ and number_
        // carry on through the file.
        line.clear();
        too_long_ = false;
        bool any = false;
        for (;;) {
            if (at_ == size_) {
                if (!reader_.next(data_, size_)) {
                    // Reached at the end of the file and on a read error alike, so callers ask
                    // error() after the loop. Of "a\nb" the second call returns "b" with
                    // unterminated_ set; of "a\n" it returns false, since nothing followed the LF.
                    size_ = at_ = 0;
                    if (any) unterminated_ = true;
                    if (any) ++number_;
                    return any;
                }
                // Whole blocks are added before their lines are handed out, so digest() stands for
                // the whole file only once next() has returned false.
                digest_.add(data_, size_);
                at_ = 0;
            }
            any = true;
            const void* lf = std::memchr(data_ + at_, '\n', size_ - at_);
            std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data_) : size_;
            // What goes past the limit is dropped but still read up to its LF, so the next call
            // starts at a true line start. A line of 70000 bytes keeps its first 65536 and is
            // marked too long; one of exactly 65536 is not.
            std::size_t room = longest_line - line.size();
            if (end - at_ > room) too_long_ = true;
            line.append(data_ + at_, std::min(end - at_, room));
            // Past the LF, or at the block's end when there is none; the loop then fetches another
            // block and goes on with the same line.
            at_ = lf ? end + 1 : end;
            if (lf) {
                ++number_;
                return true;
            }
        }
    }
    bool too_long() const { return too_long_; }
    /// The last line had no line end.
    bool unterminated() const { return unterminated_; }
    std::uint64_t number() const { return number_; }
    int error() const { return reader_.error(); }
    std::uint64_t digest() const { return digest_.value(); }

private:
    BlockReader reader_;
    const char* data_ = nullptr;
    std::size_t size_ = 0, at_ = 0;
    bool too_long_ = false, unterminated_ = false;
    std::uint64_t number_ = 0;
    EntryDigest digest_;
};

// One member of a flat JSON object.
struct Member {
    // Only text and number carry a usable value; everything else is other, with what telling a
    // message which it was.
    enum Kind { text, number, other } kind = other;
    std::string key;
    std::string value;
    // Set for unsigned integers alone, so check kind before using it: for other kinds it stays 0.
    std::uint64_t number_value = 0;
    const char* what = "";  // for a message: "a number", "an object", ...
};

// A line read as one object of scalar members, event by event.
class FlatObject : public json::json_sax_t {
public:
    std::vector<Member> members;
    std::string error;

    bool null() override { return scalar(Member::other, "null"); }
    bool boolean(bool) override { return scalar(Member::other, "true or false"); }
    // The parser sends negative integers here, and integers too large for 64 bits to number_float.
    // Both become other, so a count of -1 or 1.0 is refused by the kind alone, with no range
    // check.
    bool number_integer(number_integer_t) override { return scalar(Member::other, "a number"); }
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 1 && !members.empty()) members.back().number_value = value;
        return scalar(Member::number, "a number");
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Member::other, "a number"); }
    bool binary(binary_t&) override { return scalar(Member::other, "binary"); }
    bool string(string_t& value) override {
        if (depth_ == 1 && !members.empty()) members.back().value = std::move(value);
        return scalar(Member::text, "a text");
    }
    bool key(string_t& name) override {
        // Keys inside nested values are ignored. For {"a":{"b":1}} members ends up with "a" alone,
        // marked as an object; "b" and 1 arrive at depth 2 and change nothing.
        if (depth_ == 1) {
            members.emplace_back();
            members.back().key = std::move(name);
        }
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // The member is marked before the depth rises, since scalar() writes to the last member
        // only at depth 1.
        if (depth_ == 1) scalar(Member::other, "an object");
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return not_object();
        if (depth_ == 1) scalar(Member::other, "an array");
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        std::string text = e.what();
        std::size_t bracket = text.find("] ");
        error = "not valid JSON: " + (bracket == std::string::npos ? text : text.substr(bracket + 2));
        return false;
    }

private:
    bool scalar(Member::Kind kind, const char* what) {
        // A line that is a bare value, such as 5 or "x", has no enclosing object and ends the
        // parse here.
        if (depth_ == 0) return not_object();
        if (depth_ == 1 && !members.empty()) {
            members.back().kind = kind;
            members.back().what = what;
        }
        return true;
    }
    bool not_object() {
        error = "not a JSON object";
        return false;
    }
    // 0 before the object, 1 among its own members, 2 or more inside a nested value.
    int depth_ = 0;
};

bool parse_object(const std::string& line, FlatObject& object) {
    try {
        // Anything but blanks after the closing brace is a parse error too, so one line holds
        // exactly one object. Members read before a failure stay in the object; callers use them
        // only after true.
        if (json::sax_parse(line, &object)) return true;
    } catch (const std::exception& e) {
        object.error = e.what();
    }
    // An error set by an event is more exact and is kept; this is the fallback that keeps the
    // reason from being empty.
    if (object.error.empty()) object.error = "not valid JSON";
    return false;
}

struct FeedHeader {
    std::string origin;
    std::string generated;
    std::uint64_t entries = 0;
};

// The header line; false with why.
bool read_header(const std::string& line, FeedHeader& header, std::string& why) {
    FlatObject object;
    if (!parse_object(line, object)) {
        why = object.error;
        return false;
    }
    bool version = false, origin = false, generated = false, entries = false;
    // The members may come in any order, but each of the four exactly once and no others. On false
    // the header may be half filled, so the caller must not go on with it.
    for (const Member& m : object.members) {
        // The pointer does two jobs: it tells which member this is, by comparison further down,
        // and it is the flag that it has been given. Null means an unknown name.
        bool* seen = m.key == "kelvora-feed" ? &version
                     : m.key == "origin"     ? &origin
                     : m.key == "generated"  ? &generated
                     : m.key == "entries"    ? &entries
                                             : nullptr;
        if (!seen) {
            why = "unknown member " + quoted(m.key);
            return false;
        }
        if (*seen) {
            why = m.key + " is given twice";
            return false;
        }
        *seen = true;
        // Only the number 1 passes; the text "1" and the number 1.0 are of another kind and are
        // refused.
        if (seen == &version && (m.kind != Member::number || m.number_value != 1)) {
            why = "kelvora-feed is not 1: a feed of another version";
            return false;
        }
        if (seen == &origin) {
            // origin_problem gives an empty text for a good origin. The check has to come before
            // any use, as the origin becomes an argument of ssh-keygen, part of the owner, and a
            // blank-separated word in the record.
            std::string problem = m.kind == Member::text ? origin_problem(m.value) : "the origin is not a text";
            if (!problem.empty()) {
                why = problem;
                return false;
            }
            header.origin = m.value;
        }
        if (seen == &generated) {
            if (m.kind != Member::text || !is_feed_time(m.value)) {
                why = "generated is not a UTC time as YYYY-MM-DDTHH:MM:SSZ";
                return false;
            }
            header.generated = m.value;
        }
        if (seen == &entries) {
            if (m.kind != Member::number) {
                why = "entries is not a count";
                return false;
            }
            header.entries = m.number_value;
        }
    }
    // Names the first one missing, in the order listed, so a file that is no feed at all is
    // usually told that "kelvora-feed" is lacking.
    const char* missing = !version     ? "kelvora-feed"
                          : !origin    ? "origin"
                          : !generated ? "generated"
                          : !entries   ? "entries"
                                       : nullptr;
    if (missing) {
        why = std::string("no ") + missing + " (not a feed?)";
        return false;
    }
    return true;
}

// An entry line as stored, owned by owner; false with why.
bool stored_feed_entry(const std::string& line, std::uint64_t number, const std::string& owner, std::string& stored,
                       std::string& why) {
    // Broken JSON ends at once, but problems with single members are gathered in entry.problems
    // and left to stored_entry, so one message can speak of several. The result is appended to
    // stored, not put in its place: the check pass clears it first, the writing pass collects many
    // entries in it.
    FlatObject object;
    if (!parse_object(line, object)) {
        why = object.error;
        return false;
    }
    ImportedEntry entry;
    entry.number = number;
    for (const Member& m : object.members) {
        Field which;
        if (m.key == "owner") {
            entry.problems.push_back("a feed gives no owner: its entries are its origin's");
            continue;
        }
        if (!field_named(m.key, which)) {
            entry.problems.push_back("unknown field " + quoted(m.key));
            continue;
        }
        int i = static_cast<int>(which);
        // The first value stays; the second only adds a problem.
        if (entry.present[i]) {
            entry.problems.push_back(m.key + " is given twice");
            continue;
        }
        // Marked before the kind is looked at, so a field of the wrong kind counts as given, and a
        // second one is still reported as given twice.
        entry.present[i] = true;
        if (m.kind != Member::text)
            entry.problems.push_back(m.key + " is " + m.what + ", not a text");
        else
            entry.values[i] = m.value;
    }
    return stored_entry(entry, &owner, stored, why);
}

// What makes two entries look alike: the name without blanks, A to Z
// folded, or the phone's digits.
std::string name_key(std::string_view value) {
    std::string key;
    // "Ann  LEE" and "annlee" both give "annlee". Bytes outside A to Z, accented letters among
    // them, are compared as they are.
    for (char c : value) {
        if (c == ' ' || c == '\t') continue;
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return key;
}
std::string phone_key(std::string_view value) {
    // "555-01 23" gives "5550123". A value without digits gives an empty key, which the caller
    // leaves out of the table; otherwise all entries without a phone would look alike.
    std::string key;
    for (char c : value)
        if (c >= '0' && c <= '9') key.push_back(c);
    return key;
}

struct FeedKeys {
    std::unordered_map<std::string, std::uint64_t> names, phones;  // the first feed entry of each
    // Looked up as number - 1, so add() must be called for every entry in order. A bad entry is
    // skipped and would shift the rest, but then the feed is refused before the names are used.
    std::vector<std::string> shown_names;                          // by entry, as a message shows them
    void add(const std::string& stored, std::uint64_t number) {
        // The name is the first line, the phone the second (CR LF each).
        std::size_t first = stored.find("\r\n");
        // For "Ann\r\n555\r\n" first is 3 and second is 8, so the phone starts at 5 and has 8 - 3
        // - 2 = 3 characters. The stored text must hold both line ends, or these sums make no
        // sense.
        std::size_t second = stored.find("\r\n", first + 2);
        std::string_view name(stored.data(), first), phone(stored.data() + first + 2, second - first - 2);
        std::string key = name_key(name);
        // emplace leaves an existing key alone, so a later entry with the same name does not take
        // the place of the first.
        if (!key.empty()) names.emplace(key, number);
        key = phone_key(phone);
        if (!key.empty()) phones.emplace(key, number);
        shown_names.push_back(quoted(cp437::to_utf8(name)));
    }
};

// What LIST.feeds keeps of the last feed applied from an origin.
struct Applied {
    std::string generated;
    std::uint64_t entries = 0;
    std::uint64_t digest = 0;  // of its entries as stored, one digest each
};
using FeedState = std::map<std::string, Applied>;
// The first line of the record; read_state accepts no other text there, so a change here makes
// existing records unreadable.
constexpr const char* state_head = "kelvora-feeds 1";

std::string hex(std::uint64_t value) {
    // Sixteen digits and the closing NUL. The padding matters: read_state demands exactly 16
    // lower-case digits, so 255 is written as 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The record of the feeds applied; none yet when it is not there.
Status read_state(FileSystem& fs, const std::string& path, FeedState& state) {
    struct stat info;
    Fd fd(fs, open_regular(fs, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, info));
    if (!fd.ok()) return errno == ENOENT ? Status::success() : with_path(open_failure(errno), path);
    auto not_a_record = [&](const std::string& why) { return with_path(failure(Status::Kind::io_error, why), path); };
    FeedLines lines(fs, fd.get());
    std::string line;
    while (lines.next(line)) {
        std::string where = "line " + std::to_string(lines.number()) + ": ";
        if (lines.number() == 1) {
            if (line != state_head) return not_a_record(where + "not \"" + std::string(state_head) + "\"");
            continue;
        }
        std::vector<std::string> words;
        // Stops at a fifth word, which is enough to refuse the line. The <= lets a blank at the
        // end yield an empty last word, so "a b c d " counts five words and is refused too.
        for (std::size_t at = 0; at <= line.size() && words.size() < 5;) {
            std::size_t blank = line.find(' ', at);
            if (blank == std::string::npos) blank = line.size();
            words.push_back(line.substr(at, blank - at));
            at = blank + 1;
        }
        // At most 19 digits are let through; the largest such number is below 2 to the 64th, so
        // strtoull cannot overflow. With four words assured, the condition below may index words
        // freely.
        bool digits = words.size() == 4 && !words[2].empty() && words[2].size() < 20 &&
                      words[2].find_first_not_of("0123456789") == std::string::npos && words[3].size() == 16 &&
                      words[3].find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!digits || !origin_problem(words[0]).empty() || !is_feed_time(words[1]) || state.count(words[0]) ||
            lines.unterminated())
            return not_a_record(where + "not ORIGIN GENERATED ENTRIES DIGEST, once each origin");
        const std::string& origin = words[0];
        Applied applied;
        applied.generated = words[1];
        applied.entries = std::strtoull(words[2].c_str(), nullptr, 10);
        applied.digest = std::strtoull(words[3].c_str(), nullptr, 16);
        state[origin] = applied;
    }
    if (lines.error() != 0) return with_path(status_from_errno(lines.error()), path);
    // An empty file passes as a record with no feeds. One that has a size but gave no line is
    // refused, so that it is not written over as if nothing had been recorded.
    if (lines.number() == 0 && info.st_size != 0) return not_a_record("not a record of feeds");
    return Status::success();
}

// The record by a new file renamed over the old, as the list is written;
// a first one gets the list's owner (where allowed), group and mode, so
// that whoever may import into the list may write it too.
Status write_state(FileSystem& fs, const std::string& path, const std::string& list, const FeedState& state) {
    std::string text = std::string(state_head) + "\n";
    for (const auto& [origin, applied] : state)
        text +=
            origin + " " + applied.generated + " " + std::to_string(applied.entries) + " " + hex(applied.digest) + "\n";
    // The temporary name is the same for each run; the caller holds the list's lock, which keeps
    // two imports from using it at once.
    std::string temp = new_list_path(path);
    struct stat old;
    // old is filled by whichever lstat succeeds first: the record's own, or the list's when there
    // is no record yet. It may be read only if had is true.
    bool had = fs.lstat(path, old) == 0 || fs.lstat(list, old) == 0;
    Fd out(fs, fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // A file left by a run that broke off would block O_EXCL for good, so it is removed and the
    // open tried once more.
    if (!out.ok() && errno == EEXIST && fs.unlink(temp) == 0)
        out.reset(fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) return status_from_errno(errno);
    if (had && fs.fchown(out.get(), old.st_uid, old.st_gid) != 0)
        fs.fchown(out.get(), static_cast<uid_t>(-1), old.st_gid);  // best effort: the mode still goes
    // The order counts: contents are synced before the rename, so a crash cannot leave the
    // record's name on a half-written file. fchmod undoes what the umask took from the mode at
    // opening, and the mask keeps read and write bits only. The chain stops at the first failure,
    // leaving its errno.
    bool done = (!had || fs.fchmod(out.get(), old.st_mode & 0666) == 0) &&
                write_all(fs, out.get(), text.data(), text.size()) && fs.fsync(out.get()) == 0 && out.close() == 0 &&
                fs.rename(temp, path) == 0;
    if (!done) {
        // Taken before the unlink, which may set errno itself.
        Status status = status_from_errno(errno);
        fs.unlink(temp);
        status.path = path;
        return status;
    }
    // Syncing the directory makes the rename itself last. By now the new record is in place, so a
    // failure is only a warning; EINVAL is passed over, as some file systems cannot sync a
    // directory.
    Fd directory(fs, fs.open(directory_of(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    Status status;
    if (!directory.ok() || (fs.fsync(directory.get()) != 0 && errno != EINVAL))
        status.warning = "the directory could not be synced: " + error_text(errno);
    return status;
}

// The feed in a file of its own, unnamed, beside the list: nobody can change
// the bytes between the check of the signature and their reading. The
// failure as it is said of the feed.
std::optional<Message> hold_feed(FileSystem& fs, const std::string& feed, const std::string& list, Fd& spool) {
    struct stat info;
    Fd in(fs, open_regular(fs, feed, O_RDONLY | O_CLOEXEC, 0, info));
    if (!in.ok()) return Message{{}, "", open_error_text(errno), ""};
    std::string resolved;
    Status status = resolve_list_path(fs, list, resolved);
    if (!status.ok()) return status_message(list, status);
    std::string path =
        directory_of(resolved) + "/." + base_of(resolved) + ".kelvora-feed-" + std::to_string(::getpid());
    // Mode 0600 keeps other users out while the file still has a name. The process id keeps
    // imports running side by side apart; a file already there is a leftover of an earlier process
    // with the same id, and is removed.
    spool.reset(fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!spool.ok() && errno == EEXIST && fs.unlink(path) == 0)
        spool.reset(fs.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Without a name the file lives as long as its descriptor, so it vanishes on every return, and
    // after a crash too.
    if (!spool.ok() || fs.unlink(path) != 0) return Message{{"cannot hold it in " + path}, "", error_text(errno), ""};
    BlockReader reader(fs, in.get());
    const char* data;
    std::size_t size;
    while (reader.next(data, size)) {
        if (!write_all(fs, spool.get(), data, size))
            return Message{{"cannot hold it beside the list"}, "", error_text(errno), ""};
    }
    // next() also returns false on a read error, so the end of the loop alone does not mean the
    // whole feed was copied. No message means success.
    if (reader.error() == 0) return std::nullopt;
    return Message{{}, "", error_text(reader.error()), ""};
}

// The first check of every entry: how many, the bad ones, and a digest
// of each entry's digest as stored.
struct FeedPass {
    // bad counts all bad entries, while named stops at bad_entries_named.
    std::uint64_t entries = 0, bad = 0;
    EntryDigest digest;
    std::vector<Message> named;  // the bad entries' messages
};

}  // namespace

int import_feed(const FeedImportOptions& options, Output& out, FileSystem& fs) {
    const std::string& feed = options.feed;
    // Each refusal and failure is said of the feed, and nothing is imported.
    auto said = [&](Message message, int status) {
        message.before.insert(message.before.begin(), feed);
        message.after = "nothing imported";
        say(message);
        return status;
    };
    // refuse is for a feed that must not go in, fail for something that kept the import from being
    // tried; the exit status tells a calling script which.
    auto refuse = [&](const std::string& why) { return said(Message{{}, "", why, ""}, exit_problems); };
    auto fail = [&](const std::string& why) { return said(Message{{}, "", why, ""}, exit_error); };
    if (options.allowed_signers.empty() && !options.unsigned_ok)
        return fail("no --allowed-signers to check its signature with (--unsigned imports it unchecked)");

    Fd spool(fs);
    if (std::optional<Message> failed = hold_feed(fs, feed, options.list, spool)) return said(*failed, exit_error);
    std::string why;

    FeedHeader header;
    {
        // Read before the signature is checked, because the check needs the origin as the signer's
        // name. Nothing is done on the header's word until the check has passed.
        FeedLines lines(fs, spool.get());
        std::string line;
        if (!lines.next(line)) return lines.error() ? fail(error_text(lines.error())) : refuse("the file is empty");
        // The line was cut, so parsing it would only give a misleading JSON error.
        if (lines.too_long()) return refuse("line 1 is no feed header");
        if (!read_header(line, header, why)) return refuse("line 1 is no feed header: " + why);
    }
    std::uint64_t verified = 0;
    // Decided by the signers alone: when both options are given, the signature is still checked.
    const bool is_signed = !options.allowed_signers.empty();
    if (is_signed) {
        std::string signature = options.signature.empty() ? feed + ".sig" : options.signature;
        // What ssh-keygen would only call a bad signature: a set-up to mend
        // (no allowed signers) or a signature not there.
        struct stat info;
        Fd probe(fs, open_regular(fs, options.allowed_signers, O_RDONLY | O_CLOEXEC, 0, info));
        if (!probe.ok()) return said(Message{{}, options.allowed_signers, open_error_text(errno), ""}, exit_error);
        probe.reset(open_regular(fs, signature, O_RDONLY | O_CLOEXEC, 0, info));
        if (!probe.ok()) return said(Message{{"no signature"}, signature, open_error_text(errno), ""}, exit_problems);
        probe.reset();
        SignatureCheck checked =
            verify_feed_signature(fs, spool.get(), options.allowed_signers, header.origin, signature, verified);
        if (checked.verdict == SignatureCheck::Verdict::not_run) return fail(checked.why);
        if (checked.verdict == SignatureCheck::Verdict::bad)
            return said(Message{{"the signature " + signature + " does not verify it as " + header.origin + "'s"},
                                "",
                                checked.why,
                                ""},
                        exit_problems);
    }

    // The origin alone decides whose entries are dropped and who owns the new ones, so a feed
    // replaces entries of its own origin and no others.
    const std::string owner = std::string(feed_owner_prefix) + header.origin;
    FeedKeys keys;
    FeedPass checked;
    {
        FeedLines lines(fs, spool.get());
        std::string line, stored;
        lines.next(line);
        while (lines.next(line)) {
            std::uint64_t number = ++checked.entries;
            stored.clear();
            // A cut line is not parsed at all, and its reason is set just below. why holds the
            // reason of the latest bad entry only, so it is copied into the message at once.
            bool good = !lines.too_long() && stored_feed_entry(line, number, owner, stored, why);
            if (lines.too_long()) why = "longer than " + std::to_string(longest_line) + " bytes";
            if (!good) {
                if (++checked.bad <= bad_entries_named)
                    checked.named.push_back(Message{
                        {feed + ":" + std::to_string(lines.number())}, "entry " + std::to_string(number), why, ""});
                continue;
            }
            // Each entry adds the eight bytes of its own digest. The entries dropped from the list
            // and those written later are summed up the same way, so the three totals can be
            // compared; a different order gives a different total.
            std::uint64_t one = shown_entry_of(0, stored).digest;
            checked.digest.add(reinterpret_cast<const char*>(&one), sizeof one);
            keys.add(stored, number);
        }
        // Comes before the check of the last line, since a read error in the middle of a line also
        // leaves it unterminated.
        if (lines.error() != 0) return fail(error_text(lines.error()));
        if (lines.unterminated()) return refuse("its last line has no line end: the file is cut short");
        // verified covers the bytes handed to ssh-keygen, lines.digest() those just parsed. They
        // must agree, or entries could be stored that the signature does not cover.
        if (is_signed && lines.digest() != verified) return refuse("it changed while it was read");
    }
    // Catches a feed cut off exactly at a line end, which the check for a missing LF cannot see.
    // From here on header.entries equals the number of entries read.
    if (checked.entries != header.entries)
        return refuse("the header counts " + entries_text(header.entries) + ", the file holds " +
                      entries_text(checked.entries));
    if (checked.bad > 0) {
        for (const Message& named : checked.named) say(named);
        return refuse(entries_text(checked.bad) + " cannot be stored");
    }
    std::time_t ahead = std::time(nullptr) + most_ahead;
    struct tm utc {};
    ::gmtime_r(&ahead, &utc);
    char latest[32];
    std::strftime(latest, sizeof latest, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Comparing as text works because both have the same fixed width, run from year to second and
    // are in UTC.
    if (header.generated > latest)
        return refuse("generated " + header.generated + ", more than a day after this machine's clock");

    // Taken only now, so that reading and checking a large feed does not keep others from the
    // list. It is held until return, covering the reading and writing of both the record and the
    // list.
    ListLock lock(options.list, ListLock::default_wait, fs);
    if (!lock.held()) {
        Message failed = status_message(options.list, lock.status());
        failed.before = {feed, "nothing imported"};
        say(failed);
        return exit_error;
    }
    const std::string state_path = lock.list_path() + ".feeds";
    FeedState state;
    if (Status read = read_state(fs, state_path, state); !read.ok())
        return said(status_message(state_path, read), exit_error);
    auto prior = state.find(header.origin);
    bool same_as_prior = false;
    // An older feed is refused, and so is one of the same time with other entries. The same time
    // with the same entries goes on, and check decides whether the list still holds them.
    if (prior != state.end()) {
        const Applied& last = prior->second;
        if (header.generated < last.generated ||
            (header.generated == last.generated && checked.digest.value() != last.digest))
            return refuse("generated " + header.generated + ", not after " + header.origin + "'s feed of " +
                          last.generated + " that " + options.list + " has");
        same_as_prior = header.generated == last.generated;
    }

    // The entries of this origin leave as the list streams past; those of
    // everyone else stay, and are only compared with the feed's.
    std::uint64_t dropped = 0, number = 0;
    EntryDigest dropped_digest;
    std::vector<std::string> look_alikes;
    // Shared by all calls of drop: a view into it is good only until the next put_value.
    static char value[ListReader::value_room];
    auto drop = [&](const ListReader& entry) {
        // Counts dropped entries too, so the number in a message is the entry's place in the list
        // before the import.
        ++number;
        if (entry.owned_by(owner)) {
            std::uint64_t one = entry.shown_entry().digest;
            dropped_digest.add(reinterpret_cast<const char*>(&one), sizeof one);
            return true;
        }
        // Name and phone are looked up apart, so one entry may give two messages.
        for (Field which : {Field::name, Field::phone}) {
            auto& table = which == Field::name ? keys.names : keys.phones;
            if (table.empty()) continue;
            char* end = entry.put_value(which, value);
            std::string_view shown = shown_value(std::string_view(value, static_cast<std::size_t>(end - value)));
            auto found = table.find(which == Field::name ? name_key(shown) : phone_key(shown));
            if (found == table.end()) continue;
            // Overwrites the value that shown points to; found is already settled and does not
            // depend on it.
            end = entry.put_value(Field::owner, value);
            std::string other_owner(shown_value(std::string_view(value, static_cast<std::size_t>(end - value))));
            look_alikes.push_back(feed + ": entry " + std::to_string(found->second) + " " +
                                  keys.shown_names[found->second - 1] + " looks like entry " + std::to_string(number) +
                                  " of " + options.list + " (owner " + quoted(cp437::to_utf8(other_owner)) +
                                  "): the same " + (which == Field::name ? "name" : "phone number"));
        }
        return false;
    };
    std::string refusal;
    std::string state_warning;
    auto check = [&]() {
        // If someone removed one of five entries, dropped is 4 and the same feed is applied again
        // to restore it; only an unchanged set is refused. Needs the final dropped and
        // dropped_digest, so check must run after the last call of drop.
        if (same_as_prior && dropped == header.entries && dropped_digest.value() == checked.digest.value()) {
            refusal = "this feed of " + header.origin + "'s, generated " + header.generated + ", is in " +
                      options.list + " already";
            return failure(Status::Kind::changed, refusal);
        }
        // With 9 entries in the list a feed of 4 is refused, as 8 < 9, and one of 5 passes. A
        // first import drops none and always passes. When the test holds, entries is below
        // dropped, so the subtraction cannot wrap.
        if (!options.force && header.entries * 2 < dropped) {
            refusal = "it would remove " + std::to_string(dropped - header.entries) + " of " + header.origin + "'s " +
                      entries_text(dropped) + " in " + options.list + ", more than half (--force imports it)";
            return failure(Status::Kind::changed, refusal);
        }
        // Recorded before the list is renamed: after a crash between the two
        // the same feed is applied again, as it is not in the list yet.
        state[header.origin] = Applied{header.generated, header.entries, checked.digest.value()};
        Status written = write_state(fs, state_path, lock.list_path(), state);
        if (written.ok()) state_warning = written.warning;
        return written;
    };
    auto produce = [&](ListSink& sink) {
        // The entries are built a second time from the spool rather than kept in memory from the
        // check pass; the count and digest at the end prove that both readings gave the same.
        FeedLines lines(fs, spool.get());
        std::string line, stored;
        std::uint64_t count = 0;
        EntryDigest again;
        lines.next(line);
        while (lines.next(line)) {
            // stored gathers many entries, so this marks where the new one starts and the digest
            // takes that one alone.
            std::size_t before = stored.size();
            if (!stored_feed_entry(line, ++count, owner, stored, why)) return failure(Status::Kind::io_error, why);
            std::uint64_t one = shown_entry_of(0, std::string_view(stored).substr(before)).digest;
            again.add(reinterpret_cast<const char*>(&one), sizeof one);
            // Handed on in pieces of about 1 MiB, which bounds the memory used however long the
            // feed is.
            if (stored.size() >= (std::size_t{1} << 20)) {
                if (!sink.write(stored)) return status_from_errno(errno);
                stored.clear();
            }
        }
        if (!stored.empty() && !sink.write(stored)) return status_from_errno(errno);
        if (lines.error() != 0) return status_from_errno(lines.error());
        if (count != checked.entries || again.value() != checked.digest.value())
            return failure(Status::Kind::io_error, "the feed changed while it was read");
        return Status::success();
    };
    Status written = drop_and_append_entries(lock, drop, produce, check, dropped);
    // Tested before written, because a refusal by check also comes back as a failed status; the
    // text tells the two apart and gives exit_problems instead of exit_error.
    if (!refusal.empty()) return refuse(refusal);
    if (!written.ok()) {
        Message failed = status_message(options.list, written);
        failed.before = {feed, "nothing imported"};
        say(failed);
        return exit_error;
    }
    // Held back until the import has succeeded, so a refused feed gives no notes on look-alikes.
    for (const std::string& alike : look_alikes) out.add(alike + "\n");
    out.add(options.list + ": " + header.origin + "'s feed of " + header.generated +
            " applied: " + entries_text(header.entries) + " in place of " + std::to_string(dropped) + ".\n");
    // Both warnings concern work already done, so they are said but do not change the exit status.
    if (!state_warning.empty()) say(done_but(state_path, "recorded", state_warning));
    if (!written.warning.empty()) say(done_but(options.list, "imported", written.warning));
    return finish_output(out, exit_ok);
}

}  // namespace admin
