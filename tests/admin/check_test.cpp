// kelvora-admin check, end to end: each fault of a list file, as text and
// as JSON, and lists that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::list_bytes;
using e2e::sample_entry;
using namespace std::string_literals;

// The entry is taken by value, so the caller's sample stays as it was, and the pointer to member
// picks which of its fields is replaced. The value goes in raw: stray CRs, NULs and escape
// sequences reach the list as they are, which is how the cases below plant their damage in a
// single line.
std::string entry_with(e2e::Entry e, std::string e2e::Entry::*field, const std::string& value) {
    e.*field = value;
    return list_bytes({e});
}

// Meant to stand after entries 1 and 2. With case and blanks ignored its name equals that of entry
// 2, and the digits of its phone, 5550112, equal those of entry 2 as well, so it is reported on
// two lines but counted as one look-alike.
std::string look_alike() {
    e2e::Entry e = sample_entry(3);
    e.name = "NIGHT OWL2";
    e.phone = "555 01 12";
    return list_bytes({e});
}

// The same address in a comment line and in the phone field of another
// entry, and an entry whose only address is malformed.
std::string addresses() {
    e2e::Entry a = sample_entry(1), b = sample_entry(2), c = sample_entry(4);
    a.features1 = "telnet://bbs.ex.com:23";
    b.phone = "BBS.ex.com";
    c.features2 = "Call telnet://:99 now";
    return list_bytes({a, b, c});
}

