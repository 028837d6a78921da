// The host-support library: static-file lookup, user-file lookup, drive selection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <waffle/waffle.h>

#include "support/host.h"

namespace {

// Filled by capture, which gets the text and no context, hence a variable outside the fixture.
// Text piles up over several calls; a test that checks one call at a time clears it first.
std::string captured;
void capture(std::string_view text) { captured.append(text); }
// Used in the child process of the exit test, whose standard error is what gets matched. Writes by
// length, since a string_view need not end in a zero byte.
void to_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Comes before the not_found text when the static file cannot be used: getwaffle then makes both
// reports, in this order.
const std::string no_static_file = "\n\nkelvora: couldn't find static file in environment\n\n";
std::string not_found(const std::string& key) { return "\n\nkelvora: couldn't find in static file: " + key + "\n\n"; }

// Captures the library's console text and keeps WAFFLE as it was.
class Waffle : public ::testing::Test {
protected:
    void SetUp() override {
        captured.clear();
        set_program_name("kelvora");
        set_waffle_writer(capture);
        const char* old = std::getenv("WAFFLE");
        // Kept apart from the value, so that TearDown can tell a WAFFLE that was unset from one
        // set to nothing.
        had_waffle_ = old != nullptr;
        // Copied, because the pointer from getenv may no longer hold the old value once a test
        // calls setenv.
        if (old) old_waffle_ = old;
    }
    void TearDown() override {
        // The writer belongs to the library, not to the fixture, so it would otherwise go on
        // filling captured in later tests.
        set_waffle_writer(nullptr);
        if (had_waffle_)
            ::setenv("WAFFLE", old_waffle_.c_str(), 1);
        else
            ::unsetenv("WAFFLE");
    }
    // Puts static_bytes in the host's file "static", points WAFFLE at it and looks key up. One
    // test may call it many times with other bytes: getwaffle has to read the file anew on each
    // call.
    std::string lookup(const std::string& static_bytes, const std::string& key) {
        host_.write("static", static_bytes);
        ::setenv("WAFFLE", host_.path("static").c_str(), 1);
        return getwaffle(key);
    }

