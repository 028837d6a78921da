// Print, and the static file and home directory as Print meets them, through
// the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;

namespace {

// Runs the Print command against a host with a static file and a home directory, then checks both
// the dialogue on the screen and the file it wrote. The program finds its way from the WAFFLE
// variable to the static file, from the "user" line there to the users directory, and from the
// account to the home directory that takes the output; the tests break that chain at one link
// after another. PrintHost sets up a working chain, screen and asked build the expected dialogue,
// and copy_of the expected file, whose dates with_dates_checked has replaced first.
const std::string refused = "I don't believe this is a Waffle system!\n";
const std::string no_home = "Couldn't access your directory\n";
const std::string illegal = "\n\nIllegal character in filename!\n\n";
const std::string no_static_file = "\n\nkelvora: couldn't find static file in environment\n\n";
const std::string user_not_found = "\n\nkelvora: couldn't find in static file: user\n\n";

// The dialogue up to the end of the name, for a name typed as echoed.
std::string asked(const std::string& echo) { return "p\n" + e2e::print_question + echo + "\n"; }

// Fits a single visit to Print: the menu, the dialogue, the menu again, and the q that ends the
// run.
std::string screen(const std::string& dialogue) { return crlf(menu + dialogue + menu + "q\n"); }

// A host with a static file naming users/, and sam's home directory.
struct PrintHost {
    e2e::Host host;
    PrintHost() {
        host.mkdir("users");
        host.mkdir("users/sam");
        // The line end matters: a last line without one is not taken as a setting, and Print would
        // refuse.
        host.write("static", "# test host\r\nuser : " + users() + "\r\n");
    }
    std::string users() const { return host.path("users"); }
    // Always inside sam's directory, whatever account the run is given.
    std::string home(const std::string& name) const { return users() + "/sam/" + name; }
    e2e::Options options(const std::string& account = "sam", const std::string& list = "list") const {
        e2e::Options o;
        o.args = {list, account};
        // A test may overwrite this afterwards to point the program at another static file or at
        // none.
        o.env["WAFFLE"] = host.path("static");
        return o;
    }
    e2e::Result run(const std::string& keys, const e2e::Options& o) const { return e2e::run(host, keys, o); }
    e2e::Result run(const std::string& keys) const { return run(keys, options()); }
};

// The date lines of a printed file must each name a second between from and
// to; they are replaced by "<date>" so that the rest compares exactly.
std::string with_dates_checked(std::string printed, std::time_t from, std::time_t to) {
    std::set<std::string> allowed;
    // A run from 10:00:59 to 10:01:01 allows three dates. Comparing with one clock reading would
    // fail whenever the second turned during the run.
    for (std::time_t t = from; t <= to; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[64];
        std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
        allowed.insert(text);
    }
    // Beginning with the line end, the mark matches only at the start of a line and not inside an
    // entry's text.
    const std::string mark = "\r\nPrinted ";
    for (std::size_t at = 0; (at = printed.find(mark, at)) != std::string::npos;) {
        at += mark.size();
        // The format always gives 24 characters: three letters, three letters, two digits, eight
        // for the time, four for the year, and four blanks.
        std::string date = printed.substr(at, 24);
        EXPECT_TRUE(allowed.count(date)) << "date line: " << date;
        // Replaced even when the date is wrong, so a bad date is reported once and does not spoil
        // the comparison of the rest.
        printed.replace(at, 24, "<date>");
    }
    return printed;
}

std::string heading() {
    return "                   Ostrevane\n"
           "                         A shared list of bulletin boards\n"
           "                         printed for the caller\n"
           "\n"
           "Printed <date>\n\n\n";
}

// Line ends are converted once, over heading and entries together. No entries give the heading
// alone, which is what an empty list prints.
std::string copy_of(const std::vector<Entry>& entries) {
    std::string text = heading();
    for (const Entry& e : entries) text += e2e::layout(e);
    return crlf(text);
}

TEST(Print, WritesTheHeadingAndEveryWholeEntryThenAppendsAWholeCopy) {
    PrintHost h;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2, "ann"), e2e::sample_entry(3)};
    // Long values in three fields, to see them printed whole.
    Entry longest = e2e::sample_entry(4);
    longest.name = std::string(19, 'N');
    longest.sysop = std::string(29, 'S');
    longest.features1 = std::string(63, 'f');
    entries.push_back(longest);
    // A trailing partial entry is not whole and is not printed.
    h.host.write("list", e2e::list_bytes(entries) + "Half\r\n555\r\n");
    // The clock is read just before and just after the run, so the printed dates must lie between
    // the two.
    std::time_t from = std::time(nullptr);
    auto result = h.run("plist.txt\rplist.txt\rq");
    std::time_t to = std::time(nullptr);
    EXPECT_EQ(result.status, 0);
    // The two messages differ in more than the verb: a new file is named as typed, an existing one
    // by its full path.
    EXPECT_EQ(result.out, crlf(menu + asked("list.txt") + "Writing to file list.txt\n" + menu + asked("list.txt") +
                               "Appending to file " + h.home("list.txt") + "\n" + menu + "q\n"));
    // The second Print must add a complete copy with its own heading behind the first, leaving the
    // first untouched.
    EXPECT_EQ(with_dates_checked(h.host.read("users/sam/list.txt"), from, to), copy_of(entries) + copy_of(entries));
}

