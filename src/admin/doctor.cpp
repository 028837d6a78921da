/*
 * Looks over a door's set-up and prints a message for each fault found, with what fails because of
 * it and how to mend it. doctor() settles whose rights to judge by, reads the configuration into
 * Settings, lays the paths from the command line over it and hands the result to the checks of one
 * Doctor. The checks go on after a finding and share a single count, which decides the exit
 * status. Their order matters: the static file comes before the users directory, since it may
 * supply that directory, and the account is judged last, on the merged settings. An unknown
 * account or an unreadable configuration ends the run before any check.
 */
#include "admin/doctor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <waffle/waffle.h>

#include "admin/block_reader.h"
#include "config/door_config.h"
#include "list/list_reader.h"
#include "list/list_writer.h"

namespace admin {

namespace {

// Files the set-up reads whole are small; past this one is not what it should be.
constexpr std::size_t small_file_limit = std::size_t{1} << 20;
// Enough owners to find the missing homes of a real host, in bounded memory.
constexpr std::size_t owners_checked = 10000;
// Homes past this number are still counted, but told in one closing message.
constexpr std::size_t homes_reported = 20;

// Who the door runs as: --account's user, or the one running doctor.
struct Runner {
    std::string name;  ///< empty: the user running doctor, not named
    uid_t uid = 0;
    gid_t gid = 0;
    // Filled by runner_named. It stays empty for the user running doctor, which does no harm as
    // long as may() is reached through check_account alone, and that runs for a named account.
    std::vector<gid_t> groups;  ///< gid among them
};

// A gid without an entry in the group database comes back as its number, so a message always has
// something to name.
std::string group_name(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// Whether runner may have access (R_OK, W_OK, X_OK bits) to a file of info, as the kernel judges it.
bool may(const Runner& runner, const struct stat& info, int want) {
    // User 0 passes for reading and writing whatever the mode says; X_OK still needs an execute
    // bit in at least one class.
    if (runner.uid == 0) return !(want & X_OK) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
    mode_t shift = 0;  // the other bits
    // One class alone decides, the first that fits: owner, then group, then other. An owner whose
    // own bits are off is refused even where the group or other bits would allow it.
    if (info.st_uid == runner.uid)
        shift = 6;
    else if (std::find(runner.groups.begin(), runner.groups.end(), info.st_gid) != runner.groups.end())
        shift = 3;
    // R_OK, W_OK and X_OK have the values 4, 2 and 1 of a mode's rwx digit, so they compare
    // directly. A group member wanting R_OK | W_OK (6) on a file of mode 0640 gets bits 4; 6 & ~4
    // leaves 2, so the answer is no.
    mode_t bits = (info.st_mode >> shift) & 7;
    return (static_cast<mode_t>(want) & ~bits) == 0;
}

// The same for a user who would join the file's group.
bool may_in_group(const struct stat& info, int want) {
    // Chooses the advice in account_may_not: when this holds, joining the group is enough and no
    // chmod is needed.
    return (static_cast<mode_t>(want) & ~((info.st_mode >> 3) & 7)) == 0;
}

// Carries what the checks share: where messages go, the file system they look through and the
// count. Both references must outlive it.
class Doctor {
public:
    Doctor(Output& out, FileSystem& fs) : out_(out), fs_(fs) {}

    // Printing and counting go together here, so a fault must be passed in once only, or the total
    // and the exit status no longer fit the set-up.
    void problem(const std::string& path, const std::string& what, const std::string& todo) {
        out_.add(message_text(Message{{}, path, what, todo}) + "\n");
        ++problems_;
    }
    std::uint64_t problems() const { return problems_; }

    // lstat, and stat through the links: false when path is not there.
    bool exists(const std::string& path, struct stat& info) {
        // The links are resolved first, so the lstat sees the target. Any failure on the way gives
        // false, also a directory that doctor itself may not search.
        std::string resolved;
        return fs_.realpath(path, resolved) == 0 && fs_.lstat(resolved, info) == 0;
    }

    // The whole of a small regular file.
    Status read_small(const std::string& path, std::string& bytes, struct stat& info) {
        // The next line takes its reason from errno, so no other system call may come between the
        // two.
        Fd fd(fs_, open_regular(fs_, path, O_RDONLY | O_CLOEXEC, 0, info));
        if (!fd.ok()) return with_path(open_failure(errno), path);
        BlockReader reader(fs_, fd.get());
        const char* data;
        std::size_t size;
        while (reader.next(data, size)) {
            bytes.append(data, size);
            // Measured on the bytes read rather than on the size in info, so a file that grows
            // meanwhile is stopped too. On this failure bytes keeps what was read so far.
            if (bytes.size() > small_file_limit)
                return with_path(
                    failure(Status::Kind::io_error, "larger than " + std::to_string(small_file_limit) + " bytes"),
                    path);
        }
        // next() gives false at the end of the file as well as on an error; error() tells the two
        // apart.
        if (reader.error() == 0) return Status::success();
        return with_path(status_from_errno(reader.error()), path);
    }

    // What the door would make of its configuration.
    struct Verdict {
        Status read;          ///< a failure: it cannot be read at all, and nothing is checked
        bool trusted = true;  ///< false: the door refuses it (the problems said)
        bool usable = true;   ///< false: the door refuses to start with it (the problems said)
    };
    Verdict read_configuration(const std::string& conf, const Runner& runner, door_config::Settings& settings);
    // The users directory the door finds through it, or "" (the problem said).
    std::string check_static_file(const std::string& path, const std::string& users);
    void check_list(const std::string& list);
    // Whether an Add there can trust the lock file's record, or reads the whole list.
    void check_records(const std::string& directory);
    void check_users(const door_config::Settings& settings, bool owners_too);
    void check_program(const std::string& program, const std::string& conf);
    void check_account(const Runner& runner, const door_config::Settings& settings);
    // False, with the problem said once, when a directory above path may not be searched by runner.
    bool reaches(const Runner& runner, const std::string& path, std::set<std::string>& reported);
    void check_sysop_log();

private:
    // One thing the account may not do: the group that may, and the command.
    void account_may_not(const Runner& runner, const std::string& path, const struct stat& info, int want,
                         const std::string& what, const std::string& fails);

    Output& out_;
    FileSystem& fs_;
    std::uint64_t problems_ = 0;
};

// Sorts the configuration into three cases. One that cannot be read fails in verdict.read, which
// makes doctor() stop. A refused one leaves settings untouched, so no path from it is ever opened.
// One that parses with problems stays trusted but not usable: its paths are still checked, its
// program is not.
Doctor::Verdict Doctor::read_configuration(const std::string& conf, const Runner& runner,
                                           door_config::Settings& settings) {
    Verdict verdict;
    // The file is judged for the runner's uid, which with --account is not the uid doctor runs
    // under.
    door_config::Read read = door_config::read_file(conf, runner.uid);
    if (read.outcome == door_config::Read::missing || read.outcome == door_config::Read::unreadable) {
        verdict.read = with_path(failure(Status::Kind::cannot_open, read.reason), conf);
        return verdict;
    }
    if (read.outcome == door_config::Read::refused) {
        // Whoever may change it chooses what doctor would read with its rights.
        for (const door_config::Refusal& refusal : read.refusals)
            problem(conf, refusal.what,
                    "the door refuses it, and doctor opens nothing it names" +
                        std::string(runner.name.empty() ? "" : " for " + runner.name) + ": " + refusal.fix);
        verdict.trusted = false;
        verdict.usable = false;
        return verdict;
    }
    std::vector<door_config::Problem> problems = door_config::parse(read.bytes, settings);
    for (const door_config::Problem& p : problems) {
        std::string where = p.line ? conf + " line " + std::to_string(p.line) : conf;
        problem(where, p.what, "the door refuses to start: " + p.fix);
    }
    verdict.usable = problems.empty();
    return verdict;
}

// The door's own look-up, quirks and all, with its reports kept from the terminal.
std::string waffle_users_directory(const std::string& static_file) {
    // The value is copied because setenv may make the pointer from getenv invalid. Afterwards the
    // pointer serves only to tell a variable that was unset from one that was empty, so that each
    // is put back as it was.
    const char* before = std::getenv("WAFFLE");
    std::string kept = before ? before : "";
    ::setenv("WAFFLE", static_file.c_str(), 1);
    // The writer, like the environment, belongs to the whole process: both must be put back before
    // returning, and no other thread may use them meanwhile.
    set_waffle_writer([](std::string_view) {});
    std::string users = getwaffle("user");
    set_waffle_writer(nullptr);
    if (before)
        ::setenv("WAFFLE", kept.c_str(), 1);
    else
        ::unsetenv("WAFFLE");
    return users;
}

// Why a look-up found nothing, as near as a plain reading can tell.
std::string why_no_user_line(const std::string& bytes) {
    // Reading ends at the first 0x1a byte, and CRs are dropped so that lines ending in CR LF
    // compare like those ending in LF.
    std::string text;
    for (char c : bytes) {
        if (c == '\x1a') break;
        if (c != '\r') text.push_back(c);
    }
    // Remembered rather than returned at once, because an unterminated last line is the reason
    // given first. With "user:/a", a line end, then "user : /b" and no line end, the answer is the
    // missing line end.
    bool no_blank = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        // Without a further LF this jumps to the end of the text, which ends the loop after the
        // last line.
        at = lf == std::string::npos ? text.size() : lf + 1;
        if (line.compare(0, 5, "user:") == 0) no_blank = true;
        if (lf == std::string::npos && line.compare(0, 4, "user") == 0 && line.find(':') != std::string::npos)
            return "its \"user\" line has no line end, so it is never read";
    }
    return no_blank ? "its \"user:\" line needs a blank before the colon" : "no \"user : DIRECTORY\" line";
}

// Returns the directory even when it differs from users; doctor() takes it over only if no users
// directory was set. An empty result means a problem has been reported.
std::string Doctor::check_static_file(const std::string& path, const std::string& users) {
    std::string bytes;
    struct stat info;
    if (Status read = read_small(path, bytes, info); !read.ok()) {
        problem(path, "the static file cannot be read (" + read.text + ")",
                "Print says \"I don't believe this is a Waffle system!\": give WAFFLE a readable file");
        return "";
    }
    // The directory comes from the library's look-up, not from the bytes read above: those prove
    // the file readable and let why_no_user_line explain an empty answer.
    std::string users_dir = waffle_users_directory(path);
    if (users_dir.empty()) {
        problem(path, why_no_user_line(bytes), "Print fails: end it with a line such as \"user : /bbs/users\"");
        return "";
    }
    struct stat dir;
    if (!exists(users_dir, dir) || !S_ISDIR(dir.st_mode)) {
        problem(users_dir, "the users directory of " + path + " is no directory", "Print fails: mkdir " + users_dir);
        return "";
    }
    // Different spellings are compared after realpath, so a link or a trailing slash makes no
    // mismatch. If either path does not resolve, they count as different.
    if (!users.empty() && users != users_dir) {
        std::string a, b;
        if (fs_.realpath(users, a) != 0 || fs_.realpath(users_dir, b) != 0 || a != b)
            problem(users, "the configuration's users directory is not the static file's " + users_dir,
                    "Print looks in " + users_dir + ": give both the same");
    }
    return users_dir;
}

// One class must hold both write and search permission: a directory of mode 0730 passes for its
// group, one of 0750 does not. Callers pass -1 for the uid or gid to leave that class out, since
// no file is owned by that id.
bool can_create_in(const struct stat& dir, uid_t uid, gid_t gid) {
    mode_t wx_user = S_IWUSR | S_IXUSR, wx_group = S_IWGRP | S_IXGRP, wx_other = S_IWOTH | S_IXOTH;
    return (dir.st_uid == uid && (dir.st_mode & wx_user) == wx_user) ||
           (dir.st_gid == gid && (dir.st_mode & wx_group) == wx_group) || (dir.st_mode & wx_other) == wx_other;
}

// Judges by owner, group and mode bits, with no particular user in mind: is there a class of users
// that can both add to the list and rewrite it? check_account later puts the same question for one
// user. It returns early where the later steps would have nothing to look at.
void Doctor::check_list(const std::string& list) {
    std::string resolved;
    if (!resolve_list_path(fs_, list, resolved).ok()) {
        std::string directory = directory_of(list);
        problem(list, "its directory " + directory + " does not exist", "the first Add fails: mkdir -p " + directory);
        return;
    }
    // From here on the resolved path counts: the directory, the lock file and the unfinished
    // rewrite are all looked for beside it, not beside the path as given.
    std::string directory = directory_of(resolved);
    struct stat dir;
    if (fs_.lstat(directory, dir) != 0 || !S_ISDIR(dir.st_mode)) {
        problem(list, "its directory " + directory + " is no directory", "mkdir -p " + directory);
        return;
    }
    check_records(directory);
    struct stat info;
    if (fs_.lstat(resolved, info) != 0) {
        // Before the first Add: it comes into being with the mode and owner of the door's user.
        if (!(dir.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
            problem(directory, "nobody can create the list here", "the first Add fails: chmod u+w,g+w " + directory);
        // With no list there is no owner or group to hold the lock file against, so the rest is
        // left out.
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        problem(list, "not a regular file", "the door cannot read it: give the path of the list file");
        return;
    }
    // Each class needs reading and writing together; one bit from the owner and the other from the
    // group helps nobody.
    bool owner_can = (info.st_mode & S_IRUSR) && (info.st_mode & S_IWUSR);
    bool group_can = (info.st_mode & S_IRGRP) && (info.st_mode & S_IWGRP);
    bool other_can = (info.st_mode & S_IROTH) && (info.st_mode & S_IWOTH);
    // A rewrite creates a new file beside the list, so a class that can write the list must also
    // be able to create files in the directory. A list of mode 0660 in a 0755 directory owned by
    // someone else fails here: neither its owner nor its group can create there.
    bool rewritable = (owner_can && can_create_in(dir, info.st_uid, static_cast<gid_t>(-1))) ||
                      (group_can && can_create_in(dir, static_cast<uid_t>(-1), info.st_gid)) ||
                      can_create_in(dir, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    if (!owner_can && !group_can && !other_can)
        problem(list, "neither its owner nor its group can read and write it",
                "callers cannot add: chmod ug+rw " + list);
    else if (!rewritable)
        problem(directory, "the list's owner and group cannot create files here, as every Change and Delete does",
                "chmod g+wx " + directory + " (with the list's group) or make the list's owner own it");

    // A lock file that does not exist is no problem; one that does must be open to those who can
    // write the list.
    std::string lock = resolved + ".lock";
    struct stat lock_info;
    if (fs_.lstat(lock, lock_info) == 0) {
        if (!S_ISREG(lock_info.st_mode)) {
            problem(lock, "the lock file is no regular file", "no write can take the lock: remove it");
        } else {
            // The lock is taken on a read-only descriptor where no other can be had.
            bool other_reads = lock_info.st_mode & S_IROTH;
            // The group and owner bits of the lock file count only if it has the same group or
            // owner as the list. A list of mode 0660 with a lock file of 0600 is reported even
            // when both match, because the group can write the one and not open the other.
            bool group_reads = lock_info.st_gid == info.st_gid && (lock_info.st_mode & S_IRGRP);
            bool owner_reads = lock_info.st_uid == info.st_uid && (lock_info.st_mode & S_IRUSR);
            if ((group_can && !group_reads && !other_reads) ||
                (owner_can && !owner_reads && !group_reads && !other_reads))
                problem(lock, "those who may write the list cannot open its lock file",
                        "writes fail: give it the list's owner and group, and chmod " +
                            std::string(group_can ? "ug+rw " : "u+rw ") + lock);
        }
    }
    // Only reported, since a rewrite going on at this moment looks just the same as an abandoned
    // one.
    std::string leftover = new_list_path(resolved);
    struct stat left;
    if (fs_.lstat(leftover, left) == 0)
        problem(leftover, "left from a rewrite that did not finish (or one that runs now)",
                "when no door and no kelvora-admin runs, look at it and remove it");
}

void Doctor::check_records(const std::string& directory) {
    // Any name of the user namespace tells whether the file system keeps them.
    Fd probe(fs_, fs_.open(directory, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
    std::string value;
    // Only an answer that attributes are not supported is reported below. An attribute that is
    // merely absent shows that the file system knows them, and a directory that does not open
    // proves nothing.
    if (!probe.ok() || fs_.fgetxattr(probe.get(), "user.kelvora.list", value) == 0) return;
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
        problem(directory,
                "its file system keeps no user extended attributes, so the lock file keeps no record of the list "
                "and every Add reads the whole list to find where it ends (as long as a View of every entry: "
                "seconds a caller waits on a list of millions)",
                "move the list to a file system that keeps them (ext4, XFS, Btrfs, tmpfs), or keep the list small");
}

// owners_too asks for the slower part, a walk through the list's owners. doctor() sets it when
// make_home is off, as homes must then exist beforehand.
void Doctor::check_users(const door_config::Settings& settings, bool owners_too) {
    if (settings.users.empty()) return;
    struct stat dir;
    if (!exists(settings.users, dir) || !S_ISDIR(dir.st_mode)) {
        problem(settings.users, "the users directory is no directory", "mkdir " + settings.users);
        return;
    }
    if (!owners_too || settings.list.empty()) return;
    // Nobody makes the homes: every caller who owns an entry needs one for Print.
    ListReader fp1;
    // A list that does not open ends the check silently; before the first Add there is none.
    if (!fp1.open(settings.list, fs_).ok()) return;
    std::set<std::string> owners;
    std::string owner;
    std::size_t missing = 0;
    // The bound is on different owners, not entries, so a long list with few owners is read to its
    // end.
    while (owners.size() < owners_checked && fp1.next_field(Field::owner, owner)) {
        // Names that could not be a single directory below users are skipped: empty, ".", ".." or
        // holding a slash. The insert comes last in the test, so skipped names do not use up the
        // limit and a repeated owner is looked at once.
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
    // With 25 homes missing, 20 get a message each and this one tells of 5 more, which makes 21
    // problems in the count.
    if (missing > homes_reported)
        problem(settings.users, std::to_string(missing - homes_reported) + " more homes of owners are missing",
                "make them, or set make_home = yes");
}

void Doctor::check_program(const std::string& program, const std::string& conf) {
    std::vector<std::string> candidates;
    // A program named in the configuration is the sole candidate: if it is no good, PATH is not
    // tried instead.
    if (!program.empty()) {
        candidates.push_back(program);
    } else {
        // As the wrapper looks: the bin directory beside it (this program's), then PATH.
        std::string self;
        if (fs_.readlink("/proc/self/exe", self) == 0) candidates.push_back(directory_of(self) + "/kelvora");
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        // Empty pieces of PATH are passed over: "/usr/bin::/bin" gives two candidates. After a
        // trailing colon, at equals the size, where substr still gives an empty string.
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
        // One match anywhere is enough, and an execute bit of any class counts; whether the runner
        // holds it is not asked.
        if (exists(candidate, info) && S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return;
    }
    if (!program.empty())
        problem(program, "not an executable file", "the door does not start: correct \"program =\" in " + conf);
    else
        problem("kelvora", "not found beside kelvora-admin nor in PATH",
                "the door does not start: name it with \"program =\" in the configuration");
}

// Needs a named runner, as the name goes into every text. For R_OK | W_OK on a file of mode 0660
// the advice is just to join its group; on one of 0640 the group lacks w, so a chmod g+rw comes
// first.
void Doctor::account_may_not(const Runner& runner, const std::string& path, const struct stat& info, int want,
                             const std::string& what, const std::string& fails) {
    if (may(runner, info, want)) return;
    std::string bits = std::string(want & R_OK ? "r" : "") + (want & W_OK ? "w" : "") + (want & X_OK ? "x" : "");
    std::string group = group_name(info.st_gid);
    std::string join = "adduser " + runner.name + " " + group + " (then log in again)";
    problem(path, runner.name + " may not " + what,
            fails + " for " + runner.name + ": " +
                (may_in_group(info, want) ? join : "chmod g+" + bits + " " + path + " and " + join));
}

bool Doctor::reaches(const Runner& runner, const std::string& path, std::set<std::string>& reported) {
    std::string resolved;
    // A path that does not resolve counts as reached: that it is absent is for the other checks to
    // say.
    if (fs_.realpath(path, resolved) != 0) return true;
    // Each directory above it, from the root down: the first it may not search.
    for (std::size_t slash = resolved.find('/', 1); slash != std::string::npos; slash = resolved.find('/', slash + 1)) {
        // The search began after the leading slash, so "/" is not tested, nor is the last part of
        // the path. For /bbs/lists/main these are /bbs and /bbs/lists.
        std::string directory = resolved.substr(0, slash);
        struct stat info;
        if (fs_.lstat(directory, info) != 0 || !S_ISDIR(info.st_mode) || may(runner, info, X_OK)) continue;
        if (reported.insert(directory).second)
            problem(directory, runner.name + " may not search it, and so reaches nothing below it",
                    "the door fails for " + runner.name + ": chmod o+x " + directory +
                        " (or let a group of theirs search it)");
        return false;
    }
    return true;
}

// Tells what one named user would run into, by mode bits, whatever rights doctor itself has.
// Things that do not exist are mostly passed over here, because check_list, check_static_file and
// check_users have run before and report them.
void Doctor::check_account(const Runner& runner, const door_config::Settings& settings) {
    // Shared by the three calls below, so a closed directory above several of the paths is one
    // problem and not three. Their results are not used: the files' own modes are still checked,
    // and one run shows both kinds of obstacle.
    std::set<std::string> unreachable;
    for (const std::string* path : {&settings.list, &settings.waffle, &settings.users})
        if (!path->empty()) reaches(runner, *path, unreachable);
    if (!settings.list.empty()) {
        std::string resolved;
        struct stat dir, info;
        if (resolve_list_path(fs_, settings.list, resolved).ok() && fs_.lstat(directory_of(resolved), dir) == 0 &&
            S_ISDIR(dir.st_mode)) {
            account_may_not(runner, directory_of(resolved), dir, W_OK | X_OK, "create files in the list's directory",
                            "Change, Delete and a first Add fail");
            if (fs_.lstat(resolved, info) == 0 && S_ISREG(info.st_mode))
                account_may_not(runner, resolved, info, R_OK | W_OK, "read and write the list", "Add fails");
            std::string lock = resolved + ".lock";
            // Reading is all that is asked, because the lock can be taken on a read-only
            // descriptor.
            if (fs_.lstat(lock, info) == 0 && S_ISREG(info.st_mode))
                account_may_not(runner, lock, info, R_OK, "open the list's lock file", "every write fails");
        }
    }
    struct stat info;
    if (!settings.waffle.empty() && exists(settings.waffle, info) && S_ISREG(info.st_mode))
        account_may_not(runner, settings.waffle, info, R_OK, "read the static file", "Print fails");
    if (settings.users.empty()) return;
    // An existing home must be writable and searchable. A missing one is a fault in itself when
    // make_home is off; when it is on, the right to create it in the users directory is what
    // counts.
    std::string home = settings.users + "/" + runner.name;
    struct stat users;
    if (exists(home, info) && S_ISDIR(info.st_mode)) {
        if (!may(runner, info, W_OK | X_OK))
            problem(home, runner.name + " may not write their home directory",
                    "Print fails for " + runner.name + ": chown " + runner.name + " " + home);
    } else if (!settings.make_home) {
        problem(home, "the home of " + runner.name + " is missing and make_home = no",
                "Print fails for " + runner.name + ": mkdir " + home + " && chown " + runner.name + " " + home +
                    " (or make_home = yes)");
    } else if (exists(settings.users, users) && S_ISDIR(users.st_mode)) {
        account_may_not(runner, settings.users, users, W_OK | X_OK,
                        "create their home directory in the users directory (make_home = yes)",
                        "the door does not start");
    }
}

// Connecting a datagram socket sends nothing, yet fails when no socket is bound at that path, so
// the logger is probed without leaving a line in its log.
void Doctor::check_sysop_log() {
    // Where the door's syslog(3) sends the reasons it keeps from the caller.
    Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    constexpr char system_log[] = "/dev/log";
    // The size takes in the closing zero: 9 bytes for this path.
    std::memcpy(address.sun_path, system_log, sizeof system_log);
    if (socket.ok() && ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    problem("/dev/log",
            "no system logger listens here, so the sysop's log goes nowhere: the reasons behind a caller's failures "
            "are lost",
            "install one (apt-get install rsyslog, or run systemd-journald), then read it with journalctl -t kelvora "
            "or in /var/log/syslog");
}

// False, with runner untouched, when the user database has no such name.
bool runner_named(const std::string& name, Runner& runner) {
    const passwd* user = ::getpwnam(name.c_str());
    if (!user) return false;
    runner.name = name;
    runner.uid = user->pw_uid;
    runner.gid = user->pw_gid;
    int count = 64;
    runner.groups.resize(static_cast<std::size_t>(count));
    // A negative result means the array was too small, and count then holds the number needed: for
    // a user in 70 groups the first call fails, the array grows to 70 and the second call fills
    // it.
    if (::getgrouplist(name.c_str(), user->pw_gid, runner.groups.data(), &count) < 0) {
        runner.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(name.c_str(), user->pw_gid, runner.groups.data(), &count);
    }
    // Cuts the array to the groups really found, say from 64 to 3. The unused zeros would
    // otherwise make the user a member of group 0 in may().
    runner.groups.resize(static_cast<std::size_t>(count));
    return true;
}

}  // namespace

// Gives exit_error when nothing could be checked; otherwise the status passed through
// finish_output is exit_ok or exit_problems, by the count.
int doctor(const DoctorOptions& options, Output& out, FileSystem& fs) {
    Doctor doctor(out, fs);
    Runner runner;
    runner.uid = ::geteuid();
    runner.gid = ::getegid();
    if (!options.account.empty() && !runner_named(options.account, runner)) {
        say(Message{{}, options.account, "no such user", "nothing checked"});
        return exit_error;
    }
    door_config::Settings settings;
    bool usable = true, trusted = true;
    if (!options.conf.empty()) {
        Doctor::Verdict verdict = doctor.read_configuration(options.conf, runner, settings);
        if (!verdict.read.ok()) {
            out.flush();
            say(status_message(options.conf, verdict.read, "nothing checked"));
            return exit_error;
        }
        trusted = verdict.trusted;
        usable = verdict.usable;
    }
    // Noted before the paths are merged, since afterwards their source can no longer be told.
    // Paths from the command line are checked even when the configuration is refused; settings
    // then holds no path but those.
    bool given = !options.list.empty() || !options.waffle.empty() || !options.users.empty();
    if (!options.list.empty()) settings.list = options.list;
    if (!options.waffle.empty()) settings.waffle = options.waffle;
    if (!options.users.empty()) settings.users = options.users;
    if (trusted || given) {
        if (settings.list.empty() && options.conf.empty())
            doctor.problem("the command line", "no list file", "give --list");
        if (!settings.list.empty()) doctor.check_list(settings.list);
        std::string static_users;
        if (!settings.waffle.empty()) static_users = doctor.check_static_file(settings.waffle, settings.users);
        // Must stand between the two checks: check_users and check_account would otherwise skip
        // the homes when only the static file names their directory.
        if (settings.users.empty()) settings.users = static_users;
        doctor.check_users(settings, !settings.make_home);
        if (!options.conf.empty() && usable) doctor.check_program(settings.program, options.conf);
        if (!options.account.empty()) doctor.check_account(runner, settings);
    }
    // Stands outside the block above because it depends on no path from the configuration, so a
    // refused one does not hold it back.
    if (!options.account.empty()) doctor.check_sysop_log();

    if (doctor.problems() == 0) {
        out.add("All sound.\n");
        return finish_output(out, exit_ok);
    }
    // The listing is finished before the count is said, so the total comes after the problems it
    // sums up.
    int status = finish_output(out, exit_problems);
    std::string counted = std::to_string(doctor.problems()) + (doctor.problems() == 1 ? " problem" : " problems");
    say(Message{{}, "", counted + " in the set-up", ""});
    return status;
}

}  // namespace admin
