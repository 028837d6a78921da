#include "admin/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "admin/block_reader.h"
#include "list/list_reader.h"
#include "list/list_writer.h"

namespace admin {

namespace {

// Files the set-up reads whole are small; past this one is not what it should be.
constexpr std::size_t small_file_limit = std::size_t{1} << 20;
// Enough owners to find the missing homes of a real host, in bounded memory.
constexpr std::size_t owners_checked = 10000;
constexpr std::size_t homes_reported = 20;

struct Settings {
    std::string list, waffle, users, program;
    std::string make_home = "no";
    std::string bridge = "pty";
    std::string charset, idle;
};

class Doctor {
public:
    Doctor(Output& out, FileSystem& fs) : out_(out), fs_(fs) {}

    void problem(const std::string& path, const std::string& what, const std::string& todo) {
        out_.add(path + ": " + what + "; " + todo + "\n");
        ++problems_;
    }
    std::uint64_t problems() const { return problems_; }

    // lstat, and stat through the links: false when path is not there.
    bool exists(const std::string& path, struct stat& info) {
        std::string resolved;
        return fs_.realpath(path, resolved) == 0 && fs_.lstat(resolved, info) == 0;
    }

    // The whole of a small regular file; false, with why, otherwise.
    bool read_small(const std::string& path, std::string& bytes, struct stat& info, std::string& why) {
        Fd fd(fs_, open_regular(fs_, path, O_RDONLY | O_CLOEXEC, 0, info));
        if (!fd.ok()) {
            why = open_error_text(errno);
            return false;
        }
        BlockReader reader(fs_, fd.get());
        const char* data;
        std::size_t size;
        while (reader.next(data, size)) {
            bytes.append(data, size);
            if (bytes.size() > small_file_limit) {
                why = "larger than " + std::to_string(small_file_limit) + " bytes";
                return false;
            }
        }
        if (reader.error() == 0) return true;
        why = error_text(reader.error());
        return false;
    }

    enum class Read { unreadable, unusable, usable };
    // unreadable with why; unusable when the door would refuse it (the problems said).
    Read read_configuration(const std::string& conf, Settings& settings, std::string& why);
    void check_configuration_owner(const std::string& conf, const struct stat& info);
    // The users directory it names, or "" (the problem said).
    std::string check_static_file(const std::string& path, const std::string& users);
    void check_list(const std::string& list);
    void check_users(const Settings& settings, bool owners_too);
    void check_program(const std::string& program, const std::string& conf);

private:
    Output& out_;
    FileSystem& fs_;
    std::uint64_t problems_ = 0;
};

std::string trimmed(const std::string& text) {
    const char* blank = " \t\r";
    std::size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

Doctor::Read Doctor::read_configuration(const std::string& conf, Settings& settings, std::string& why) {
    std::string bytes;
    struct stat info;
    if (!read_small(conf, bytes, info, why)) return Read::unreadable;
    check_configuration_owner(conf, info);
    std::set<std::string> seen;
    std::size_t number = 0;
    bool usable = true;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t lf = bytes.find('\n', at);
        std::string line = bytes.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? bytes.size() : lf + 1;
        ++number;
        std::string where = conf + " line " + std::to_string(number);
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            problem(where, "not a \"key = value\" line", "the door refuses to start: correct or remove it");
            usable = false;
            continue;
        }
        std::string key = trimmed(text.substr(0, equals)), value = trimmed(text.substr(equals + 1));
        std::string* slot = key == "list"        ? &settings.list
                            : key == "waffle"    ? &settings.waffle
                            : key == "users"     ? &settings.users
                            : key == "make_home" ? &settings.make_home
                            : key == "program"   ? &settings.program
                            : key == "bridge"    ? &settings.bridge
                            : key == "charset"   ? &settings.charset
                            : key == "idle"      ? &settings.idle
                                                 : nullptr;
        if (!slot) {
            problem(where, "unknown key \"" + key + "\"",
                    "the door refuses to start: use list, waffle, users, make_home, program, bridge, charset or idle");
            usable = false;
        } else if (!seen.insert(key).second) {
            problem(where, "\"" + key + "\" is given twice", "the door refuses to start: keep one");
            usable = false;
        } else {
            *slot = value;
        }
    }
    if (settings.make_home != "yes" && settings.make_home != "no") {
        problem(conf, "make_home must be yes or no, not \"" + settings.make_home + "\"",
                "the door refuses to start: correct it");
        usable = false;
    }
    if (settings.bridge != "pty" && settings.bridge != "none") {
        problem(conf, "bridge must be pty or none, not \"" + settings.bridge + "\"",
                "the door refuses to start: correct it");
        usable = false;
    }
    std::string charset = settings.charset;
    for (char& c : charset)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!charset.empty() && charset != "cp437" && charset != "utf-8" && charset != "utf8") {
        problem(conf, "charset must be cp437 or utf-8, not \"" + settings.charset + "\"",
                "the door refuses to start: correct it");
        usable = false;
    }
    if (settings.idle.size() > 9 || settings.idle.find_first_not_of("0123456789") != std::string::npos) {
        problem(conf, "idle must be a number of seconds up to 999999999 (0: no limit), not \"" + settings.idle + "\"",
                "the door refuses to start: correct it");
        usable = false;
    }
    if (settings.make_home == "yes" && settings.users.empty()) {
        problem(conf, "make_home = yes needs a \"users = \" line", "the door refuses to start: add one");
        usable = false;
    }
    return usable ? Read::usable : Read::unusable;
}