TEST(Print, AnEmptyListGivesTheHeadingAlone) {
    PrintHost h;
    // The list exists but holds nothing, so the heading is still written; a list that is missing
    // gives no heading at all.
    h.host.write("list", "");
    h.host.write("users/sam/old.txt", "kept\r\n");
    std::time_t from = std::time(nullptr);
    auto result = h.run("pold.txt\rq");
    std::time_t to = std::time(nullptr);
    EXPECT_EQ(result.out, screen(asked("old.txt") + "Appending to file " + h.home("old.txt") + "\n"));
    EXPECT_EQ(with_dates_checked(h.host.read("users/sam/old.txt"), from, to), "kept\r\n" + copy_of({}));
}

// The file is written in the caller's character set, its name too; the list
// stays CP437 and the name's twelve characters are characters.
TEST(Print, WritesInTheCallersCharacterSet) {
    Entry cafe = e2e::sample_entry(1);
    // In CP437 the byte 82 is é and the other three draw the top of a box, one byte to a
    // character.
    cafe.name = "Caf\x82 \xc9\xcd\xbb";
    cafe.features1 = "\x1b[1mBold\x1b[0m \xdb\xb0";
    const std::string list = e2e::list_bytes({cafe, e2e::sample_entry(2)});
    Entry cafe_utf8 = cafe;
    cafe_utf8.name = "Café ╔═╗";
    cafe_utf8.features1 = "\x1b[1mBold\x1b[0m █░";
    // As the program pads by characters, the UTF-8 copy pads as the CP437 one.
    std::string utf8_copy = copy_of({cafe, e2e::sample_entry(2)});
    // The text is swapped after the layout, so the blanks stay those of the CP437 name. That name
    // has 8 bytes and its UTF-8 form 15, so padding by bytes would come out 7 blanks short.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"Caf\x82 \xc9\xcd\xbb", "Café ╔═╗"}, {"\xdb\xb0", "█░"}})
        utf8_copy.replace(utf8_copy.find(from), from.size(), to);
    std::string twelve;
    // Twelve characters but 24 bytes: a limit that counted bytes would end the name after six.
    for (int i = 0; i < 12; ++i) twelve += "é";
    // Under cp437 the two bytes of a UTF-8 é are just two characters and pass through unchanged.
    // Under utf-8 a character that CP437 lacks disappears from the echo and from the file's name
    // alike.
    struct Case {
        const char* what;
        std::string charset, keys, echo, file, copy;
    } cases[] = {
        {"cp437: the bytes as they are", "", "caf\x82.txt\r", "caf\x82.txt", "caf\x82.txt",
         copy_of({cafe, e2e::sample_entry(2)})},
        {"cp437 named", "cp437", "caf\xc3\xa9.txt\r", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt",
         copy_of({cafe, e2e::sample_entry(2)})},
        {"utf-8", "utf-8", "café.txt\r", "café.txt", "café.txt", utf8_copy},
        {"utf-8: twelve characters end the name", "utf-8", twelve + "q", twelve, twelve, utf8_copy},
        {"utf-8: a character CP437 lacks is dropped", "utf-8", "€uro.txt\r", "uro.txt", "uro.txt", utf8_copy},
    };
    for (const Case& c : cases) {
        PrintHost h;
        h.host.write("list", list);
        e2e::Options options = h.options();
        // An empty value stands for the default, cp437.
        options.env["KELVORA_CHARSET"] = c.charset;
        std::time_t from = std::time(nullptr);
        // A name of twelve characters ends by itself, so its keys already carry the q for the
        // menu; the others end with Enter and get the q here.
        std::string keys = c.keys.back() == 'q' ? "p" + c.keys : "p" + c.keys + "q";
        auto result = h.run(keys, options);
        std::time_t to = std::time(nullptr);
        EXPECT_EQ(result.out, screen(asked(c.echo) + "Writing to file " + c.file + "\n")) << c.what;
        EXPECT_EQ(with_dates_checked(h.host.read("users/sam/" + c.file), from, to), c.copy) << c.what;
        // Converting the copy must not touch the list, whichever character set the caller has.
        EXPECT_EQ(h.host.read("list"), list) << c.what;
    }
}

