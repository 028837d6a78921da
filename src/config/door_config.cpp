/*
 * Reads a "key = value" configuration and judges both its contents and who could alter it.
 * read_file opens the file once, asks file_refusals about the open descriptor and
 * directory_refusals about the path, and takes in the bytes only when neither objects. parse is a
 * separate step that turns such bytes into Settings plus a list of problems, checking some values
 * through charset_named and idle_seconds_named. No state is kept between calls: a caller reads
 * first, looks at the outcome, then parses.
 */
#include "config/door_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "list/list_format.h"

namespace door_config {

namespace {

// A configuration is a few lines; past this it is not one.
constexpr std::size_t largest_file = std::size_t{1} << 20;

// CR counts as blank, so a file with CR LF line ends gives the same values as one with LF. The
// result is a view into text and lives no longer than the bytes behind it.
std::string_view trimmed(std::string_view text) {
    const char* blank = " \t\r";
    std::size_t first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Matches lower case only and leaves yes alone on any other value, so a default set beforehand
// survives a bad one.
bool yes_or_no(const std::string& value, bool& yes) {
    if (value != "yes" && value != "no") return false;
    yes = value == "yes";
    return true;
}

// "/etc/door.conf" gives "/etc", "/etc" gives "/", and "door.conf" gives ".". Repeated calls
// settle on "/" or ".", which is what ends the loops that climb with it.
std::string parent_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The real directory and each one above it, up to the root.
void add_real_chain(const std::string& directory, std::vector<std::string>& chain, std::set<std::string>& seen) {
    char buffer[PATH_MAX];
    if (!::realpath(directory.c_str(), buffer)) return;
    // realpath gives an absolute path, so the climb must reach "/". Directories go in nearest
    // first, and seen keeps one shared by several chains from being judged twice.
    for (std::string at = buffer;; at = parent_of(at)) {
        if (seen.insert(at).second) chain.push_back(at);
        if (at == "/") break;
    }
}

}  // namespace

// Only ASCII letters are folded, whatever the locale; which is written only on a match.
bool charset_named(std::string_view name, Charset& which) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "cp437") {
        which = Charset::cp437;
        return true;
    }
    if (lower == "utf-8" || lower == "utf8") {
        which = Charset::utf8;
        return true;
    }
    return false;
}

bool idle_seconds_named(std::string_view digits, unsigned& seconds) {
    // Nine digits reach 999999999 at most, which fits a 32-bit unsigned, so the sum below cannot
    // overflow. Leading zeros count too: ten digits are refused even when their value is small.
    if (digits.empty() || digits.size() > 9) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    seconds = value;
    return true;
}

std::string account_refusal(std::string_view account) {
    // owned_by: an account of field_limit::owner bytes or more owns nothing.
    if (account.size() >= field_limit::owner)
        return "refused an account of " + std::to_string(account.size()) + " bytes: the list keeps " +
               std::to_string(field_limit::owner - 1) + " at most";
    // Without the cast, a signed char would make bytes from 0x80 up negative, and accented letters
    // would be refused as control characters.
    for (char c : account)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "refused an account that holds a control character";
    // Entries from other boards are owned "feed:ORIGIN": no caller may be one.
    if (account.find(':') != std::string_view::npos) return "refused an account that holds a colon";
    return "";
}

bool names_home(std::string_view account) {
    return !account.empty() && account != "." && account != ".." && account.find('/') == std::string_view::npos;
}