// Findings go to standard output and the summary to standard error, where it appears only if there
// is damage. In the case of bytes in a value, the value has 40 bytes. The door drops the CR, which
// leaves 39, and these are 10 over the field's 29. Columns count the bytes as stored, the CR
// included, so the NUL is at 24. That value needs the s suffix, or the string would end at its
// NUL.
TEST(AdminCheck, EachFault) {
    const std::string one = list_bytes({sample_entry(1)});
    const std::string two = list_bytes({sample_entry(1), sample_entry(2)});
    struct Case {
        const char* what;
        std::string list;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        // Findings that are no damage, such as an empty owner, a UTF-8 value or look-alikes, set 0
        // here, because they print a line and still let the check succeed.
        int status = -1;  ///< -1: 1 when out is not empty
    } cases[] = {
        {"a whole list", two, {}, "", ""},
        {"an empty list", "", {}, "", ""},
        // Lines that came into the entry before it would read the same.
        {"a partial entry",
         one + "Partial\r\n555\r\n",
         {},
         "list:1: entry 1: the entry in lines 1 to 11 stands before the partial entry at the end, where lines that "
         "came in would read the same: repair gives it up whole\n"
         "list:12: entry 2: a partial entry at the end, 2 of 11 lines: the door does not show it\n",
         "list: 2 problems; repair keeps 0 entries"},
        {"bytes in a value",
         entry_with(sample_entry(1), &e2e::Entry::sysop, "\x1b[5mSue\x07 Lund, a sysop\r\0with a long name"s),
         {},
         // Kept altered, the entry would be none the list held: repair gives it up, and no entry stands.
         "list:9: entry 1, sysop: the line holds 39 bytes, more than the field's 29: the door keeps the first 29 "
         "and drops 10; repair gives the entry up whole\n"
         "list:9: entry 1, sysop: a stray CR inside the line (the door drops them); repair gives the entry up "
         "whole\n"
         "list:9: entry 1, sysop: a NUL byte at column 24: the door cuts the value there; repair gives the entry up "
         "whole\n"
         "list:9: entry 1, sysop: a control byte 0x07 at column 8; repair gives the entry up whole\n"
         "list:9: entry 1, sysop: an escape sequence ESC[5m at column 1; repair gives the entry up whole\n",
         "list: 5 problems; repair keeps 0 entries"},
        {"a line without CR",
         [&] {
             std::string list = two;
             list.erase(list.find("\r\n", list.find("2400")), 1);
             return list;
         }(),
         {},
         "list:3: entry 1, baud: the line ends without CR\n",
         "list: one problem; repair keeps 2 entries"},
        {"data after a Ctrl-Z",
         one + "\x1a" + "junk\r\n",
         {},
         "list:12: entry 2: 6 bytes after the Ctrl-Z at offset " + std::to_string(one.size()) +
             ": no reader sees them\n",
         "list: one problem; repair keeps one entry"},
        {"an empty owner: said, but as the door stores it, no damage",
         entry_with(sample_entry(1), &e2e::Entry::owner, ""),
         {},
         "list:10: entry 1, owner: the owner is empty: no caller owns the entry\n",
         "",
         0},
        {"a value stored as UTF-8, and one as CP437",
         entry_with(sample_entry(1), &e2e::Entry::name, "Caf\xc3\xa9 \xc3\x9cnter") +
             entry_with(sample_entry(2), &e2e::Entry::sysop, "Ren\x82 \xc9\xcd\xbb"),
         {},
         "list:1: entry 1, name: the value reads as UTF-8, not CP437 (an older door or a hand edit stored it so): "
         "repair --utf-8-to-cp437 converts it\n",
         "",
         0},
        {"lines out of step, as JSON",
         [&] {
             std::string list = two;
             // The new line goes in before the baud line of the first entry, which makes 22 + 1 =
             // 23 lines. That is one more than two whole entries, so every line after it belongs
             // to the wrong field.
             return list.insert(list.find("2400"),
                                "a line typed by hand into the list, too long for any field but one\r\n");
         }(),
         {"--json"},
         // The entry beside it goes whole with the one it is in.
         R"({"kind":"out-of-step","entry":1,"line":1,"last_line":23,"added":1,"lost":0,"broken_entries":2,)"
         R"("message":"from line 1 the entries are one line out of step: a line was added near line 1 (lines 1 to )"
         R"x(23 do not form whole entries)"})x"
         "\n",
         "list: one problem; repair keeps 0 entries"},
        {"look-alikes, counted",
         two + look_alike(),
         {},
         "list: one entry looks like an earlier one (the same name, data phone digits or address); --look-alikes "
         "lists it\n",
         "",
         0},
        {"look-alikes, listed",
         two + look_alike(),
         {"--look-alikes"},
         "list:23: entry 3, name: looks like a duplicate of entry 2: the same name, case and blanks ignored\n"
         "list:24: entry 3, phone: looks like a duplicate of entry 2: the same data phone digits 5550112\n",
         "",
         0},
        {"look-alikes beside damage, as JSON",
         two + look_alike() + list_bytes({sample_entry(3)}) + "Partial\r\n",
         {"--json"},
         R"({"kind":"unsettled","entry":4,"line":34,"last_line":44,"entries":1,"message":"the entry in lines 34 )"
         R"(to 44 stands before the partial entry at the end, where lines that came in would read the same: )"
         R"(repair gives it up whole"})"
         "\n"
         R"({"kind":"partial-entry","entry":5,"line":45,"lines":1,"last_line_ended":true,)"
         R"("message":"a partial entry at the end, 1 of 11 lines: the door does not show it"})"
         "\n"
         R"({"kind":"look-alikes","count":1,"message":"one entry looks like an earlier one (the same name, data )"
         R"(phone digits or address); --look-alikes lists it"})"
         "\n",
         "list: 2 problems; repair keeps 3 entries"},
        {"addresses: a look-alike and a malformed one, listed",
         addresses(),
         {"--look-alikes"},
         "list:13: entry 2, phone: looks like a duplicate of entry 1: the same address telnet://bbs.ex.com:23\n"
         "list:30: entry 3, features2: the address telnet://:99 is malformed (no host name): it counts as none\n",
         "",
         0},
        {"addresses, as JSON",
         addresses(),
         {"--json"},
         R"({"kind":"malformed-address","entry":3,"line":30,"field":"features2","address":"telnet://:99",)"
         R"("problem":"no host name","message":"the address telnet://:99 is malformed (no host name): it counts )"
         R"(as none"})"
         "\n"
         R"({"kind":"look-alikes","count":1,"message":"one entry looks like an earlier one (the same name, data )"
         R"(phone digits or address); --look-alikes lists it"})"
         "\n",
         "",
         0},
        {"as JSON",
         one + "Partial\r\n",
         {"--json"},
         R"({"kind":"unsettled","entry":1,"line":1,"last_line":11,"entries":1,"message":"the entry in lines 1 to )"
         R"(11 stands before the partial entry at the end, where lines that came in would read the same: repair )"
         R"(gives it up whole"})"
         "\n"
         R"({"kind":"partial-entry","entry":2,"line":12,"lines":1,"last_line_ended":true,)"
         R"("message":"a partial entry at the end, 1 of 11 lines: the door does not show it"})"
         "\n",
         "list: 2 problems; repair keeps 0 entries"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", c.list);
        // The list comes before the options here, so the cases also show that options may follow
        // it.
        std::vector<std::string> args{"check", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.err, c.err.empty() ? "" : "kelvora-admin: " + c.err + "\n") << c.what;
        // An explicit status wins. Otherwise no output means 0 and any finding means 1: a whole
        // list gives 0, a partial entry gives 1.
        EXPECT_EQ(run.status, c.status >= 0 ? c.status : c.out.empty() ? 0 : 1) << c.what;
        // check only reads: no lock file, nothing changed.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", c.list}})) << c.what;
    }
}