TEST(Print, ATwelveCharacterNameEndsWithoutEnter) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    // Eight characters, a dot and three more make twelve, so the q right behind them already goes
    // to the menu.
    auto result = h.run("pabcdefgh.txtq");
    EXPECT_EQ(result.out, screen(asked("abcdefgh.txt") + "Writing to file abcdefgh.txt\n"));
    EXPECT_TRUE(h.host.exists("users/sam/abcdefgh.txt"));
}

TEST(Print, IllegalCharactersInTheNameWriteNothing) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    auto before = h.host.files();
    // Covers the colon, both slashes and the two wildcards; a name with a path in it could
    // otherwise lead out of the home directory.
    for (std::string name : {"A:X", "*.TXT", "..\\X", "../X", "/etc/x", "what?", "a:"}) {
        auto result = h.run("p" + name + "\rq");
        EXPECT_EQ(result.out, screen(asked(name) + illegal)) << name;
        EXPECT_EQ(result.status, 0);
    }
    // One comparison after the loop is enough, since a file written for any of the names would
    // still be there.
    EXPECT_EQ(h.host.files(), before);
}

TEST(Print, WithoutAStaticFileOrItsUserKeyPrintRefuses) {
    PrintHost h;
    h.host.mkdir("adir");
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    // "users" only begins like the key that is wanted; the whole word must match.
    h.host.write("nokey", "# no user line\r\nusers : " + h.users() + "\r\n");
    h.host.write("empty", "");
    struct Case {
        std::string waffle;  // empty: unset
        std::string reports;
    };
    // A static file that cannot be read gives two reports, the file and then the key; one that can
    // be read but lacks the key gives only the second.
    std::vector<Case> cases = {
        {"", no_static_file + user_not_found},
        {h.host.path("missing"), no_static_file + user_not_found},
        {h.host.path("adir"), no_static_file + user_not_found},
        {h.host.path("nokey"), user_not_found},
        {h.host.path("empty"), user_not_found},
    };
    auto before = h.host.files();
    for (const Case& test : cases) {
        e2e::Options o = h.options();
        o.env["WAFFLE"] = test.waffle;
        auto result = h.run("pout.txt\rq", o);
        // The name is asked for first and the refusal comes after it, so the dialogue is the same
        // up to that point.
        EXPECT_EQ(result.out, screen(asked("out.txt") + test.reports + refused)) << test.waffle;
    }
    EXPECT_EQ(h.host.files(), before);
}

TEST(Print, TheStaticFileIsReadByItsRules) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    const std::string users = h.users();
    struct Case {
        const char* what;
        std::string bytes;
        std::string after_name;  // what follows the name's dialogue
    };
    const std::string writing = "Writing to file out.txt\n";
    // The colon must stand apart from the key, the value ends at the next blank, and the first
    // matching line decides even if its directory does not exist. A Ctrl-Z ends the text as it
    // does under DOS, so the good line behind it is not seen.
    std::vector<Case> cases = {
        {"key : value", "user : " + users + "\r\n", writing},
        {"anything after the value is ignored", "user : " + users + " the users\r\n", writing},
        {"the first match wins", "user : " + users + "\r\nuser : /nowhere\r\n", writing},
        {"the first match wins, even a wrong one", "user : /nowhere\r\nuser : " + users + "\r\n", no_home},
        {"no blank before the colon", "user: " + users + "\r\n", user_not_found + refused},
        {"keys keep their case", "User : " + users + "\r\n", user_not_found + refused},
        {"a comment", "# user : " + users + "\r\n", user_not_found + refused},
        {"the last line without a line end", "user : " + users, user_not_found + refused},
        {"behind a Ctrl-Z", "\x1a\r\nuser : " + users + "\r\n", user_not_found + refused},
    };
    // All rows share one host: the static file is rewritten and the last output removed each time,
    // or the next row would report appending instead of writing.
    for (const Case& test : cases) {
        h.host.write("static", test.bytes);
        ::unlink(h.home("out.txt").c_str());
        auto result = h.run("pout.txt\rq");
        EXPECT_EQ(result.out, screen(asked("out.txt") + test.after_name)) << test.what;
        // The file must be there exactly when the dialogue announced it.
        EXPECT_EQ(h.host.exists("users/sam/out.txt"), test.after_name == writing) << test.what;
    }
}

TEST(Print, AMissingHomeDirectoryIsRefused) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    auto before = h.host.files();
    // The users directory holds only sam, so ann has no home, and Print must not make one for her.
    auto result = h.run("pout.txt\rq", h.options("ann"));
    EXPECT_EQ(result.out, screen(asked("out.txt") + no_home));
    EXPECT_EQ(h.host.files(), before);
    // A users directory that is not there at all.
    h.host.write("static", "user : " + h.host.path("gone") + "\r\n");
    // Taken again because the static file has just been rewritten; the old snapshot would differ
    // for that reason alone.
    before = h.host.files();
    result = h.run("pout.txt\rq");
    EXPECT_EQ(result.out, screen(asked("out.txt") + no_home));
    EXPECT_EQ(h.host.files(), before);
}