void Doctor::check_configuration_owner(const std::string& conf, const struct stat& info) {
    // Its program = runs as the door's user: only root or its owner may choose it.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        problem(conf,
                std::string((info.st_mode & S_IWOTH) ? "anyone" : "its group") +
                    " can write it, and so choose the program the door runs (the door refuses it)",
                "chmod go-w " + conf);
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        problem(conf,
                "owned by user " + std::to_string(info.st_uid) +
                    ", neither root nor you (the door refuses it unless that user runs it)",
                "chown root " + conf);
    }
}

std::string Doctor::check_static_file(const std::string& path, const std::string& users) {
    std::string bytes, why;
    struct stat info;
    if (!read_small(path, bytes, info, why)) {
        problem(path, "the static file cannot be read (" + why + ")",
                "Print says \"I don't believe this is a Waffle system!\": give WAFFLE a readable file");
        return "";
    }
    // The door's reading: CR dropped, a Ctrl-Z ends the data, a last line
    // without a line end is never looked at.
    std::string text;
    for (char c : bytes) {
        if (c == '\x1a') break;
        if (c != '\r') text.push_back(c);
    }
    std::string users_dir;
    bool unended = false, no_blank = false;
    for (std::size_t at = 0; at < text.size() && users_dir.empty();) {
        std::size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? text.size() : lf + 1;
        line.resize(std::min(line.size(), line.find('\0')));
        if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
        auto blank = [](char c) { return c == ' ' || c == '\t'; };
        std::size_t i = 0, n = line.size();
        while (i < n && !blank(line[i])) ++i;
        std::string key = line.substr(0, i);
        if (key.compare(0, 5, "user:") == 0) no_blank = true;
        if (key != "user") continue;
        while (i < n && blank(line[i])) ++i;
        if (i == n || line[i] != ':') continue;
        ++i;
        while (i < n && blank(line[i])) ++i;
        std::size_t start = i;
        while (i < n && !blank(line[i])) ++i;
        if (i == start) continue;
        if (lf == std::string::npos) {
            unended = true;
            break;
        }
        users_dir = line.substr(start, i - start);
    }
    if (users_dir.empty()) {
        std::string what = unended    ? "its \"user\" line has no line end, so it is never read"
                           : no_blank ? "its \"user:\" line needs a blank before the colon"
                                      : "no \"user : DIRECTORY\" line";
        problem(path, what, "Print fails: end it with a line such as \"user : /bbs/users\"");
        return "";
    }
    struct stat dir;
    if (!exists(users_dir, dir) || !S_ISDIR(dir.st_mode)) {
        problem(users_dir, "the users directory of " + path + " is no directory", "Print fails: mkdir " + users_dir);
        return "";
    }
    if (!users.empty() && users != users_dir) {
        std::string a, b;
        if (fs_.realpath(users, a) != 0 || fs_.realpath(users_dir, b) != 0 || a != b)
            problem(users, "the configuration's users directory is not the static file's " + users_dir,
                    "Print looks in " + users_dir + ": give both the same");
    }
    return users_dir;
}