    e2e::Host host_;

private:
    bool had_waffle_ = false;
    std::string old_waffle_;
};

struct StaticCase {
    const char* what;
    std::string bytes;
    std::string value;  // empty: not found
};

std::vector<StaticCase> static_cases() {
    // Lengths for the rows on long lines. "#" and x126 make 127 characters, just the first read,
    // so "user" starts the next piece and is found. "#" and x127 make 128: the first read stops
    // one short, the next piece is "xuser : /x" and the key does not match. After an empty first
    // line the same 128 characters fill one later read exactly, and "user" is found again.
    std::string x126(126, 'x'), x127(127, 'x');
    return {
        {"key, blank, colon, value", "user : /bbs/users\r\n", "/bbs/users"},
        {"LF line ends", "user : /bbs/users\n", "/bbs/users"},
        {"no blank before the colon", "user: /bbs/users\r\n", ""},
        {"no blank after the colon", "user :/bbs/users\r\n", "/bbs/users"},
        {"blanks of every kind", "user\t\v\f : \t/bbs/users\r\n", "/bbs/users"},
        {"keys keep their case", "User : /x\r\n", ""},
        {"the first match wins", "user : /first\r\nuser : /second\r\n", "/first"},
        {"other keys before it", "mail : /m\r\nusers : /u\r\nuser : /x\r\n", "/x"},
        {"a comment is skipped", "# user : /x\r\n", ""},
        {"a line starting with a space is skipped", " user : /x\r\n", ""},
        {"a tab first is not skipped", "\tuser : /x\r\n", "/x"},
        {"empty lines are skipped", "\r\n\n\r\nuser : /x\r\n", "/x"},
        {"a value ends at its first blank", "user : /bbs/my users\r\n", "/bbs/my"},
        {"a tab ends the value too", "user : /a\tb\r\n", "/a"},
        {"high bytes belong to the value", "user : /b\xe9\xff\r\n", "/b\xe9\xff"},
        {"CR bytes are dropped wherever they stand", "us\rer :\r /x\r\r\n", "/x"},
        {"a zero byte ends the line", std::string("user : /x\0y\r\n", 13), "/x"},
        {"the last line without a line end is never looked at", "a : b\r\nuser : /x", ""},
        {"a file of one line without a line end", "user : /x", ""},
        {"an empty file", "", ""},
        {"Ctrl-Z ends the data", "\x1auser : /x\r\n", ""},
        {"Ctrl-Z on the matching line", "a : b\r\nuser : /x\x1a\r\n", ""},
        {"Ctrl-Z after the matching line", "user : /x\r\n\x1a", "/x"},
        {"a matching key without a colon is passed over", "user /x\r\nuser : /y\r\n", "/y"},
        {"a matching key without a value is passed over", "user :\r\nuser : \r\nuser : /y\r\n", "/y"},
        {"a key alone", "user\r\n", ""},
        // The first read takes 127 characters, later reads 128; the rest of
        // a longer line is read as a line of its own.
        {"rest of a long first line", "#" + x126 + "user : /x\r\n", "/x"},
        {"first read is 127, not 128", "#" + x127 + "user : /x\r\n", ""},
        {"rest of a long later line", "\r\n#" + x127 + "user : /x\r\n", "/x"},
        {"later reads are 128, not 127", "\r\n#" + x126 + " user : /x\r\n", "/x"},
        {"later reads are 128, not 129", "\r\n#" + x127 + "xuser : /x\r\n", ""},
        {"a first line of exactly 127 then its line end", x127 + "\r\nuser : /x\r\n", "/x"},
    };
}

TEST_F(Waffle, StaticFileLinesAreReadAsTheHostWritesThem) {
    for (const StaticCase& test : static_cases()) {
        captured.clear();
        EXPECT_EQ(lookup(test.bytes, "user"), test.value) << test.what;
        // The console text is checked too: a value found prints nothing, a failed lookup prints
        // one report naming the key.
        EXPECT_EQ(captured, test.value.empty() ? not_found("user") : "") << test.what;
    }
}

TEST_F(Waffle, AnyKeyCanBeLookedUp) {
    std::string file = "# host\r\nuser : /u\r\nmail : /m\r\nnode: : 3\r\nUSER : /up\r\n";
    EXPECT_EQ(lookup(file, "mail"), "/m");
    EXPECT_EQ(lookup(file, "USER"), "/up");
    // A key may itself hold a colon: the line is "node: : 3", and the colon that separates key and
    // value is the one after the blank.
    EXPECT_EQ(lookup(file, "node:"), "3");
    // captured has not been cleared since SetUp, so this covers the three lookups above, and the
    // last check sees the report of the empty key alone.
    EXPECT_EQ(captured, "");
    EXPECT_EQ(lookup(file, ""), "");
    EXPECT_EQ(captured, not_found(""));
}

TEST_F(Waffle, NoStaticFileGivesBothReports) {
    host_.mkdir("adir");
    // The empty string stands for WAFFLE unset; WAFFLE set to an empty value is tried after the
    // loop. A directory counts as no static file, like a missing one.
    std::vector<std::string> places = {"", host_.path("missing"), host_.path("adir")};
    for (const std::string& place : places) {
        captured.clear();
        if (place.empty())
            ::unsetenv("WAFFLE");
        else
            ::setenv("WAFFLE", place.c_str(), 1);
        EXPECT_EQ(getwaffle("user"), "") << place;
        EXPECT_EQ(captured, no_static_file + not_found("user")) << place;
    }
    ::setenv("WAFFLE", "", 1);
    captured.clear();
    EXPECT_EQ(getwaffle("user"), "");
    EXPECT_EQ(captured, no_static_file + not_found("user"));
}

TEST_F(Waffle, AReadErrorEndsTheLookup) {
    // Reading this process's memory at offset 0 fails with EIO.
    ::setenv("WAFFLE", "/proc/self/mem", 1);
    EXPECT_EQ(getwaffle("user"), "");
    // One report, not two: this file could be opened, so the text about the missing static file
    // must not appear.
    EXPECT_EQ(captured, not_found("user"));
}

// The second argument is a pointer so that no detail and an empty detail differ: without one the
// message stands alone, while an empty string still adds the colon and blank, as in "message: ".
// The three outputs are compared joined together.
TEST_F(Waffle, DoErrorFormats) {
    std::string misc = "detail", empty;
    do_error("message");
    do_error("message", &misc);
    do_error("message", &empty);
    EXPECT_EQ(captured, "\n\nkelvora: message\n\n\n\nkelvora: message: detail\n\n\n\nkelvora: message: \n\n");
}

TEST_F(Waffle, DoErrorNamesTheProgramThatSetItsName) {
    set_program_name("otherdoor");
    std::string key = "user";
    do_error("couldn't find in static file", &key);
    // The name is kept by the library between calls, so it is set back before the check, whatever
    // the check's outcome.
    set_program_name("kelvora");
    EXPECT_EQ(captured, "\n\notherdoor: couldn't find in static file: user\n\n");
}

// --- getuser

// A user file: each record's text placed at byte 256 * n, the gaps filled
// with spaces.
std::string user_file(const std::vector<std::pair<int, std::string>>& records, std::size_t size = 0) {
    std::string bytes;
    for (const auto& [n, text] : records) {
        std::size_t at = static_cast<std::size_t>(n) * 256;
        // Grows the buffer only as far as this text needs, so records may come in any order and a
        // short one never cuts off what is there. For {1, "sam"} the result is 256 spaces and
        // "sam", 259 bytes.
        if (bytes.size() < at + text.size()) bytes.resize(at + text.size(), ' ');
        bytes.replace(at, text.size(), text);
    }
    // size can only lengthen the file with spaces, which gives the search further slots to look at
    // after the last record.
    if (bytes.size() < size) bytes.resize(size, ' ');
    return bytes;
}

// The login line comes first, then one line per field, each ended by CR LF. Nothing pads the
// record to 256 bytes here; user_file does the placing.
std::string record(const std::string& login, const std::vector<std::string>& lines) {
    std::string text = login + "\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// Twenty-five lines in the order getuser fills the fields after the login; tests change single
// ones by index, such as 2 for account and 23 for terminal. The tag goes into account and name, so
// a value taken from the wrong record shows.
std::vector<std::string> sample_lines(const std::string& tag) {
    return {"1",     "2",  tag + "acct", "secret", "Sam " + tag, "555-0101",  "/bin/sh",   "vi", "res",
            "vt100", "10", "20",         "30",     "Mon Jan 06", "a comment", "40",        "50", "60",
            "70",    "80", "90",         "Spade",  "sysop",      "ansi",      "all groups"};
}

// Owns a temporary file holding the given bytes, which disappears when closed. getuser gets the
// bare stream and must leave it open, as one UserFile serves several lookups and the destructor
// closes it.
struct UserFile {
    std::FILE* fp;
    explicit UserFile(const std::string& bytes) : fp(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        // Needed between writing and reading the same stream; it also sends the buffered bytes to
        // the file.
        std::rewind(fp);
    }
    ~UserFile() { std::fclose(fp); }
};

TEST(GetUser, FindsTheRecordAndFillsEveryField) {
    std::vector<std::string> lines = {
        "70000",                               // kept in 16 bits
        "  -5 groups",                         // blanks, a sign, words after
        "  samacct   other",                   // first word
        "verylongpassword",                    // first word cut to 7
        "Sam Spade, the sysop of this board",  // whole line cut to 24
        " 555-0101 ",                          // whole line, blanks kept
        "/bin/sh -l",
        "vi x",
        "\tres",
        "vt100/colour-wide",
        "+12abc",
        "abc",  // no digits: 0
        "-70000",
        "Mon Jan 06 12:00:00 1992 more",
        "",  // empty whole line
        "32767",
        "32768",
        "65536",
        "-32768",
        "99999999999999999999",
        "7",
        "the alias",
        "sysop",
        "ansi-bbs x",
        "all",
    };
    // The lines of "sam" take more than 256 bytes and run on into slot 4, which is why the next
    // record is number 5. Fields must be read straight across that border.
    UserFile file(user_file({{0, "header\r\n"},
                             {1, record("ann", sample_lines("a"))},
                             {2, record("bob", sample_lines("b"))},
                             {3, record("sam", lines)},
                             {5, record("eve", sample_lines("e"))}}));
    std::optional<user> u = getuser("sam", file.fp);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->login, "sam");
    // Numbers keep their low 16 bits, read as signed: 70000 - 65536 = 4464, and below -70000 +
    // 65536 = -4464, 32768 becomes -32768 and 65536 becomes 0. The twenty nines are one less than
    // a multiple of 65536, so they give 0xFFFF, which is -1.
    EXPECT_EQ(u->protocol, 4464);
    EXPECT_EQ(u->group, -5);
    EXPECT_EQ(u->account, "samacct");
    EXPECT_EQ(u->password, "verylon");
    EXPECT_EQ(u->name, "Sam Spade, the sysop of ");
    EXPECT_EQ(u->phone, " 555-0101 ");
    EXPECT_EQ(u->shell, "/bin/sh -l");
    EXPECT_EQ(u->editor, "vi");
    EXPECT_EQ(u->reserved, "res");
    EXPECT_EQ(u->monitor, "vt100/colour-w");
    EXPECT_EQ(u->priv, 12);
    EXPECT_EQ(u->access, 0);
    EXPECT_EQ(u->calls, -4464);
    EXPECT_EQ(u->last_call, "Mon Jan 06 12:00:00");
    EXPECT_EQ(u->comment, "");
    EXPECT_EQ(u->posts, 32767);
    EXPECT_EQ(u->messages, -32768);
    EXPECT_EQ(u->vote, 0);
    EXPECT_EQ(u->uploaded, -32768);
    // 99999999999999999999 mod 65536
    EXPECT_EQ(u->downloaded, static_cast<std::int16_t>(0xFFFF));
    EXPECT_EQ(u->mail, 7);
    EXPECT_EQ(u->alias, "the alias");
    EXPECT_EQ(u->rank, "sysop");
    EXPECT_EQ(u->terminal, "ansi-bb");
    EXPECT_EQ(u->newscan, "all");

    // This record lies before the one just read, so a lookup must start again from record 1
    // wherever the last one left the stream.
    std::optional<user> a = getuser("ann", file.fp);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->account, "aacct");
    EXPECT_EQ(a->newscan, "all groups");
    // The way to "eve" passes slot 4, which begins inside the text of "sam"; such a slot must not
    // end the search.
    std::optional<user> e = getuser("eve", file.fp);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "Sam e");
}