// The list itself is whole, so the one problem counted is the file beside it. The text in that
// file plays no part in what is expected.
TEST(AdminCheck, ANewListLeftBesideIt) {
    e2e::Host host;
    host.mkdir("bbs");
    host.write("bbs/list", list_bytes({sample_entry(1)}));
    host.write("bbs/.list.kelvora-new", "half a rewrite");
    ::symlink("bbs/list", host.path("link").c_str());
    // The link lies one directory above the list. The unfinished file must be found beside the
    // list that the link leads to, not beside the link.
    for (const char* path : {"bbs/list", "link"}) {
        admin_e2e::Run run = admin(host, {"check", path, "--json"});
        std::string new_list = host.path("bbs/.list.kelvora-new");
        // The host directory may itself lie behind a link (/tmp): the path is the resolved one.
        char* resolved = ::realpath(new_list.c_str(), nullptr);
        // realpath allocates its result, which is copied into shown before it is freed. If it
        // fails it gives null, and the unresolved path is used instead; free accepts the null.
        std::string shown = resolved ? resolved : new_list;
        std::free(resolved);
        // Entry and line are null because the finding concerns a file and no place in the list.
        // The path is put between the quotes as it is, so it must hold nothing that JSON would
        // escape.
        EXPECT_EQ(run.out, R"({"kind":"leftover-new-file","entry":null,"line":null,"path":")" + shown +
                               R"(","message":")" + shown +
                               R"x( is left from a rewrite that did not finish (or one that runs now)"})x"
                               "\n")
            << path;
        // The summary names the list as it was given on the command line, here the link, while the
        // finding above names the resolved path.
        EXPECT_EQ(run.err, "kelvora-admin: " + std::string(path) + ": one problem; repair keeps one entry\n");
        EXPECT_EQ(run.status, 1);
    }
}

