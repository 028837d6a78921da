/*
 * Writes a list's own entries as a feed, and checks the origin names and times that feeds carry.
 * export_feed reads the list once and holds the entries as JSON lines in an unlinked temporary
 * file. Only when the whole list has been read without error does it write the header, which needs
 * their count, and copy the held lines after it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "admin/block_reader.h"
#include "admin/export_list.h"
#include "admin/feed.h"
#include "list/cp437.h"
#include "list/list_reader.h"

namespace admin {

std::string origin_problem(const std::string& name) {
    if (name.empty()) return "the origin is empty";
    if (name.size() > longest_origin)
        return "the origin is " + std::to_string(name.size()) + " bytes, more than " + std::to_string(longest_origin);
    auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The empty name was refused above, so there is a first byte to test.
    if (!letter_or_digit(name[0])) return "the origin must start with a letter a to z or a digit";
    for (char c : name)
        if (!letter_or_digit(c) && c != '.' && c != '-' && c != '_')
            return "the origin may hold only a to z, 0 to 9, '.', '-' and '_'";
    return "";
}

bool is_feed_time(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20) return false;
    // A d stands for any digit, every other character for itself. The size test above keeps all
    // indexes below in range.
    const char* shape = "dddd-dd-ddTdd:dd:ddZ";
    for (std::size_t i = 0; i < 20; ++i) {
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) return false;
    }
    // Runs only after the shape has matched, so each byte it reads is a digit.
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    // February has 29 days here, and the leap year test below takes the last one back: 2000-02-29
    // passes, 2100-02-29 does not.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it serves as an index into days.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    // A leap second, written as 60, is refused.
    return number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

std::string feed_time_now() {
    std::time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {

// An unnamed file for the entries until they are counted; false once it
// said why there is none.
bool open_spool(FileSystem& fs, Fd& spool) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string path = dir + "/kelvora-feed-" + std::to_string(::getpid());
    // O_EXCL refuses a name that exists, and only that failure is worth another number. Any other
    // error ends the loop with errno still telling why.
    for (int attempt = 0; attempt < 100 && !spool.ok(); ++attempt) {
        std::string name = path + "-" + std::to_string(attempt);
        spool.reset(fs.open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Once unlinked, the file lives only as long as its descriptor, so no later return has to
        // remove it.
        if (spool.ok() && fs.unlink(name) != 0) {
            say(status_message(name, status_from_errno(errno)));
            return false;
        }
        if (!spool.ok() && errno != EEXIST) break;
    }
    if (spool.ok()) return true;
    say(Message{{"cannot make a temporary file in " + dir}, "", error_text(errno), ""});
    return false;
}

}  // namespace

int export_feed(const FeedExportOptions& options, Output& out, FileSystem& fs) {
    std::string problem = origin_problem(options.origin);
    if (!problem.empty()) {
        say(Message{{}, "--origin " + options.origin, problem, ""});
        return exit_error;
    }
    ListReader fp1;
    Status opened = fp1.open(options.list, fs);
    if (!opened.ok()) {
        say(status_message(options.list, opened));
        return exit_error;
    }
    // Taken before the first entry is read, not when the header is written.
    std::string generated = feed_time_now();
    Fd spool(fs);
    if (!open_spool(fs, spool)) return exit_error;

    static char values[field_count][ListReader::value_room];
    std::string lines, utf8;
    std::uint64_t count = 0;
    bool written = true;
    auto flush = [&] {
        // After one failed write the && skips all later ones, so no piece can follow a gap.
        written = written && write_all(fs, spool.get(), lines.data(), lines.size());
        lines.clear();
    };
    while (written && fp1.next()) {
        // values[0] is only borrowed for the owner; the field loop may overwrite it, so owner must
        // not be used after the test below.
        char* end = fp1.put_value(Field::owner, values[0]);
        std::string_view owner = shown_value(std::string_view(values[0], static_cast<std::size_t>(end - values[0])));
        // Entries imported from another board are passed over, so a feed never hands them on as
        // this board's own.
        if (owner.substr(0, feed_owner_prefix.size()) == feed_owner_prefix) continue;
        // Tells which member opens the object; the field number cannot, since owner is skipped
        // wherever it stands.
        bool first = true;
        for (int i = 0; i < field_count; ++i) {
            Field which = static_cast<Field>(i);
            if (which == Field::owner) continue;
            end = fp1.put_value(which, values[i]);
            std::string_view value =
                shown_value(std::string_view(values[i], static_cast<std::size_t>(end - values[i])));
            lines += first ? "{\"" : ",\"";
            lines += field_name(which);
            lines += "\":";
            utf8.clear();
            cp437::to_utf8(value, utf8);
            add_json_string(utf8, lines);
            first = false;
        }
        lines += "}\n";
        ++count;
        // Written out once 1 MiB has gathered, so memory use does not grow with the list.
        if (lines.size() >= (std::size_t{1} << 20)) flush();
    }
    if (written) flush();
    if (!written) {
        say(Message{{"cannot hold the feed in a temporary file"}, "", error_text(errno), ""});
        return exit_error;
    }
    // Nothing has gone to out so far: a list that fails midway gives no feed at all, not a shorter
    // one whose count agrees with its lines.
    if (fp1.read_error() != 0) {
        say(status_message(options.list, status_from_errno(fp1.read_error()), "no feed written"));
        return exit_error;
    }
    out.add("{\"kelvora-feed\":1,\"origin\":");
    add_json_string(options.origin, out.buffer());
    out.add(",\"generated\":\"" + generated + "\",\"entries\":" + std::to_string(count) + "}\n");
    BlockReader held(fs, spool.get());
    const char* data;
    std::size_t size;
    while (!out.failed() && held.next(data, size)) out.add(std::string_view(data, size));
    // The header has already promised count entries, so a feed that cannot be read back whole is
    // discarded and not finished.
    if (held.error() != 0) {
        out.discard();
        say(Message{{"cannot read the feed back from its temporary file"}, "", error_text(held.error()), ""});
        return exit_error;
    }
    return finish_output(out, exit_ok);
}

}  // namespace admin