TEST(GetUser, ABlankLineLeavesAFirstWordFieldEmptyAndTheNextLinesInPlace) {
    std::vector<std::string> lines = sample_lines("s");
    // The first word has to be looked for within its own line. A read that skipped line ends to
    // find a word would take account from a later line and shift the fields after it, which the
    // name and newscan checks would show.
    lines[2] = "";     // account
    lines[3] = "   ";  // password
    lines[23] = "\t";  // terminal
    UserFile file(user_file({{1, record("sam", lines)}}));
    std::optional<user> u = getuser("sam", file.fp);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->account, "");
    EXPECT_EQ(u->password, "");
    EXPECT_EQ(u->name, "Sam s");
    EXPECT_EQ(u->terminal, "");
    EXPECT_EQ(u->newscan, "all groups");
}

TEST(GetUser, WhichLoginLinesMatch) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string uname;
        bool found;
    };
    std::vector<std::string> lines = sample_lines("x");
    // A record counts by the first word of the line at byte 256 * n, for n from 1. That line must
    // be complete: "sam" at the very end of the file is no match. Ctrl-Z matters only in a line
    // the search reads: after ann's text it is jumped over on the way to byte 512, but at byte 256
    // it stops the search. The size of 1024 in the first row leaves blank slots to search after
    // record 0.
    std::vector<Case> cases = {
        {"record 0 is never looked at", user_file({{0, record("sam", lines)}}, 1024), "sam", false},
        {"record 1 is", user_file({{1, record("sam", lines)}}), "sam", true},
        {"a record that does not start at 256*n", user_file({{1, "\r\n" + record("sam", lines)}}), "sam", false},
        {"case counts", user_file({{1, record("Sam", lines)}}), "sam", false},
        {"a longer login", user_file({{1, record("samuel", lines)}}), "sam", false},
        {"a shorter uname does not match", user_file({{1, record("sam", lines)}}), "sa", false},
        {"the first word of the login line", user_file({{1, record("  sam the sysop", lines)}}), "sam", true},
        {"a login of 7", user_file({{1, record("sevench", lines)}}), "sevench", true},
        {"no login has 8 characters", user_file({{1, record("eightchr", lines)}}), "eightchr", false},
        {"an empty uname", user_file({{1, record("", lines)}}), "", false},
        {"a login line at the end of the file", user_file({{1, "sam"}}), "sam", false},
        {"an empty file", "", "sam", false},
        {"a file shorter than one record", record("sam", lines).substr(0, 200), "sam", false},
        {"a Ctrl-Z met ends the search", user_file({{1, "\x1a"}, {2, record("sam", lines)}}), "sam", false},
        {"a Ctrl-Z not met does not", user_file({{1, record("ann", lines) + "\x1a"}, {2, record("sam", lines)}}), "sam",
         true},
        {"Ctrl-Z in a record after it", user_file({{1, record("sam", lines)}, {2, "\x1a"}}), "sam", true},
        {"LF line ends", user_file({{2, "sam\nsomething\n"}}), "sam", true},
    };
    for (const Case& test : cases) {
        UserFile file(test.bytes);
        EXPECT_EQ(getuser(test.uname, file.fp).has_value(), test.found) << test.what;
    }
}