// The fifo has no writer, and a plain blocking open of it for reading would wait for one. A
// command that opened it that way would hang here and never reach its message.
TEST(AdminCheck, AListThatCannotBeRead) {
    e2e::Host host;
    host.mkdir("dir");
    ::mkfifo(host.path("fifo").c_str(), 0600);
    struct Case {
        const char* path;
        std::string err;
    } cases[] = {
        {"missing", "missing: No such file or directory"},
        {"dir", "dir: not a regular file"},
        {"fifo", "fifo: not a regular file"},
    };
    for (const Case& c : cases) {
        // Import is left out, because it creates a list that is missing and does not fail on it.
        for (const char* command : {"check", "export", "remove", "repair"}) {
            std::vector<std::string> args{command, c.path};
            // Without a choice of entries remove would stop with a usage error, and the list would
            // never be tried.
            if (std::string(command) == "remove") args.insert(args.end(), {"--entry", "1", "--yes"});
            admin_e2e::Run run = admin(host, args);
            EXPECT_EQ(run.out, "") << command << " " << c.path;
            EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n") << command << " " << c.path;
            // Status 2 means that the command could not do its work, as distinct from the 1 that
            // check gives for a list with problems.
            EXPECT_EQ(run.status, 2) << command << " " << c.path;
        }
    }
    // The directory and the fifo are still there but do not count as files, so the expected map is
    // empty.
    EXPECT_EQ(host.files(), (std::map<std::string, std::string>{}));  // no lock file
}

// A read that fails part way (here at once: /proc/self/mem is a regular file
// whose first page is never mapped) is an error, never a short list.
TEST(AdminCheck, AReadErrorIsReportedNotTakenForTheEnd) {
    struct stat info;
    // Where /proc is not mounted or the file is of another type, the read error cannot be provoked
    // this way.
    if (::stat("/proc/self/mem", &info) != 0 || !S_ISREG(info.st_mode)) GTEST_SKIP() << "no /proc/self/mem";
    e2e::Host host;
    struct Case {
        std::vector<std::string> args;
        // The JSON export has already written its opening bracket when the first read fails. The
        // bracket is never closed, so the output does not parse as an empty list, and the message
        // says that it was cut short.
        std::string out, err;
    } cases[] = {
        {{"check", "/proc/self/mem"}, "", "/proc/self/mem: Input/output error"},
        {{"export", "/proc/self/mem", "--format", "json"},
         "[",
         "/proc/self/mem: Input/output error; the export is cut short"},
        {{"remove", "/proc/self/mem", "--entry", "1", "--yes"},
         "",
         "/proc/self/mem: Input/output error; nothing removed"},
        {{"repair", "/proc/self/mem", "--dry-run"}, "", "/proc/self/mem: Input/output error"},
    };
    for (const Case& c : cases) {
        admin_e2e::Run run = admin(host, c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n") << c.args[0];
        EXPECT_EQ(run.status, 2) << c.args[0];
    }
}

}  // namespace

namespace {

// check and repair on a sysop's terminal: the progress line shows (at once
// here) and is erased before anything else is said; the output holds none
// of it.
TEST(AdminCheck, ProgressOnATerminal) {
    e2e::Host host;
    // The partial entry gives both commands something to report, so there is a finding to look for
    // on standard output.
    std::string list = list_bytes({sample_entry(1), sample_entry(2)}) + "Partial\r\n";
    host.write("list", list);
    for (const char* command : {"check", "repair"}) {
        e2e::Options options;
        options.program = KELVORA_ADMIN_BIN;
        options.args = {command, "list", "--dry-run"};
        // Only repair takes --dry-run. It is the last argument, so taking one off leaves a valid
        // command line for check.
        if (std::string(command) == "check") options.args.pop_back();
        options.stderr_on_terminal = true;
        // A delay of 0 ms makes the progress line appear however fast the run is; two entries
        // would otherwise be done before any delay had passed.
        options.env["KELVORA_ADMIN_PROGRESS_AFTER_MS"] = "0";
        e2e::Result run = e2e::run(host, "", options);
        // CR returns to the start of the line and ESC[K erases to its end, so each progress line
        // overwrites whatever stood there.
        std::string line = "\r\x1b[K" + std::string(command) + ": ";
        EXPECT_EQ(run.err.compare(0, line.size(), line), 0) << command << ": " << run.err;
        // The report must hold no escape byte, or a redirected output would carry traces of the
        // terminal line.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << command;
        EXPECT_NE(run.out.find("a partial entry at the end"), std::string::npos) << command;
    }
    // Repair ran with --dry-run, so the damaged list must still be there byte for byte.
    EXPECT_EQ(host.read("list"), list);
}

}  // namespace