TEST(Print, AnAccountThatIsNoPlainNameHasNoHomeDirectory) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    // Each of these paths exists, but none is a home directory inside users/.
    h.host.mkdir("users/a");
    h.host.mkdir("users/a/b");
    auto before = h.host.files();
    // Joined to the users directory, "" and "." would give that directory itself, and
    // "../users/sam" would come back to sam's home. So it is not enough that the path exists: the
    // account must be one plain name.
    for (std::string account : {"", ".", "..", "a/b", "/", "../users/sam", "sam/"}) {
        auto result = h.run("pout.txt\rq", h.options(account));
        EXPECT_EQ(result.out, screen(asked("out.txt") + no_home)) << "[" << account << "]";
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(h.host.files(), before);
}

TEST(Print, AMissingListLeavesTheOutputFileEmpty) {
    PrintHost h;
    h.host.mkdir("listdir");
    for (std::string list : {"nolist", "listdir"}) {
        ::unlink(h.home("out.txt").c_str());
        auto result = h.run("pout.txt\rq", h.options("sam", list));
        // The output file is opened before the list, so it is there and empty when the list turns
        // out to be missing.
        EXPECT_EQ(result.out, screen(asked("out.txt") + "Writing to file out.txt\nCouldn't open " + list + "\n"));
        EXPECT_TRUE(h.host.exists("users/sam/out.txt")) << list;
        EXPECT_EQ(h.host.read("users/sam/out.txt"), "") << list;
    }
    // An output file that exists keeps what it held.
    h.host.write("users/sam/out.txt", "old\r\n");
    auto result = h.run("pout.txt\rq", h.options("sam", "nolist"));
    // Opening for appending does not cut the file, so the failed Print leaves the old text in
    // place.
    EXPECT_EQ(h.host.read("users/sam/out.txt"), "old\r\n");
}

TEST(Print, AnOutputFileThatCannotBeOpenedWritesNothing) {
    PrintHost h;
    h.host.write("list", e2e::list_bytes({e2e::sample_entry(1)}));
    h.host.mkdir("users/sam/sub");
    auto before = h.host.files();
    // An empty name passes the check and names the home directory itself.
    auto result = h.run("p\rq");
    EXPECT_EQ(result.out,
              screen(asked("") + "Appending to file " + h.home("") + "\nCouldn't open " + h.home("") + "\n"));
    result = h.run("psub\rq");
    EXPECT_EQ(result.out,
              screen(asked("sub") + "Appending to file " + h.home("sub") + "\nCouldn't open " + h.home("sub") + "\n"));
    // Permission bits do not stop root, so this part would fail when the tests run as root. The
    // directory is made writable again afterwards, so that the host can be used and removed as
    // usual.
    if (::geteuid() != 0) {  // root writes anyway
        ::chmod(h.host.path("users/sam").c_str(), 0555);
        result = h.run("pout.txt\rq");
        EXPECT_EQ(result.out,
                  screen(asked("out.txt") + "Writing to file out.txt\nCouldn't open " + h.home("out.txt") + "\n"));
        ::chmod(h.host.path("users/sam").c_str(), 0755);
    }
    EXPECT_EQ(h.host.files(), before);
}

TEST(Print, AFileSizeLimitPartWayIsReported) {
    PrintHost h;
    // Far more than one write's worth of printed text.
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(e2e::sample_entry(i));
    h.host.write("list", e2e::list_bytes(entries));
    e2e::Options o = h.options();
    // About 300 kB, well below what 3000 entries print, so the limit strikes in the middle of the
    // copy.
    o.file_size_limit = 300000;
    std::time_t from = std::time(nullptr);
    auto result = h.run("pbig.txt\rq", o);
    std::time_t to = std::time(nullptr);
    // The menu must come back after the report: going past the limit may not end the program,
    // though the signal the system sends for it would do so by default.
    EXPECT_EQ(result.out, screen(asked("big.txt") + "Writing to file big.txt\nCouldn't write to " + h.home("big.txt") +
                                 ": File too large\n"));
    std::string printed = h.host.read("users/sam/big.txt");
    // What fitted below the limit stays in the file, up to the last byte.
    EXPECT_EQ(printed.size(), 300000u);
    std::string whole = copy_of(entries);
    // "<date>" is 18 bytes shorter than the date it stands for.
    EXPECT_EQ(with_dates_checked(printed, from, to), whole.substr(0, printed.size() - 18));
}

}  // namespace