TEST(GetUser, AFileEndingInsideTheRecordGivesTheFieldsRead) {
    std::vector<std::string> lines = sample_lines("s");
    // Keeps the lines up to the name, so the phone text is the last thing in the file.
    lines.resize(5);
    std::string text = record("sam", lines) + "555-0199";  // the phone line has no line end
    UserFile file(user_file({{1, text}}).substr(0, 256 + text.size()));
    std::optional<user> u = getuser("sam", file.fp);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->name, "Sam s");
    // A field's line counts without its line end, unlike the login line. Fields after the end of
    // the file stay empty or 0.
    EXPECT_EQ(u->phone, "555-0199");
    EXPECT_EQ(u->shell, "");
    EXPECT_EQ(u->priv, 0);
    EXPECT_EQ(u->newscan, "");
}

TEST(GetUser, EveryPrefixOfAFileGivesADefinedResult) {
    std::vector<std::string> lines = sample_lines("s");
    std::string bytes = user_file({{0, "header\r\n"}, {1, record("ann", lines)}, {2, record("sam", lines)}});
    // 512 + 5 = 517: with 516 bytes the login line still lacks its LF and nothing is found, from
    // 517 on the record is found whatever is missing after it.
    std::size_t login_end = 512 + std::string("sam\r\n").size();
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        UserFile file(bytes.substr(0, size));
        std::optional<user> u = getuser("sam", file.fp);
        // Stops at the first wrong size; passing it at the full size also guarantees that u holds
        // a value for the check below.
        ASSERT_EQ(u.has_value(), size >= login_end) << size;
        if (size == bytes.size()) {
            EXPECT_EQ(u->newscan, "all groups");
        }
    }
}

