#include "admin/remove_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

bool selected(const RemoveOptions& options, const BBS& bbs, std::uint64_t number) {
    switch (options.by) {
        case RemoveOptions::By::owner: return owned_by(bbs.owner, options.owner);
        case RemoveOptions::By::entry: return number == options.entry;
        case RemoveOptions::By::all: return true;
        case RemoveOptions::By::match: break;
    }
    return search_matches(field_of(bbs, options.field), options.text);
}

// An entry chosen, as the sysop was shown it.
struct Chosen {
    std::uint64_t number = 0;  // 1-based, for the report
    ShownEntry shown;
};

bool same_entry(const ShownEntry& a, const ShownEntry& b) {
    return a.offset == b.offset && a.length == b.length && a.digest == b.digest && a.head == b.head;
}

struct Removal {
    std::vector<std::uint64_t> removed;  // entry numbers
    std::vector<std::uint64_t> changed;  // no longer there as shown: kept
    Status status;                       // not ok: nothing removed
};

// Under one lock: reads the list once for the entries that still stand as
// they were shown, and removes those in one rewrite.
Removal remove_chosen(const std::string& path, const std::vector<Chosen>& chosen, FileSystem& fs) {
    Removal done;
    ListLock lock(path, ListLock::default_wait, fs);
    if (!lock.held()) {
        done.status = lock.status();
        return done;
    }
    ListReader fp1;
    done.status = fp1.open(lock.list_path(), fs);
    if (!done.status.ok()) return done;
    std::vector<bool> there(chosen.size(), false);
    std::size_t next = 0;  // chosen stand in the order of the list
    while (next < chosen.size() && fp1.next()) {
        while (next < chosen.size() && chosen[next].shown.offset < fp1.entry_start()) ++next;
        if (next < chosen.size() && chosen[next].shown.offset == fp1.entry_start()) {
            there[next] = same_entry(fp1.shown_entry(), chosen[next].shown);
            ++next;
        }
    }
    if (fp1.read_error() != 0) {
        done.status = status_from_errno(fp1.read_error());
        return done;
    }
    std::vector<ListEdit> edits;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (there[i])
            edits.push_back(ListEdit{chosen[i].shown.offset, &chosen[i].shown, ""});
        else
            done.changed.push_back(chosen[i].number);
    }
    if (edits.empty()) return done;
    done.status = rewrite_list(lock, edits, nullptr);
    if (!done.status.ok()) return done;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (there[i]) done.removed.push_back(chosen[i].number);
    return done;
}

std::string entries_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

std::string numbers_text(const std::vector<std::uint64_t>& numbers) {
    std::string text;
    for (std::uint64_t n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

}  // namespace

bool search_matches(const std::string& read_back, const std::string& text) {
    std::string value = read_back;
    fold_case(value);
    return value.find(text) != std::string::npos;
}

int remove_entries(const RemoveOptions& options, Output& out, FileSystem& fs) {
    std::vector<Chosen> chosen;
    {
        ListReader fp1;
        Status opened = fp1.open(options.list, fs);
        if (!opened.ok()) {
            report(options.list, opened);
            return exit_error;
        }
        BBS bbs;
        std::uint64_t number = 0;
        Progress progress("remove", file_size(options.list, fs));
        while (fp1.read_bbs(bbs)) {
            progress.update(++number, fp1.entry_end());
            if (!selected(options, bbs, number)) continue;
            chosen.push_back(Chosen{number, fp1.shown_entry()});
            if (!options.quiet) {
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
            message(options.list + ": " + error_text(fp1.read_error()) + "; nothing removed");
            return exit_error;
        }
    }
    if (chosen.empty()) {
        int status = finish_output(out, exit_problems);
        message(options.list + ": no entry matches; nothing removed");
        return status;
    }
    if (!out.flush()) return finish_output(out, exit_error);

    std::string what = entries_text(chosen.size());
    if (!options.yes) {
        switch (ask("\nRemove " + (chosen.size() == 1 ? std::string("this entry") : "these " + what) + " from " +
                    options.list + "? (y/N) ")) {
            case Answer::yes: break;
            case Answer::no: message("nothing removed"); return exit_problems;
            case Answer::no_terminal:
                message("no terminal to ask on: nothing removed (--yes removes without asking)");
                return exit_error;
        }
    }

    Removal done = remove_chosen(options.list, chosen, fs);
    if (!done.changed.empty())
        message(options.list + ": " + (done.changed.size() == 1 ? "entry " : "entries ") + numbers_text(done.changed) +
                " changed meanwhile and " + (done.changed.size() == 1 ? "was" : "were") + " not removed");
    if (!done.status.ok()) report(options.list, done.status, "nothing removed: ");
    if (!done.removed.empty())
        out.add("Removed " + entries_text(done.removed.size()) + " from " + options.list + ".\n");
    if (!done.status.warning.empty()) warn_done(options.list, "removed", done.status.warning);
    int status = !done.status.ok() ? exit_error : done.removed.size() == chosen.size() ? exit_ok : exit_problems;
    return finish_output(out, status);
}

}  // namespace admin