std::vector<Problem> parse(std::string_view bytes, Settings& settings) {
    settings = Settings{};
    std::vector<Problem> problems;
    // These three stay text until every line is read, so their defaults pass through the same
    // checks as values from the file.
    std::string make_home = "no", bridge = "pty", allow_root = "no";
    struct Key {
        const char* name;
        std::string* value;
    };
    const Key keys[] = {{"list", &settings.list},       {"waffle", &settings.waffle},   {"users", &settings.users},
                        {"make_home", &make_home},      {"program", &settings.program}, {"bridge", &bridge},
                        {"charset", &settings.charset}, {"idle", &settings.idle},       {"allow_root", &allow_root}};
    // Holds views of the names in the keys table. A key counts as seen even when its value is
    // empty, and on a repeat the first value stays.
    std::set<std::string_view> seen;
    std::size_t number = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t lf = bytes.find('\n', at);
        // A last line without a line feed is still taken: the view then runs to the end of the
        // bytes.
        std::string_view line = bytes.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        at = lf == std::string_view::npos ? bytes.size() : lf + 1;
        ++number;
        std::string_view text = trimmed(line);
        // "#" opens a comment only as the first character of a line; in "list = /a#b" it belongs
        // to the value.
        if (text.empty() || text[0] == '#') continue;
        // The first "=" splits the line, so a value may itself hold "=".
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            problems.push_back({number, "not a \"key = value\" line", "correct or remove it"});
            continue;
        }
        std::string_view name = trimmed(text.substr(0, equals));
        const Key* key = nullptr;
        for (const Key& k : keys)
            if (name == k.name) key = &k;
        if (!key) {
            problems.push_back({number, "unknown key " + quoted(name), std::string("use ") + keys_named});
        } else if (!seen.insert(key->name).second) {
            problems.push_back({number, quoted(name) + " is given twice", "keep one"});
        } else {
            *key->value = std::string(trimmed(text.substr(equals + 1)));
        }
    }

    // An empty value, as in "list =", is reported just like an absent line.
    if (settings.list.empty()) problems.push_back({0, "no \"list = \" line (the list file)", "add one"});
    if (settings.waffle.empty()) problems.push_back({0, "no \"waffle = \" line (the static file)", "add one"});
    // The condition also stores the answer in settings. The users check hangs on it, so a misspelt
    // make_home gives one problem, not two.
    if (!yes_or_no(make_home, settings.make_home))
        problems.push_back({0, "make_home must be yes or no, not " + quoted(make_home), "correct it"});
    else if (settings.make_home && settings.users.empty())
        problems.push_back({0, "make_home = yes needs a \"users = \" line", "add one"});
    if (bridge != "pty" && bridge != "none")
        problems.push_back({0, "bridge must be pty or none, not " + quoted(bridge), "correct it"});
    settings.bridge_pty = bridge == "pty";
    // Receives the parsed value only to test it; settings keeps the text as given. The idle check
    // below works the same way.
    Charset charset;
    if (!settings.charset.empty() && !charset_named(settings.charset, charset))
        problems.push_back({0, "charset must be cp437 or utf-8, not " + quoted(settings.charset), "correct it"});
    unsigned idle;
    if (!settings.idle.empty() && !idle_seconds_named(settings.idle, idle))
        problems.push_back(
            {0, "idle must be a number of seconds up to 999999999 (0: no limit), not " + quoted(settings.idle),
             "correct it"});
    if (!yes_or_no(allow_root, settings.allow_root))
        problems.push_back({0, "allow_root must be yes or no, not " + quoted(allow_root), "correct it"});
    return problems;
}

std::string problem_text(const std::string& file, const Problem& problem) {
    return file + (problem.line ? " line " + std::to_string(problem.line) : std::string()) + ": " + problem.what;
}

std::vector<Refusal> file_refusals(const std::string& file, const struct stat& info, uid_t runner, Trust trust) {
    std::vector<Refusal> refusals;
    // Mode and owner are judged separately, so one file can give two refusals. With runner 1000, a
    // file owned by 1000 passes the owner check under root_or_runner but not under root_alone.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        refusals.push_back({"others than its owner may write it", "chmod go-w " + file});
    if (trust == Trust::root_alone && info.st_uid != 0)
        refusals.push_back({"it belongs to user " + std::to_string(info.st_uid) +
                                ", not to root, and a login's configuration must be root's",
                            "chown root " + file});
    else if (info.st_uid != 0 && info.st_uid != runner)
        refusals.push_back(
            {"it belongs to user " + std::to_string(info.st_uid) + ", not to root or to the user running the door",
             "chown root " + file});
    return refusals;
}