TEST(GetUser, AReadErrorOrAnUnseekableFileEndsTheSearch) {
    std::FILE* mem = std::fopen("/proc/self/mem", "rb");
    ASSERT_NE(mem, nullptr);
    EXPECT_FALSE(getuser("sam", mem).has_value());
    std::fclose(mem);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A record that would match lies at byte 256, so an empty result shows that getuser does not
    // simply read on when it cannot seek.
    std::string bytes = user_file({{1, record("sam", sample_lines("s"))}});
    // Written in one go before anyone reads, which works only because these few hundred bytes fit
    // in the pipe's buffer.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // The stream takes over the descriptor, so fclose below closes the reading end as well.
    std::FILE* pipe = ::fdopen(fds[0], "rb");
    EXPECT_FALSE(getuser("sam", pipe).has_value());
    std::fclose(pipe);

    EXPECT_FALSE(getuser("sam", nullptr).has_value());
}

// --- go_disk

class GoDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // go_disk changes the directory of the whole test process. An open descriptor leads back
        // to the old one without needing its path.
        old_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(old_cwd_, 0);
        ASSERT_EQ(::chdir(host_.dir().c_str()), 0);
    }
    void TearDown() override {
        // Runs before host_ is destroyed, so the process no longer stands in the host's directory
        // by then.
        EXPECT_EQ(::fchdir(old_cwd_), 0);
        ::close(old_cwd_);
    }
    // Gives an empty string on failure, which matches no expected path. getcwd reports a path free
    // of symbolic links, so the comparisons need host_.dir() to be one too.
    static std::string cwd() {
        char buffer[4096];
        return ::getcwd(buffer, sizeof buffer) ? buffer : "";
    }
    e2e::Host host_;
    int old_cwd_ = -1;
};