bool can_create_in(const struct stat& dir, uid_t uid, gid_t gid) {
    mode_t wx_user = S_IWUSR | S_IXUSR, wx_group = S_IWGRP | S_IXGRP, wx_other = S_IWOTH | S_IXOTH;
    return (dir.st_uid == uid && (dir.st_mode & wx_user) == wx_user) ||
           (dir.st_gid == gid && (dir.st_mode & wx_group) == wx_group) || (dir.st_mode & wx_other) == wx_other;
}

void Doctor::check_list(const std::string& list) {
    std::string resolved;
    if (!resolve_list_path(fs_, list, resolved).ok()) {
        std::string directory = directory_of(list);
        problem(list, "its directory " + directory + " does not exist", "the first Add fails: mkdir -p " + directory);
        return;
    }
    std::string directory = directory_of(resolved);
    struct stat dir;
    if (fs_.lstat(directory, dir) != 0 || !S_ISDIR(dir.st_mode)) {
        problem(list, "its directory " + directory + " is no directory", "mkdir -p " + directory);
        return;
    }
    struct stat info;
    if (fs_.lstat(resolved, info) != 0) {
        // Before the first Add: it comes into being with the mode and owner of the door's user.
        if (!(dir.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
            problem(directory, "nobody can create the list here", "the first Add fails: chmod u+w,g+w " + directory);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        problem(list, "not a regular file", "the door cannot read it: give the path of the list file");
        return;
    }
    bool owner_can = (info.st_mode & S_IRUSR) && (info.st_mode & S_IWUSR);
    bool group_can = (info.st_mode & S_IRGRP) && (info.st_mode & S_IWGRP);
    bool other_can = (info.st_mode & S_IROTH) && (info.st_mode & S_IWOTH);
    bool rewritable = (owner_can && can_create_in(dir, info.st_uid, static_cast<gid_t>(-1))) ||
                      (group_can && can_create_in(dir, static_cast<uid_t>(-1), info.st_gid)) ||
                      can_create_in(dir, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    if (!owner_can && !group_can && !other_can)
        problem(list, "neither its owner nor its group can read and write it",
                "callers cannot add: chmod ug+rw " + list);
    else if (!rewritable)
        problem(directory, "the list's owner and group cannot create files here, as every Change and Delete does",
                "chmod g+wx " + directory + " (with the list's group) or make the list's owner own it");

    std::string lock = resolved + ".lock";
    struct stat lock_info;
    if (fs_.lstat(lock, lock_info) == 0) {
        if (!S_ISREG(lock_info.st_mode)) {
            problem(lock, "the lock file is no regular file", "no write can take the lock: remove it");
        } else {
            // The lock is taken on a read-only descriptor where no other can be had.
            bool other_reads = lock_info.st_mode & S_IROTH;
            bool group_reads = lock_info.st_gid == info.st_gid && (lock_info.st_mode & S_IRGRP);
            bool owner_reads = lock_info.st_uid == info.st_uid && (lock_info.st_mode & S_IRUSR);
            if ((group_can && !group_reads && !other_reads) ||
                (owner_can && !owner_reads && !group_reads && !other_reads))
                problem(lock, "those who may write the list cannot open its lock file",
                        "writes fail: give it the list's owner and group, and chmod " +
                            std::string(group_can ? "ug+rw " : "u+rw ") + lock);
        }
    }
    std::string leftover = new_list_path(resolved);
    struct stat left;
    if (fs_.lstat(leftover, left) == 0)
        problem(leftover, "left from a rewrite that did not finish (or one that runs now)",
                "when no door and no kelvora-admin runs, look at it and remove it");
}

void Doctor::check_users(const Settings& settings, bool owners_too) {
    if (settings.users.empty()) return;
    struct stat dir;
    if (!exists(settings.users, dir) || !S_ISDIR(dir.st_mode)) {
        problem(settings.users, "the users directory is no directory", "mkdir " + settings.users);
        return;
    }
    if (!owners_too || settings.list.empty()) return;
    // Nobody makes the homes: every caller who owns an entry needs one for Print.
    ListReader fp1;
    if (!fp1.open(settings.list, fs_).ok()) return;
    std::set<std::string> owners;
    std::string owner;
    std::size_t missing = 0;
    while (owners.size() < owners_checked && fp1.next_field(Field::owner, owner)) {
        std::string account(shown_value(owner));
        // An owner holding ':' is another board's feed: no caller has its home.
        if (account.empty() || account.find('/') != std::string::npos || account == "." || account == ".." ||
            account.find(':') != std::string::npos || !owners.insert(account).second)
            continue;
        std::string home = settings.users + "/" + account;
        struct stat info;
        if (exists(home, info) && S_ISDIR(info.st_mode)) continue;
        if (++missing <= homes_reported)
            problem(home, "the home of " + account + ", who owns entries, is missing and make_home = no",
                    "Print fails for that caller: mkdir " + home + " (or make_home = yes)");
    }
    if (missing > homes_reported)
        problem(settings.users, std::to_string(missing - homes_reported) + " more homes of owners are missing",
                "make them, or set make_home = yes");
}

void Doctor::check_program(const std::string& program, const std::string& conf) {
    std::vector<std::string> candidates;
    if (!program.empty()) {
        candidates.push_back(program);
    } else {
        // As the wrapper looks: the bin directory beside it (this program's), then PATH.
        std::string self;
        if (fs_.readlink("/proc/self/exe", self) == 0) candidates.push_back(directory_of(self) + "/kelvora");
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        for (std::size_t at = 0; at <= dirs.size();) {
            std::size_t colon = dirs.find(':', at);
            std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            if (!dir.empty()) candidates.push_back(dir + "/kelvora");
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
    }
    for (const std::string& candidate : candidates) {
        struct stat info;
        if (exists(candidate, info) && S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return;
    }
    if (!program.empty())
        problem(program, "not an executable file", "the door does not start: correct \"program =\" in " + conf);
    else
        problem("kelvora", "not found beside kelvora-admin nor in PATH",
                "the door does not start: name it with \"program =\" in the configuration");
}

}  // namespace

int doctor(const DoctorOptions& options, Output& out, FileSystem& fs) {
    Doctor doctor(out, fs);
    Settings settings;
    bool usable = true;
    if (!options.conf.empty()) {
        std::string why;
        Doctor::Read read = doctor.read_configuration(options.conf, settings, why);
        if (read == Doctor::Read::unreadable) {
            out.flush();
            message(options.conf + ": " + why + "; nothing checked");
            return exit_error;
        }
        usable = read == Doctor::Read::usable;
    }
    if (!options.list.empty()) settings.list = options.list;
    if (!options.waffle.empty()) settings.waffle = options.waffle;
    if (!options.users.empty()) settings.users = options.users;
    std::string where = options.conf.empty() ? "the command line" : options.conf;
    if (settings.list.empty())
        doctor.problem(where, "no list file", options.conf.empty() ? "give --list" : "add a \"list = \" line");
    if (settings.waffle.empty() && !options.conf.empty())
        doctor.problem(where, "no static file", "add a \"waffle = \" line");
    if (!settings.list.empty()) doctor.check_list(settings.list);
    std::string static_users;
    if (!settings.waffle.empty()) static_users = doctor.check_static_file(settings.waffle, settings.users);
    if (settings.users.empty()) settings.users = static_users;
    doctor.check_users(settings, settings.make_home == "no");
    if (!options.conf.empty() && usable) doctor.check_program(settings.program, options.conf);

    if (doctor.problems() == 0) {
        out.add("All sound.\n");
        return finish_output(out, exit_ok);
    }
    int status = finish_output(out, exit_problems);
    message(std::to_string(doctor.problems()) + (doctor.problems() == 1 ? " problem" : " problems") + " in the set-up");
    return status;
}

}  // namespace admin