std::vector<Refusal> directory_refusals(const std::string& file, uid_t owner, uid_t runner) {
    // Each directory the path names, and where each of its links leads.
    std::string path = file;
    // A relative path is made absolute first, so that the climb covers the directories above the
    // working directory too.
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> chain;
    std::set<std::string> seen;
    // Each prefix is resolved on its own, so both a link's target and the directory holding the
    // link are judged. If /etc/door links to /srv/door, the file /etc/door/x.conf gives /srv/door,
    // /srv, / and then /etc.
    for (std::string at = parent_of(path);; at = parent_of(at)) {
        add_real_chain(at, chain, seen);
        if (at == "/" || at == ".") break;
    }
    char buffer[PATH_MAX];
    // The file's own name may be a link as well; this adds the directories above its target.
    if (::realpath(file.c_str(), buffer)) add_real_chain(parent_of(buffer), chain, seen);

    std::vector<Refusal> refusals;
    for (const std::string& directory : chain) {
        struct stat info;
        if (::lstat(directory.c_str(), &info) != 0) continue;
        // The file's owner is accepted because they can change the file anyway; whether that owner
        // is acceptable is for file_refusals to say.
        bool owner_trusted = info.st_uid == 0 || info.st_uid == runner || info.st_uid == owner;
        // In a sticky directory others may add names, but neither move nor
        // remove one of root's or the runner's.
        bool sticky = (info.st_mode & S_ISVTX) && (info.st_uid == 0 || info.st_uid == runner);
        // A directory gives one refusal at most, ownership first. One of root's with mode 1777
        // passes, while mode 0777 is refused.
        if (!owner_trusted)
            refusals.push_back({"the directory " + directory + " on its path belongs to user " +
                                    std::to_string(info.st_uid) + ", who may put another file in its place",
                                "chown root " + directory});
        else if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
            refusals.push_back({"others than root and its owner may write the directory " + directory +
                                    " on its path, and so put another file in its place",
                                "chmod go-w " + directory});
    }
    return refusals;
}

std::string refusal_text(const std::string& file, const Refusal& refusal) {
    return "refused the configuration file " + file + ": " + refusal.what + " (" + refusal.fix + ")";
}

Read read_file(const std::string& file, uid_t runner, Trust trust) {
    Read read;
    // O_NOCTTY keeps a terminal device named by the path from becoming the controlling terminal.
    // Read starts out as unreadable, so the early returns below need to set only a reason.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        read.outcome = errno == ENOENT ? Read::missing : Read::unreadable;
        read.reason = std::strerror(errno);
        return read;
    }
    // Taken from the descriptor, not the path, so owner and mode are those of the very file read
    // below, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &read.info) != 0) {
        read.reason = std::strerror(errno);
        return read;
    }
    if (!S_ISREG(read.info.st_mode)) {
        read.reason = S_ISDIR(read.info.st_mode) ? "a directory" : "not a regular file";
        return read;
    }
    read.refusals = file_refusals(file, read.info, runner, trust);
    // Under root_alone, 0 stands in for runner, so a directory belonging to the runner earns no
    // exception there.
    for (Refusal& refusal : directory_refusals(file, read.info.st_uid, trust == Trust::root_alone ? 0 : runner))
        read.refusals.push_back(std::move(refusal));
    if (!read.refusals.empty()) {
        read.outcome = Read::refused;
        return read;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = retrying([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) {
            read.reason = std::strerror(errno);
            return read;
        }
        if (n == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so memory stays within one block of the limit. A file of
        // exactly 1048576 bytes is accepted. On failure bytes still holds the part read, so it
        // counts only when outcome is read.
        if (read.bytes.size() > largest_file) {
            read.reason = "larger than " + std::to_string(largest_file) + " bytes";
            return read;
        }
    }
    read.outcome = Read::read;
    return read;
}

}  // namespace door_config
