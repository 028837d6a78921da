#include "admin/remove_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "admin/block_reader.h"
#include "admin/export_list.h"
#include "admin/fields.h"
#include "admin/progress.h"
#include "list/cp437.h"
#include "list/list_lock.h"
#include "list/list_reader.h"
#include "list/list_writer.h"

namespace admin {

namespace {

enum class Answer { yes, no, no_terminal };

// One line from fd, without its line end; false at once at the end of input.
bool read_answer(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        if (line.size() < 256) line.push_back(c);
    }
}

// Asks on the controlling terminal, or on standard error and input when
// standard input is a terminal.
Answer ask(const std::string& question) {
    Fd tty(retrying([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    int in = tty.ok() ? tty.get() : 0;
    int out = tty.ok() ? tty.get() : 2;
    if (!tty.ok() && !::isatty(0)) return Answer::no_terminal;
    write_all(out, question.data(), question.size());
    std::string line;
    if (!read_answer(in, line)) {
        write_all(out, "\n", 1);
        return Answer::no;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fold_case(line);
    return line == "y" || line == "yes" ? Answer::yes : Answer::no;
}

// Whether the entry just read, the number-th, is one the options choose.
bool chosen(const RemoveOptions& options, const ListReader& entry, std::uint64_t number) {
    switch (options.by) {
        case RemoveOptions::By::owner: return entry.owned_by(options.owner);
        case RemoveOptions::By::entry: return number == options.entry;
        case RemoveOptions::By::all: return true;
        case RemoveOptions::By::match: break;
    }
    char value[ListReader::value_room];
    char* value_end = entry.put_value(options.field, value);
    return search_matches(std::string(value, static_cast<std::size_t>(value_end - value)), options.text);
}

// The entries chosen, as a running digest in the list's order: one read
// shows them, the read under the lock must find the very same ones, and
// memory stays flat however many they are.
struct ChosenDigest {
    std::uint64_t count = 0;
    EntryDigest digest;

    void add(const ShownEntry& shown) {
        ++count;
        // Its digest covers all its bytes. A collision could only let pass an
        // entry that is chosen now too, at the same place.
        for (std::uint64_t word : {shown.offset, shown.length, shown.digest}) {
            char bytes[8];
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(word >> (8 * i));
            digest.add(bytes, sizeof bytes);
        }
    }
    bool operator==(const ChosenDigest& other) const {
        return count == other.count && digest.value() == other.digest.value();
    }
};

struct Removal {
    std::uint64_t removed = 0;
    std::uint64_t added_meanwhile = 0;  // chosen now, but after what was shown: kept
    Status status;                      // not ok: nothing removed
};

// Under one lock: the list streamed into a new one without the chosen
// entries that stand before shown_end, which must be the ones shown.
Removal remove_chosen(const RemoveOptions& options, const ChosenDigest& shown, std::uint64_t shown_end,
                      FileSystem& fs) {
    Removal done;
    ListLock lock(options.list, ListLock::default_wait, fs);
    if (!lock.held()) {
        done.status = lock.status();
        return done;
    }
    ChosenDigest now;
    std::uint64_t number = 0;
    auto drop = [&](const ListReader& entry) {
        if (!chosen(options, entry, ++number)) return false;
        // Added since the sysop looked: nobody was shown it.
        if (entry.entry_start() >= shown_end) {
            ++done.added_meanwhile;
            return false;
        }
        now.add(entry.shown_entry());
        return true;
    };
    auto same = [&] { return now == shown ? Status::success() : changed_meanwhile(); };
    done.status = drop_entries(lock, drop, same, done.removed);
    return done;
}

std::string entries_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

bool search_matches(const std::string& read_back, const std::string& text) {
    std::string value = read_back;
    fold_case(value);
    return value.find(text) != std::string::npos;
}

int remove_entries(const RemoveOptions& options, Output& out, FileSystem& fs) {
    ChosenDigest shown;
    std::uint64_t shown_end = 0;  // where the entries read end
    {
        ListReader fp1;
        Status opened = fp1.open(options.list, fs);
        if (!opened.ok()) {
            say(status_message(options.list, opened));
            return exit_error;
        }
        BBS bbs;
        std::uint64_t number = 0;
        Progress progress("remove", file_size(options.list, fs));
        while (fp1.next()) {
            progress.update(++number, fp1.entry_end());
            shown_end = fp1.entry_end();
            if (!chosen(options, fp1, number)) continue;
            shown.add(fp1.shown_entry());
            if (!options.quiet) {
                fp1.entry(bbs);
                std::string& text = out.buffer();
                text += "\nEntry " + std::to_string(number) + ", owner ";
                cp437::to_utf8(shown_value(bbs.owner), text);
                add_layout(as_shown(bbs), text);
                out.added();
            }
            if (options.by == RemoveOptions::By::entry) break;
        }
        progress.finish();
        if (fp1.read_error() != 0) {
            out.flush();
            say(status_message(options.list, status_from_errno(fp1.read_error()), "nothing removed"));
            return exit_error;
        }
    }
    if (shown.count == 0) {
        int status = finish_output(out, exit_problems);
        say(Message{{}, options.list, "no entry matches", "nothing removed"});
        return status;
    }
    if (!out.flush()) return finish_output(out, exit_error);

    std::string what = entries_text(shown.count);
    if (!options.yes) {
        switch (ask("\nRemove " + (shown.count == 1 ? std::string("this entry") : "these " + what) + " from " +
                    options.list + "? (y/N) ")) {
            case Answer::yes: break;
            case Answer::no: say(Message{{}, "", "nothing removed", ""}); return exit_problems;
            case Answer::no_terminal:
                say(Message{{}, "", "no terminal to ask on: nothing removed (--yes removes without asking)", ""});
                return exit_error;
        }
    }

    Removal done = remove_chosen(options, shown, shown_end, fs);
    if (done.status.kind == Status::Kind::changed) {
        say(status_message(options.list, done.status, "nothing removed; run remove again"));
        return finish_output(out, exit_problems);
    }
    if (!done.status.ok()) {
        Message failed = status_message(options.list, done.status);
        failed.before = {"nothing removed"};
        say(failed);
        return finish_output(out, exit_error);
    }
    out.add("Removed " + entries_text(done.removed) + " from " + options.list + ".\n");
    if (!done.status.warning.empty()) say(done_but(options.list, "removed", done.status.warning));
    if (done.added_meanwhile > 0) {
        bool one = done.added_meanwhile == 1;
        say(Message{{},
                    options.list,
                    entries_text(done.added_meanwhile) + " added meanwhile " + (one ? "matches" : "match") +
                        " too and " + (one ? "was" : "were") + " kept",
                    std::string("run remove again for ") + (one ? "it" : "them")});
    }
    return finish_output(out, done.added_meanwhile > 0 ? exit_problems : exit_ok);
}

}  // namespace admin