TEST_F(GoDisk, AnUnsupportedDriveEndsTheProcessWith255) {
    const char* message = "^\nonly drives c through f are supported\n\n$";
    // "B:" and "p:" lie just outside the accepted letters. Spaces before the drive are skipped but
    // a tab is not, so "\tc:\\" is refused; text with no character left to check is refused as
    // well.
    for (std::string dir : {"", "   ", "a:\\bbs", "B:\\", "\\bbs", "/tmp", "p:\\", "Z:", "1", ".", "\tc:\\"}) {
        EXPECT_EXIT(
            {
                set_waffle_writer(to_stderr);
                go_disk(dir);
            },
            ::testing::ExitedWithCode(255), message)
            << "[" << dir << "]";
    }
}

TEST_F(GoDisk, DrivesCToOInEitherCaseAreAccepted) {
    for (char letter = 'c'; letter <= 'o'; ++letter) {
        for (char drive : {letter, static_cast<char>(letter - 'a' + 'A')}) {
            std::string dir = std::string(1, drive) + ":\\nowhere";
            // -1 means the letter was accepted and only the change to the missing directory
            // failed; a refused letter would have ended the process.
            EXPECT_EQ(go_disk(dir), -1) << dir;
            EXPECT_EQ(go_disk("  " + dir), -1) << dir;
        }
    }
    EXPECT_EQ(cwd(), host_.dir());
}

TEST_F(GoDisk, TheDirectoryChangeIsToTheWholeText) {
    // The two spaces are skipped when the drive is checked but stay part of the directory's name.
    // Backslash and colon are ordinary characters in a name here, so the whole text names one
    // directory, which does not exist until the mkdir below.
    EXPECT_EQ(go_disk("  d:\\bbs"), -1);
    EXPECT_EQ(cwd(), host_.dir());
    host_.mkdir("  d:\\bbs");
    EXPECT_EQ(go_disk("  d:\\bbs"), 0);
    EXPECT_EQ(cwd(), host_.dir() + "/  d:\\bbs");

    // Only the first character is a drive: a relative path on "d".
    ASSERT_EQ(::mkdir("data", 0755), 0);
    // Taken from the current directory, which is now the one entered above, so the two names add
    // up in the next check.
    EXPECT_EQ(go_disk("data"), 0);
    EXPECT_EQ(cwd(), host_.dir() + "/  d:\\bbs/data");
    // Fails because this is one name containing a backslash, not "x" inside "data".
    EXPECT_EQ(go_disk("data\\x"), -1);
}

}  // namespace
