// The whole dialogue in this process: any bytes as the caller's keys, against
// a small list of two callers' entries. Afterwards the list must still be
// whole CR LF entries without a control byte in their lines, and the other
// caller's entries must all be there, unchanged and in order. An input that
// starts with byte 0xFF is a UTF-8 caller's, the rest of it the keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "door/commands.h"
#include "door/console.h"
#include "fuzz_support.h"
#include "support/entries.h"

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
    bool utf8 = size > 0 && data[0] == 0xFF;
    if (utf8) ++data, --size;
    setenv("KELVORA_CHARSET", utf8 ? "utf-8" : "cp437", 1);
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
    std::vector<e2e::StoredEntry> entries;
    std::string why;
    FUZZ_CHECK(e2e::split_entries(after, entries, &why), "the list is not whole entries (" + why + "):\n" + after);
    // Whole entries hold CR and LF only as line ends; no key typed puts any
    // other control byte into a line.
    for (unsigned char c : after)
        FUZZ_CHECK(c == '\r' || c == '\n' || (c >= 0x20 && c != 0x7f), "a control byte in the list:\n" + after);
    std::vector<std::string> seen;
    for (const e2e::StoredEntry& e : entries)
        if (e.owner() != account) seen.push_back(e.bytes);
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
