// kelvora-admin's feeds end to end: export of a board's own entries, import
// of another board's signed feed, what is refused, origins kept apart, and
// the door's callers meeting the imported entries.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>

#include "support/process.h"
#include "support/shell.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;

// Times well before any clock the tests meet: a feed from the future is refused.
const std::string when = "2020-01-03T01:30:00Z";
// One hour after when, and the next line one hour before it. The tests need three times in a known
// order, since an origin's next feed must be later than its last.
const std::string later = "2020-01-03T02:30:00Z";
const std::string earlier = "2020-01-03T00:30:00Z";

std::string json_value(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// One entry line of a feed, its values ASCII as sample_entry makes them.
std::string feed_line(const Entry& e) {
    // The export test compares whole output with this text, so the order of the fields and the
    // lack of blanks between them matter. The owner is left out: a feed carries none.
    return "{\"name\":" + json_value(e.name) + ",\"phone\":" + json_value(e.phone) + ",\"baud\":" + json_value(e.baud) +
           ",\"hours\":" + json_value(e.hours) + ",\"os\":" + json_value(e.os) +
           ",\"software\":" + json_value(e.software) + ",\"features1\":" + json_value(e.features1) +
           ",\"features2\":" + json_value(e.features2) + ",\"sysop\":" + json_value(e.sysop) +
           ",\"voice\":" + json_value(e.voice) + "}\n";
}

// The count is passed in and not taken from any entries, so that a refusal case can claim 4
// entries above a file of 3.
std::string header(const std::string& origin, const std::string& generated, std::size_t count) {
    return "{\"kelvora-feed\":1,\"origin\":\"" + origin + "\",\"generated\":\"" + generated +
           "\",\"entries\":" + std::to_string(count) + "}\n";
}

// A whole feed whose header tells the truth: the count is the number of entry lines that follow.
std::string feed(const std::string& origin, const std::string& generated, const std::vector<Entry>& entries) {
    std::string text = header(origin, generated, entries.size());
    for (const Entry& e : entries) text += feed_line(e);
    return text;
}

// The entries as the list holds them under another owner. They come in by value, so the caller's
// vector keeps its owners. Expected lists use it with "feed:" and the origin, the owner an import
// gives.
std::vector<Entry> owned(std::vector<Entry> entries, const std::string& owner) {
    for (Entry& e : entries) e.owner = owner;
    return entries;
}

// Sample entries by seed, the same seed standing for the same entry wherever it is used. The owner
// sam is a placeholder: feed_line drops it, and owned() replaces it in the expected lists.
std::vector<Entry> entries_of(std::initializer_list<int> seeds) {
    std::vector<Entry> entries;
    for (int seed : seeds) entries.push_back(sample_entry(seed, "sam"));
    return entries;
}

// What a caller passes as more takes the place of the default, not a place after it. A test that
// wants --force on an unsigned feed therefore has to give --unsigned again.
std::vector<std::string> import_args(const std::string& file, std::vector<std::string> more = {"--unsigned"}) {
    std::vector<std::string> args{"import", "list", file, "--format", "feed"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A signing key of board-a's in the host, and the allowed signers file that
// names it board-a's; false when ssh-keygen is missing.
bool make_signer(const e2e::Host& host, const std::string& origin = "board-a", const std::string& key = "key") {
    // A failure of ssh-keygen itself also gives false, further down, so callers that skip on false
    // skip for that too.
    if (!shell::have("ssh-keygen")) return false;
    // The empty passphrase and the input from /dev/null keep ssh-keygen from waiting on a prompt.
    if (shell::capture("ssh-keygen -q -t ed25519 -N '' -C " + origin + " -f '" + host.path(key) + "' </dev/null")
            .status != 0)
        return false;
    // What the file already holds is kept, so a second call with another origin and key adds a
    // signer beside the first.
    std::string allowed = host.exists("allowed") ? host.read("allowed") : "";
    // The namespaces option limits the key to signatures made for kelvora-feed, the same name
    // sign() passes with -n. The two must stay alike or no signature would verify. The public key
    // file ends in a line end, which ends this line too.
    host.write("allowed", allowed + origin + " namespaces=\"kelvora-feed\" " + host.read(key + ".pub"));
    return true;
}

// Leaves the signature beside the file, under its name with .sig added. Signing a second time with
// another key replaces the first signature, which the cases with a wrong key rely on.
bool sign(const e2e::Host& host, const std::string& file, const std::string& key = "key") {
    ::unlink(host.path(file + ".sig").c_str());  // ssh-keygen writes no signature over another
    // Standard error joins standard output here, so what ssh-keygen says is captured and does not
    // mix with the test's own output.
    return shell::capture("ssh-keygen -q -Y sign -f '" + host.path(key) + "' -n kelvora-feed '" + host.path(file) +
                          "' </dev/null 2>&1")
               .status == 0;
}

// The list holds four whole entries and a partial one, and three come out: board-b's entry, itself
// imported, and the partial one are left out. Both sam's and ann's count as the board's own.
TEST(FeedExport, TheBoardsOwnEntriesAsAHeaderAndOneLineEach) {
    e2e::Host host;
    Entry quoted = sample_entry(3, "ann");
    // Quotes and a backslash, the two characters that JSON needs escaped in printable text.
    quoted.sysop = "\"Q\" \\ the sysop";
    Entry cafe = sample_entry(4, "sam");
    // CP437 bytes as the list stores them: 0x82 is é, and 0xC9, 0xCD and 0xBB are the box
    // characters in cafe_utf8 below.
    cafe.name = "Caf\x82 \xC9\xCD\xBB";
    host.write("list",
               list_bytes({sample_entry(1, "sam"), sample_entry(2, "feed:board-b"), quoted, cafe}) + "Partial\r\n");
    admin_e2e::Run run = admin(host, {"export", "list", "--format", "feed", "--origin", "board-a"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.err, "");
    std::smatch got;
    // The time comes from the clock and cannot be known beforehand. It is taken from the output,
    // checked for its shape, and then put into the expected feed so that the rest can be compared
    // byte for byte.
    ASSERT_TRUE(std::regex_search(run.out, got, std::regex("\"generated\":\"([^\"]*)\""))) << run.out;
    std::string generated = got[1];
    EXPECT_TRUE(
        std::regex_match(generated, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z")))
        << generated;
    // The same entry as the feed must show it, in UTF-8. The CP437 original is kept for the round
    // trip, where the import must turn the name back into the single bytes.
    Entry cafe_utf8 = cafe;
    cafe_utf8.name = "Café ╔═╗";
    // The owner of the sample entry plays no part here, since feed_line writes none.
    EXPECT_EQ(run.out, feed("board-a", generated, {sample_entry(1), quoted, cafe_utf8}));

    // Round trip: another board imports it, owned by the origin.
    host.write("a.feed", run.out);
    // There is no list named copy before this, so the import also has to create it.
    admin_e2e::Run imported = admin(host, {"import", "copy", "a.feed", "--format", "feed", "--unsigned"});
    EXPECT_EQ(imported.status, 0) << imported;
    // The owners sam and ann are gone: whoever owned an entry on the exporting board, it belongs
    // to feed:board-a here.
    EXPECT_EQ(host.read("copy"), list_bytes(owned({sample_entry(1), quoted, cafe}, "feed:board-a")));
}

// Random values within each field's limit, of any CP437 byte but a control byte:
// exported as a feed and imported on another board, every byte comes back.
TEST(FeedExport, RandomValuesComeBackWhole) {
    // A fixed seed gives the same values in each run, so a failure can be repeated. The standard
    // fixes this generator's sequence, and taking remainders avoids the distributions, whose
    // results differ between libraries.
    std::mt19937 random(20270103);
    // The longest value of each field in bytes, in the order of Entry's members. Position 9 is the
    // owner, which is filled in apart, so its 0 is not used.
    const std::size_t limits[] = {19, 14, 7, 19, 19, 19, 63, 63, 29, 0, 14};
    std::vector<Entry> entries;
    for (int n = 0; n < 300; ++n) {
        std::string values[11];
        for (int f = 0; f < 11; ++f) {
            if (f == 9) continue;  // the owner
            // The remainder is taken of the limit plus one, so both an empty value and one of
            // exactly the limit can occur: for 19 the lengths run from 0 to 19.
            std::size_t length = random() % (limits[f] + 1);
            for (std::size_t i = 0; i < length; ++i) {
                // 0x20 to 0xFF but DEL: a control byte in a value is damage, which import refuses.
                auto c = static_cast<unsigned char>(0x20 + random() % 0xE0);
                // The remainder is at most 0xDF, so the sum stays within 0x20 to 0xFF and fits the
                // byte. DEL is the one control byte in that range and becomes a tilde.
                if (c == 0x7F) c = '~';
                values[f].push_back(static_cast<char>(c));
            }
        }
        // The values go in by position, so this order must match that of limits. The owners
        // alternate between two accounts, neither of them a feed's, so all 300 entries are
        // exported.
        entries.push_back({values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
                           values[8], n % 2 ? "sam" : "ann", values[10]});
    }
    e2e::Host host;
    host.write("list", list_bytes(entries));
    admin_e2e::Run exported = admin(host, {"export", "list", "--format", "feed", "--origin", "board-a"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    host.write("a.feed", exported.out);
    admin_e2e::Run imported = admin(host, {"import", "copy", "a.feed", "--format", "feed", "--unsigned"});
    ASSERT_EQ(imported.status, 0) << imported;
    // Compared inside EXPECT_TRUE, so a failure does not print two lists of raw bytes.
    EXPECT_TRUE(host.read("copy") == list_bytes(owned(entries, "feed:board-a")));
}

// Covers the origin's rules and the options that go with it. They share status 2 and an empty
// output, so not even a header may be written before the options are checked.
TEST(FeedExport, RefusesAnOriginOutsideItsCharacters) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // The message without the program's name before it and the last line end. Where the
        // command line itself is wrong, the line that points to --help is part of it.
        std::string err;
    } cases[] = {
        {"a colon",
         {"--origin", "board:a"},
         "--origin board:a: the origin may hold only a to z, 0 to 9, '.', '-' and '_'"},
        {"capitals",
         {"--origin", "boArd"},
         "--origin boArd: the origin may hold only a to z, 0 to 9, '.', '-' and '_'"},
        {"a leading dash", {"--origin", "-a"}, "--origin -a: the origin must start with a letter a to z or a digit"},
        {"empty", {"--origin", ""}, "--origin : the origin is empty"},
        {"too long",
         {"--origin", std::string(65, 'a')},
         "--origin " + std::string(65, 'a') + ": the origin is 65 bytes, more than 64"},
        {"none", {}, "export: --format feed needs --origin NAME\nTry 'kelvora-admin export --help'."},
        {"with --owner",
         {"--origin", "a", "--owner", "sam"},
         "export: --owner is not for --format feed\nTry 'kelvora-admin export --help'."},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list_bytes({sample_entry(1)}));
        // The case's own options come after these. The case named none adds nothing and so leaves
        // --origin out altogether.
        std::vector<std::string> args{"export", "list", "--format", "feed"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n") << c.what;
        EXPECT_EQ(run.status, 2) << c.what;
    }
}

// A feed's entries replace its origin's, and only those: the board's own
// entries and another origin's stay byte for byte, in their places.
TEST(FeedImport, ReplacesItsOriginsEntriesAndNoOthers) {
    // What must survive untouched: two entries of the board's own and, below, two of another
    // origin's.
    const std::string local = list_bytes({sample_entry(1, "sam"), sample_entry(2, "ann")});
    const std::string b_entries = list_bytes(owned(entries_of({20, 21}), "feed:board-b"));
    const std::string a_old = list_bytes(owned(entries_of({10, 11, 12}), "feed:board-a"));
    // Seed 10 is in both the old and the new set, 11 and 12 go, 13 and 14 are new. The feed's
    // entries are expected together after the last whole entry, not in the places the old ones
    // had.
    const std::string a_new = list_bytes(owned(entries_of({10, 13, 14}), "feed:board-a"));
    struct Case {
        const char* what;
        std::string before;
        // The whole list after the import. In the last case the partial entry, the Ctrl-Z and the
        // bytes behind it must stay at the end, with the new entries put in before them.
        std::string after;
        std::string out;
    } cases[] = {
        {"a first feed", local + b_entries, local + b_entries + a_new,
         "list: board-a's feed of " + when + " applied: 3 entries in place of 0.\n"},
        {"a newer feed, its entries anywhere",
         list_bytes(owned(entries_of({10}), "feed:board-a")) + local + b_entries +
             list_bytes(owned(entries_of({11, 12}), "feed:board-a")),
         local + b_entries + a_new, "list: board-a's feed of " + when + " applied: 3 entries in place of 3.\n"},
        {"before a partial entry and a Ctrl-Z", local + a_old + "Half\r\n\x1atail", local + a_new + "Half\r\n\x1atail",
         "list: board-a's feed of " + when + " applied: 3 entries in place of 3.\n"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", c.before);
        host.write("a.feed", feed("board-a", when, entries_of({10, 13, 14})));
        admin_e2e::Run run = admin(host, import_args("a.feed"));
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(host.read("list"), c.after) << c.what;
        // The lengths of the parts compared: 16 for the first line with its line end, 8 for the
        // origin and a blank, 21 for the time and a blank. The entry count and digest that follow
        // are not compared.
        EXPECT_EQ(host.read("list.feeds").substr(0, 16 + 8 + 21), "kelvora-feeds 1\nboard-a " + when + " ") << c.what;
    }
}

// Whoever may import into the list may write the record of feeds too.
TEST(FeedImport, TheRecordOfFeedsTakesTheListsMode) {
    // Under a common umask of 022 a file simply created with 0660 would end as 0640, so the last
    // mode shows that the list's mode is really carried over.
    for (mode_t mode : {0600, 0640, 0660}) {
        e2e::Host host;
        host.write("list", list_bytes({sample_entry(1)}));
        // Set with chmod after the file is written, since chmod is not subject to the umask.
        ASSERT_EQ(::chmod(host.path("list").c_str(), mode), 0);
        host.write("a.feed", feed("board-a", when, entries_of({10})));
        ASSERT_EQ(admin(host, import_args("a.feed")).status, 0);
        struct stat info;
        ASSERT_EQ(::stat(host.path("list.feeds").c_str(), &info), 0);
        // The mask drops the file type that st_mode also holds and keeps the permission bits with
        // set-user-ID, set-group-ID and sticky.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

// Applies feeds of two origins in turn and checks the whole list after each change, then the
// record of feeds. The order of the imports matters, because an origin's entries move to the end
// when they are replaced.
TEST(FeedImport, TwoOriginsAreKeptApart) {
    e2e::Host host;
    const std::string local = list_bytes({sample_entry(1, "sam")});
    host.write("list", local);
    host.write("a1", feed("board-a", when, entries_of({10, 11})));
    host.write("b1", feed("board-b", later, entries_of({20})));
    host.write("a2", feed("board-a", later, entries_of({12})));
    // No entries at all, and a time after b1's, so that age is no reason to refuse it.
    host.write("b2", feed("board-b", "2020-01-04T00:00:00Z", {}));
    const std::string a1 = list_bytes(owned(entries_of({10, 11}), "feed:board-a"));
    const std::string b1 = list_bytes(owned(entries_of({20}), "feed:board-b"));
    const std::string a2 = list_bytes(owned(entries_of({12}), "feed:board-a"));
    // board-b's feed is later than board-a's first: each origin has its own time.
    EXPECT_EQ(admin(host, import_args("a1")).status, 0);
    EXPECT_EQ(admin(host, import_args("b1")).status, 0);
    EXPECT_EQ(host.read("list"), local + a1 + b1);
    // Passes without --force though neither entry of a1 is in a2. The removal is judged by number:
    // from 2 entries to 1 is half, and more than half would be refused.
    EXPECT_EQ(admin(host, import_args("a2")).status, 0);
    // board-b's entry now comes first: board-a's old entries were taken out from before it and the
    // new one was added at the end.
    EXPECT_EQ(host.read("list"), local + b1 + a2);
    // An emptying feed of one origin leaves the other alone.
    EXPECT_EQ(admin(host, import_args("b2", {"--unsigned", "--force"})).status, 0);
    EXPECT_EQ(host.read("list"), local + a2);
    std::string state = host.read("list.feeds");
    // One line for each origin, with its last feed's time, the number of entries and 16 hex
    // digits. board-b keeps its line with a count of 0, so its time stays on record when the list
    // holds nothing of it.
    EXPECT_TRUE(std::regex_match(state, std::regex("kelvora-feeds 1\nboard-a " + later + " 1 [0-9a-f]{16}\nboard-b " +
                                                   "2020-01-04T00:00:00Z 0 [0-9a-f]{16}\n")))
        << state;
}

// Each refusal: status 1, a message naming the file and the reason, and
// nothing written, neither the list nor the record of feeds applied.
TEST(FeedImport, RefusalsWriteNothing) {
    const std::vector<Entry> three = entries_of({10, 11, 12});
    const std::string local = list_bytes({sample_entry(1, "sam")});
    // The list once the good feed is in, checked before the cases that build on it, so that they
    // do start from three entries of board-a's.
    const std::string applied = local + list_bytes(owned(three, "feed:board-a"));
    // Some cases are cut from these bytes. Dropping all up to the first line end leaves the three
    // entries for a false header, and cutting at the last brace takes off the whole last line,
    // leaving 2 of 3. That cut relies on each entry line holding a single opening brace.
    const std::string good = feed("board-a", when, three);
    const std::string suffix = "; nothing imported\n";
    // One feed to refuse and the reason expected. A feed that removes two of three entries is
    // refused, as 2 is more than half of 3.
    struct Case {
        const char* what;
        // Inside this struct the name hides the function feed(), but the cases below are outside
        // it and still call the function.
        std::string feed;
        std::vector<std::string> more;  // after --unsigned
        std::string err;
        // The cases that leave this out start from a list without any entries of board-a's, and
        // must be refused for what the feed itself says.
        bool after_first = false;  // the good feed was applied before
    } cases[] = {
        {"a replay", good, {}, "in.feed: this feed of board-a's, generated " + when + ", is in list already", true},
        {"an older feed",
         feed("board-a", earlier, three),
         {},
         "in.feed: generated " + earlier + ", not after board-a's feed of " + when + " that list has",
         true},
        {"another feed of the same time",
         feed("board-a", when, entries_of({10, 11, 13})),
         {},
         "in.feed: generated " + when + ", not after board-a's feed of " + when + " that list has",
         true},
        {"an emptying feed",
         feed("board-a", later, {}),
         {},
         "in.feed: it would remove 3 of board-a's 3 entries in list, more than half (--force imports it)",
         true},
        {"one that removes two of three",
         feed("board-a", later, entries_of({10})),
         {},
         "in.feed: it would remove 2 of board-a's 3 entries in list, more than half (--force imports it)",
         true},
        {"a header counting more",
         header("board-a", when, 4) + good.substr(good.find('\n') + 1),
         {},
         "in.feed: the header counts 4 entries, the file holds 3 entries"},
        {"a file cut at a line's end",
         good.substr(0, good.rfind('{')),
         {},
         "in.feed: the header counts 3 entries, the file holds 2 entries"},
        {"a file cut in a line",
         good.substr(0, good.size() - 10),
         {},
         "in.feed: its last line has no line end: the file is cut short"},
        {"only the header",
         header("board-a", when, 3),
         {},
         "in.feed: the header counts 3 entries, the file holds 0 entries"},
        {"an empty file", "", {}, "in.feed: the file is empty"},
        {"a JSON array", "[" + feed_line(three[0]) + "]\n", {}, "in.feed: line 1 is no feed header: not a JSON object"},
        {"another version",
         "{\"kelvora-feed\":2,\"origin\":\"board-a\",\"generated\":\"" + when + "\",\"entries\":0}\n",
         {},
         "in.feed: line 1 is no feed header: kelvora-feed is not 1: a feed of another version"},
        {"an origin with a colon",
         header("board:a", when, 0),
         {},
         "in.feed: line 1 is no feed header: the origin may hold only a to z, 0 to 9, '.', '-' and '_'"},
        {"a time that is no time",
         header("board-a", "2020-02-30T00:00:00Z", 0),
         {},
         "in.feed: line 1 is no feed header: generated is not a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
        {"a header missing its count",
         "{\"kelvora-feed\":1,\"origin\":\"board-a\",\"generated\":\"" + when + "\"}\n",
         {},
         "in.feed: line 1 is no feed header: no entries (not a feed?)"},
        {"a time far ahead",
         header("board-a", "2999-01-01T00:00:00Z", 0),
         {},
         "in.feed: generated 2999-01-01T00:00:00Z, more than a day after this machine's clock"},
        {"entries that cannot be stored",
         header("board-a", when, 3) + feed_line(three[0]) +
             "{\"name\":\"Far too long a name for Add\",\"phone\":\"\\u0007\",\"baud\":\"\",\"hours\":\"\",\"os\":\"\","
             "\"software\":\"\",\"features1\":\"\",\"features2\":\"\",\"sysop\":\"\",\"voice\":\"\",\"owner\":\"sam\"}"
             "\n"
             "{\"name\":\"x\",\"name\":\"y\",\"colour\":1}\n",
         {},
         "in.feed:3: entry 2: a feed gives no owner: its entries are its origin's; name is 27 characters, more "
         "than 19; phone: a control character (U+0007)\n"
         "kelvora-admin: in.feed:4: entry 3: no phone, baud, hours, os, software, features1, features2, sysop, "
         "voice; name is given twice; unknown field \"colour\"\n"
         "kelvora-admin: in.feed: 2 entries cannot be stored"},
        {"an entry that is no JSON",
         header("board-a", when, 1) + "{\"name\":\n",
         {},
         "in.feed:2: entry 1: not valid JSON: parse error at line 1, column 9: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal\n"
         "kelvora-admin: in.feed: 1 entry cannot be stored"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", local);
        if (c.after_first) {
            host.write("first.feed", good);
            ASSERT_EQ(admin(host, import_args("first.feed")).status, 0) << c.what;
            ASSERT_EQ(host.read("list"), applied) << c.what;
        }
        host.write("in.feed", c.feed);
        // Taken after the feed is written and any first import is done, so what differs later can
        // come only from the refused run.
        auto before = host.files();
        std::vector<std::string> more = {"--unsigned"};
        more.insert(more.end(), c.more.begin(), c.more.end());
        admin_e2e::Run run = admin(host, import_args("in.feed", more));
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + suffix) << c.what;
        EXPECT_EQ(run.status, 1) << c.what;
        // Covers new files as well as changed ones. An import that gets as far as the record of
        // feeds leaves an empty list.lock, so a feed faulty in itself must be refused before that,
        // or the lock file would show up here.
        EXPECT_TRUE(host.files() == before) << c.what << ": something was written";
    }
}

// Shows both sides of the limit: --force lets a feed remove everything, and removing exactly half
// needs no --force.
TEST(FeedImport, ForceAppliesAnEmptyingFeed) {
    e2e::Host host;
    host.write("list", list_bytes({sample_entry(1)}));
    // The times must rise from feed to feed, here through a4, because the record keeps board-a's
    // last time even when its entries are gone.
    host.write("a1", feed("board-a", when, entries_of({10, 11})));
    host.write("a2", feed("board-a", later, {}));
    ASSERT_EQ(admin(host, import_args("a1")).status, 0);
    admin_e2e::Run run = admin(host, import_args("a2", {"--unsigned", "--force"}));
    EXPECT_EQ(run.out, "list: board-a's feed of " + later + " applied: 0 entries in place of 2.\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(host.read("list"), list_bytes({sample_entry(1)}));
    // Removing half is no refusal.
    host.write("a3", feed("board-a", "2020-01-05T00:00:00Z", entries_of({10, 11})));
    // Takes 1 of 2 entries away. That is half and not more than half, so the plain import further
    // down succeeds.
    host.write("a4", feed("board-a", "2020-01-06T00:00:00Z", entries_of({10})));
    EXPECT_EQ(admin(host, import_args("a3")).status, 0);
    EXPECT_EQ(admin(host, import_args("a4")).status, 0);
    // owned() works on a vector, so the one entry is taken out of its result.
    EXPECT_EQ(host.read("list"), list_bytes({sample_entry(1), owned(entries_of({10}), "feed:board-a")[0]}));
}

// A look-alike is reported on standard output and changes nothing else: the status stays 0 and the
// feed goes in whole. One entry matches the board's own by name, the other matches another
// origin's by phone number.
TEST(FeedImport, LookAlikesAreReportedAndBothKept) {
    e2e::Host host;
    Entry mine = sample_entry(1, "sam");
    Entry theirs = sample_entry(2, "feed:board-b");
    host.write("list", list_bytes({mine, theirs}));
    Entry same_name = sample_entry(10);
    same_name.name = "the  KEEP 1";  // mine's name, blanks and case aside
    Entry same_phone = sample_entry(11);
    // Without the brackets, blank and dash this is 5550112. The name stays that of seed 11, so the
    // phone number is the one thing reported.
    same_phone.phone = "(555) 01-12";  // theirs's digits
    // The third entry resembles nothing in the list, so the output below has no line for it.
    host.write("a.feed", feed("board-a", when, {same_name, same_phone, sample_entry(12)}));
    admin_e2e::Run run = admin(host, import_args("a.feed"));
    EXPECT_EQ(run.out,
              "a.feed: entry 1 \"the  KEEP 1\" looks like entry 1 of list (owner \"sam\"): the same name\n"
              "a.feed: entry 2 \"The Keep 11\" looks like entry 2 of list (owner \"feed:board-b\"): the same phone "
              "number\n"
              "list: board-a's feed of " +
                  when + " applied: 3 entries in place of 0.\n");
    EXPECT_EQ(run.status, 0);
    // The values are stored just as the feed gave them, with the double blank and the brackets.
    // Folding serves the comparison and is not written to the list.
    EXPECT_EQ(host.read("list"), list_bytes({mine, theirs}) +
                                     list_bytes(owned({same_name, same_phone, sample_entry(12)}, "feed:board-a")));
}

// Mistakes outside the feed's content, which give status 2 where a refused feed gives 1: options
// that do not fit, a record of feeds that cannot be read and a feed that is not there.
TEST(FeedImport, UsageErrors) {
    struct Case {
        const char* what;
        // Everything after --format feed. These take the place of import_args's default, so the
        // first case really has neither --unsigned nor signers.
        std::vector<std::string> more;
        std::string err;
    } cases[] = {
        {"no signers and not unsigned", {}, "give --allowed-signers FILE, or --unsigned to import a feed unchecked"},
        {"both", {"--unsigned", "--allowed-signers", "allowed"}, "--unsigned and --allowed-signers do not go together"},
        {"a signature unchecked", {"--unsigned", "--signature", "x.sig"}, "--signature is for --allowed-signers"},
        {"--skip-bad", {"--unsigned", "--skip-bad"}, "--skip-bad is not for --format feed"},
        {"--owner", {"--unsigned", "--owner", "sam"}, "--owner is not for --format feed"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        // A sound feed, so that the options alone can be the reason for the failure.
        host.write("a.feed", feed("board-a", when, {}));
        admin_e2e::Run run = admin(host, import_args("a.feed", c.more));
        EXPECT_EQ(run.err, "kelvora-admin: import: " + c.err + "\nTry 'kelvora-admin import --help'.\n") << c.what;
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_FALSE(host.exists("list")) << c.what;
    }
    e2e::Host host;
    // x.json was never written, yet the message is about --force: the options are checked before
    // the file is opened.
    admin_e2e::Run run = admin(host, {"import", "list", "x.json", "--force"});
    EXPECT_EQ(run.err, "kelvora-admin: import: --force is not for this format\nTry 'kelvora-admin import --help'.\n");
    // A record of feeds that cannot be read is no record to guess from.
    struct Damaged {
        // The bytes of list.feeds and the reason expected for them: a wrong first line, a line
        // without its digest, and an origin given twice. For the last, the second of the two lines
        // is the one named.
        std::string state, why;
    } damaged[] = {
        {"garbage\n", "line 1: not \"kelvora-feeds 1\""},
        {"kelvora-feeds 1\nboard-a 2020-01-01T00:00:00Z 1\n",
         "line 2: not ORIGIN GENERATED ENTRIES DIGEST, once each origin"},
        {"kelvora-feeds 1\nboard-a 2020-01-01T00:00:00Z 1 0123456789abcdef\nboard-a 2020-01-01T00:00:00Z 1 "
         "0123456789abcdef\n",
         "line 3: not ORIGIN GENERATED ENTRIES DIGEST, once each origin"},
    };
    for (const Damaged& d : damaged) {
        e2e::Host state_host;
        state_host.write("list", list_bytes({sample_entry(1)}));
        state_host.write("list.feeds", d.state);
        // The feed itself is in order and later than the times in the records, so the damaged
        // record is what stops it.
        state_host.write("a.feed", feed("board-a", when, {}));
        auto before = state_host.files();
        admin_e2e::Run refused = admin(state_host, import_args("a.feed"));
        EXPECT_EQ(refused.err,
                  "kelvora-admin: a.feed: " + state_host.path("list.feeds") + ": " + d.why + "; nothing imported\n");
        EXPECT_EQ(refused.status, 2);
        // The lock is taken before the record is read, and its empty file stays behind. It is the
        // one difference allowed: the list and the damaged record must be as they were.
        before["list.lock"] = "";
        EXPECT_TRUE(state_host.files() == before) << d.why;
    }
    // Runs in the host from before the loop, which holds neither a list nor a feed.
    run = admin(host, import_args("missing.feed"));
    EXPECT_EQ(run.err, "kelvora-admin: missing.feed: No such file or directory; nothing imported\n");
    EXPECT_EQ(run.status, 2);
}

// The signature is OpenSSH's: a feed as signed is applied; a forged byte,
// another signer, another origin's name or a missing signature is refused.
TEST(FeedImport, TheSignatureDecides) {
    // Used just to find out whether a key can be made, so that the test is skipped before any case
    // runs. The cases make keys of their own in fresh hosts.
    e2e::Host probe;
    if (!make_signer(probe)) GTEST_SKIP() << "ssh-keygen is not installed (Debian package openssh-client)";
    const std::string good = feed("board-a", when, entries_of({10, 11}));
    const std::string suffix = "; nothing imported\n";
    struct Case {
        const char* what;
        // Spoils or rearranges one thing in the signed host. It returns nothing because the ASSERT
        // macros used in some of these need a function without a result.
        std::function<void(const e2e::Host&)> prepare;  // after a.feed is written and signed by board-a's key
        std::vector<std::string> more;
        // 1 where the signature is missing or does not verify, 2 where the allowed signers cannot
        // be read at all.
        int status;
        // The messages about a signature that does not verify end at a colon here, so the detail
        // that follows is not compared.
        std::string err;  // a prefix of it; empty: none at all
    } cases[] = {
        {"as signed", [](const e2e::Host&) {}, {}, 0, ""},
        {"a signature named apart",
         [](const e2e::Host& host) { host.write("elsewhere.sig", host.read("a.feed.sig")); },
         {"--signature", "elsewhere.sig"},
         0,
         ""},
        {"a forged byte",
         [](const e2e::Host& host) {
             std::string bytes = host.read("a.feed");
             // Turns The Keep 11, the name of seed 11, into Dhe Keep 11. The feed stays valid JSON
             // of the same length with a true count, so nothing but the signature can give the
             // change away.
             bytes[bytes.find("The Keep")] = 'D';
             host.write("a.feed", bytes);
         },
         {},
         1,
         "kelvora-admin: a.feed: the signature a.feed.sig does not verify it as board-a's: "},
        {"a byte added at the end",
         [](const e2e::Host& host) { host.write("a.feed", host.read("a.feed") + "\n"); },
         {},
         1,
         "kelvora-admin: a.feed: the signature a.feed.sig does not verify it as board-a's: "},
        {"signed by a key the allowed signers do not name",
         [](const e2e::Host& host) {
             // This key gets no line in the allowed file, unlike those of make_signer.
             ASSERT_EQ(
                 shell::capture("ssh-keygen -q -t ed25519 -N '' -f '" + host.path("other") + "' </dev/null").status, 0);
             ASSERT_TRUE(sign(host, "a.feed", "other"));
         },
         {},
         1,
         "kelvora-admin: a.feed: the signature a.feed.sig does not verify it as board-a's: "},
        {"board-b's key claiming board-a's name",
         [](const e2e::Host& host) {
             // board-b is now a known signer, and its key makes a valid signature over the feed.
             // It must still be refused, because the header says board-a: the signer has to be the
             // origin the feed names.
             ASSERT_TRUE(make_signer(host, "board-b", "bkey"));
             ASSERT_TRUE(sign(host, "a.feed", "bkey"));
         },
         {},
         1,
         "kelvora-admin: a.feed: the signature a.feed.sig does not verify it as board-a's: "},
        {"no signature",
         [](const e2e::Host& host) { ::unlink(host.path("a.feed.sig").c_str()); },
         {},
         1,
         "kelvora-admin: a.feed: no signature: a.feed.sig: No such file or directory; nothing imported"},
        {"no allowed signers",
         [](const e2e::Host& host) { ::unlink(host.path("allowed").c_str()); },
         {},
         2,
         "kelvora-admin: a.feed: allowed: No such file or directory; nothing imported"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        ASSERT_TRUE(make_signer(host));
        host.write("list", list_bytes({sample_entry(1)}));
        host.write("a.feed", good);
        ASSERT_TRUE(sign(host, "a.feed")) << c.what;
        c.prepare(host);
        // Taken after prepare, so the files it changed or removed count as the state to keep.
        auto before = host.files();
        // Given in place of the default --unsigned, which does not go together with it.
        std::vector<std::string> more{"--allowed-signers", "allowed"};
        more.insert(more.end(), c.more.begin(), c.more.end());
        admin_e2e::Run run = admin(host, import_args("a.feed", more));
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run;
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << c.what;
            EXPECT_EQ(host.read("list"),
                      list_bytes({sample_entry(1)}) + list_bytes(owned(entries_of({10, 11}), "feed:board-a")))
                << c.what;
            continue;
        }
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.what;
        // The smaller of the two sizes is taken off, so a message shorter than the suffix is
        // compared from its start. Without that the unsigned subtraction would wrap and substr
        // would throw.
        EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), suffix.size())), suffix) << c.what;
        // The first line end is also the last byte, so whatever detail follows the colon has been
        // kept to one line.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << ": one line";
        EXPECT_TRUE(host.files() == before) << c.what << ": something was written";
    }
}

// Every prefix of a feed but the whole is refused, and writes nothing.
TEST(FeedImport, EveryPrefixIsRefused) {
    const std::string whole = feed("board-a", when, entries_of({10, 11}));
    // Runs from the empty file to the feed without its last line end. A cut inside a line leaves
    // no line end, and a cut between lines leaves fewer entries than the header counts, such as 0
    // of 2 after the header alone.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        e2e::Host host;
        host.write("list", list_bytes({sample_entry(1)}));
        host.write("a.feed", whole.substr(0, length));
        auto before = host.files();
        admin_e2e::Run run = admin(host, import_args("a.feed"));
        // ASSERT ends the test at the first prefix that gets through, and its length is printed.
        ASSERT_EQ(run.status, 1) << length << "\n" << run;
        ASSERT_TRUE(host.files() == before) << length;
    }
}

// Every byte of a signed feed changed in turn: the signature is refused.
TEST(FeedImport, EveryChangedByteOfASignedFeedIsRefused) {
    e2e::Host host;
    if (!make_signer(host)) GTEST_SKIP() << "ssh-keygen is not installed (Debian package openssh-client)";
    host.write("list", list_bytes({sample_entry(1)}));
    const std::string whole = feed("board-a", when, entries_of({10}));
    host.write("a.feed", whole);
    ASSERT_TRUE(sign(host, "a.feed"));
    // One host serves all rounds, since no round may change anything but the feed. The signature
    // stays the one made for the unchanged bytes.
    auto before = host.files();
    for (std::size_t at = 0; at < whole.size(); ++at) {
        std::string changed = whole;
        // An exclusive or with a value other than zero always gives another byte. Some results are
        // still well-formed, as when the 3 of the day becomes a 2, and others break the JSON or
        // the header. Status 1 is expected for all of them.
        changed[at] = static_cast<char>(changed[at] ^ (changed[at] == '"' ? 0x20 : 0x01));
        host.write("a.feed", changed);
        admin_e2e::Run run = admin(host, import_args("a.feed", {"--allowed-signers", "allowed"}));
        ASSERT_EQ(run.status, 1) << at << "\n" << run;
        // The test itself changed the feed, so the expected files must follow before they are
        // compared.
        before["a.feed"] = changed;
        ASSERT_TRUE(host.files() == before) << at;
    }
}

// The door's callers see a feed's entries as any other, and can never
// change or delete them: their owner is no account the door takes.
TEST(FeedImport, CallersSeeTheEntriesAndCannotChangeThem) {
    e2e::Host host;
    host.write("a.feed", feed("board-a", when, entries_of({10})));
    ASSERT_EQ(admin(host, import_args("a.feed")).status, 0);
    // The bytes to compare with after each visit, which also covers changes that the output would
    // not show.
    const std::string list = host.read("list");
    Entry imported = sample_entry(10, "feed:board-a");
    // An ordinary account, then the two halves of feed:board-a on either side of the colon. A
    // comparison of owners that took just a part of the name would let one of these in.
    for (const char* account : {"sam", "feed", "board-a"}) {
        // View, Search by name, Change, Delete, Quit.
        e2e::Result run = e2e::run(host, "vqscRusty Anchor 10\rqcdq", std::vector<std::string>{"list", account});
        EXPECT_EQ(run.status, 0) << account << "\n" << run;
        std::string layout = e2e::crlf(e2e::layout(imported));
        // The place is kept so that the search result is looked for after it, and what View
        // printed cannot pass for it.
        std::size_t first = run.out.find(layout);
        EXPECT_NE(first, std::string::npos) << account << ": View shows it";
        std::string found = e2e::crlf("\nName:     rusty anchor 10               Phone:  555-0120");
        EXPECT_NE(run.out.find(found, first + 1), std::string::npos) << account << ": Search finds it\n" << run;
        std::string none = e2e::crlf(e2e::none_of_yours);
        // Change and Delete answer with the same text, so it has to appear twice: the second
        // search starts just past the first find.
        std::size_t change = run.out.find(none);
        EXPECT_NE(change, std::string::npos) << account << ": Change offers nothing";
        EXPECT_NE(run.out.find(none, change + 1), std::string::npos) << account << ": Delete offers nothing";
        // The questions asked before an entry is changed or deleted must not appear anywhere in
        // the output.
        EXPECT_EQ(run.out.find(e2e::crlf(e2e::change_question)), std::string::npos) << account;
        EXPECT_EQ(run.out.find(e2e::crlf(e2e::delete_question)), std::string::npos) << account;
        EXPECT_EQ(host.read("list"), list) << account;
    }
    // The full owner name, the one account that would match the entry. It is turned away at the
    // start, so the d for Delete is never acted on.
    e2e::Result refused = e2e::run(host, "d", std::vector<std::string>{"list", "feed:board-a"});
    EXPECT_EQ(refused.status, 2);
    // The whole output, so no menu was shown before the refusal.
    EXPECT_EQ(refused.out, "kelvora: refused an account that holds a colon\r\n");
    EXPECT_EQ(host.read("list"), list);
}

}  // namespace
