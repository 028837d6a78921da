// The whole dialogue in this process: any bytes as the caller's keys, against
// a small list of two callers' entries. Afterwards the list must still be
// whole CR LF entries without a control byte in their lines, and the other
// caller's entries must all be there, unchanged and in order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "fuzz_support.h"

namespace {

struct Ended {
    int status;
};

void on_end(int status) { throw Ended{status}; }

const char* const account = "sam";
const char* const other = "ann";

std::string entry(const std::string& name, const std::string& owner) {
    const std::string lines[11] = {name, "555-0101",      "2400", "24 hours", "Unix", "Waffle", "Files and messages",
                                   "",   "Sysop " + name, owner,  "555-0202"};
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

// Entries of eleven CR LF lines, or an empty list when the bytes are not that.
std::vector<std::string> entries_of(const std::string& bytes, bool& whole) {
    std::vector<std::string> entries;
    whole = true;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = at;
        for (int line = 0; line < 11; ++line) {
            std::size_t lf = bytes.find('\n', end);
            if (lf == std::string::npos || lf == end || bytes[lf - 1] != '\r' || bytes.find('\r', end) != lf - 1) {
                whole = false;
                return entries;
            }
            end = lf + 1;
        }
        entries.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return entries;
}

std::string owner_line(const std::string& entry) {
    std::size_t at = 0;
    for (int line = 0; line < 9; ++line) at = entry.find('\n', at) + 1;
    return entry.substr(at, entry.find('\r', at) - at);
}

struct Setup {
    std::string lists, list, home, keys, pristine;
    std::vector<std::string> others;
    Setup() {
        const std::string& dir = fuzz::scratch_dir();
        lists = dir + "/lists";
        list = lists + "/bbs.lst";
        home = dir + "/users/" + account;
        keys = dir + "/keys";
        ::mkdir(lists.c_str(), 0755);
        ::mkdir((dir + "/users").c_str(), 0755);
        ::mkdir(home.c_str(), 0755);
        fuzz::write_file(dir + "/static", "# host\r\nuser : " + dir + "/users\r\n");
        setenv("WAFFLE", (dir + "/static").c_str(), 1);
        others = {entry("Night Owl", other), entry("Data Barn", other)};
        pristine = entry("Rusty Anchor", account) + others[0] + entry("The Keep", account) + others[1];
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fuzz::fail("/dev/null on fd 1");
        ::close(null);
        console::set_end_handler(on_end);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    fuzz::empty_dir(setup.lists);
    fuzz::empty_dir(setup.home);
    fuzz::write_file(setup.list, setup.pristine);
    fuzz::write_file(setup.keys, std::string(reinterpret_cast<const char*>(data), size));
    int in = ::open(setup.keys.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) fuzz::fail("keys on fd 0");
    ::close(in);

    console::reset();
    std::string list = setup.list;
    std::string name = account;
    char program[] = "kelvora";
    char* argv[] = {program, list.data(), name.data(), nullptr};
    try {
        kelvora_main(3, argv);
    } catch (const Ended&) {
    }

    std::string after = fuzz::read_file(setup.list);
    bool whole = false;
    std::vector<std::string> entries = entries_of(after, whole);
    FUZZ_CHECK(whole, "the list is not whole entries:\n" + after);
    // Whole entries hold CR and LF only as line ends; no key typed puts any
    // other control byte into a line.
    for (unsigned char c : after)
        FUZZ_CHECK(c == '\r' || c == '\n' || (c >= 0x20 && c != 0x7f), "a control byte in the list:\n" + after);
    std::vector<std::string> seen;
    for (const std::string& e : entries)
        if (owner_line(e) != account) seen.push_back(e);
    FUZZ_CHECK(seen == setup.others, "another caller's entry was changed:\n" + after);
    // A rewrite leaves nothing of its own beside the list.
    if (DIR* dir = ::opendir(setup.lists.c_str())) {
        while (const dirent* found = ::readdir(dir)) {
            std::string name = found->d_name;
            FUZZ_CHECK(name == "." || name == ".." || name == "bbs.lst" || name == "bbs.lst.lock", name);
        }
        ::closedir(dir);
    }
    return 0;
}
