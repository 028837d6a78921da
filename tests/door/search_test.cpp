// Search, through the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"

using e2e::crlf;
using e2e::Entry;
using e2e::menu;
using e2e::search_pause;
using e2e::search_prompt;
using e2e::search_selection;

namespace {

// The menu's S and the selection screen, as every search begins.
const std::string opening = menu + "s\n" + search_selection;

// The string's prompt and the echo of the string as typed, and of its Enter.
std::string typed_line(const std::string& echo) { return search_prompt + echo + "\n"; }

// Folds by byte arithmetic instead of tolower, so the expected text does not depend on a locale
// and bytes such as 0xC9 pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Gives the expected output for a run of hits, each with the pause that follows it. No entries
// give an empty string, so a search without hits expects the menu straight after the typed line.
std::string shown(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) out += e2e::layout(e) + search_pause;
    return out;
}

struct Selection {
    char key;
    // A pointer to member lets one loop set and fold the selected field of whichever entry it is
    // given.
    std::string Entry::*field;
};
// Pairs each selection key with the one field it searches. Baud, both feature lines, owner and
// voice have no key here.
const std::vector<Selection> selections = {
    {'a', &Entry::software}, {'b', &Entry::os},    {'c', &Entry::name},
    {'d', &Entry::phone},    {'e', &Entry::hours}, {'f', &Entry::sysop},
};

// Three entries isolate the selected field: the decoy has the string everywhere else, the hit has
// it there and the miss has it nowhere. Exactly one entry may appear, with that field alone in
// lower case.
TEST(Search, EachSelectionTestsItsOwnFieldAndShowsItFolded) {
    for (const Selection& selection : selections) {
        // decoy holds the string in every field but the selected one.
        Entry decoy = e2e::sample_entry(1);
        // Fields without a selection key, such as owner and baud, are filled too, so a search that
        // strayed into them would show the decoy.
        for (std::string Entry::*field :
             {&Entry::name, &Entry::phone, &Entry::baud, &Entry::hours, &Entry::os, &Entry::software, &Entry::features1,
              &Entry::features2, &Entry::sysop, &Entry::owner, &Entry::voice})
            if (field != selection.field) decoy.*field = "Key";
        Entry hit = e2e::sample_entry(2);
        // The typed kEy has to match inside KEYS, which tests a substring match and folding on
        // both sides at once.
        hit.*selection.field = "My KEYS Here";
        Entry miss = e2e::sample_entry(3);
        std::string list = e2e::list_bytes({decoy, hit, miss});
        Entry hit_shown = hit;
        hit_shown.*selection.field = "my keys here";

        // Runs each selection in both cases; for 'b' the arithmetic gives 'B'. A new Host for each
        // run keeps the runs apart.
        for (char key : {selection.key, static_cast<char>(selection.key - 'a' + 'A')}) {
            e2e::Host host;
            host.write("list", list);
            // The space answers the pause after the single hit and q then answers the menu. A
            // second hit would take that q as its pause key and change the output.
            auto result = e2e::run(host, std::string("s") + key + "kEy\n q");
            EXPECT_EQ(result.out, crlf(opening + typed_line("kEy") + shown({hit_shown}) + menu + "q\n")) << key;
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(host.read("list"), list) << "the list file is only read";
        }
    }
}

TEST(Search, FoldingFindsWildcatAndShowsItInLowerCase) {
    e2e::Host host;
    Entry wildcat = e2e::sample_entry(0);  // software Wildcat!
    Entry named_wild = e2e::sample_entry(1);
    // Has the string in its name while its software is Waffle, so it must stay out of a search by
    // software.
    named_wild.name = "Wild West";
    Entry twice = e2e::sample_entry(5);  // the string twice in one field: shown once
    twice.software = "WILDCAT! wildcat!";
    host.write("list", e2e::list_bytes({wildcat, named_wild, twice}));
    Entry wildcat_shown = wildcat, twice_shown = twice;
    wildcat_shown.software = "wildcat!";
    twice_shown.software = "wildcat! wildcat!";
    // Two hits need two spaces before the q that leaves the menu.
    auto result = e2e::run(host, "saWILD\n  q");
    EXPECT_EQ(result.out, crlf(opening + typed_line("WILD") + shown({wildcat_shown, twice_shown}) + menu + "q\n"));
}

// Only A to Z fold, in the field and the string alike: Z the last of them,
// and 0xC9 never into 0xE9 (0x20 apart, as A and a are).
TEST(Search, OnlyAToZFold) {
    // The flag found drives both the keys sent and the output expected. In the last case 0xDE +
    // 0x20 is 0xFE, so folding high bytes would turn the field into the typed string and match
    // wrongly.
    struct Case {
        const char* what;
        std::string name, typed;
        bool found;
    } cases[] = {
        {"Z in the field", "ZEBRA Hall", "zeb", true},
        {"Z in the string", "zz top", "ZZ", true},
        {"0xC9 in the field, 0xE9 in the string", "Caf\xc9 Board", "caf\xe9", false},
        {"0xE9 in the field, 0xC9 in the string", "Caf\xe9 Board", "CAF\xc9", false},
        {"0xC9 in both", "Caf\xc9 Board", "CAF\xc9", true},
        {"0xDE and 0xFE", "\xde\xfe", "\xfe\xfe", false},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        Entry e = e2e::sample_entry(1);
        e.name = c.name;
        host.write("list", e2e::list_bytes({e}));
        Entry e_shown = e;
        // Because lower() leaves high bytes alone, the case with 0xC9 on both sides expects that
        // byte to be displayed as it was stored.
        e_shown.name = lower(c.name);
        // The space is sent only when a pause is expected; without a hit it would go to the menu
        // instead.
        auto result = e2e::run(host, "sc" + c.typed + (c.found ? "\r q" : "\rq"));
        EXPECT_EQ(result.out, crlf(opening + typed_line(c.typed) + (c.found ? shown({e_shown}) : "") + menu + "q\n"))
            << c.what << "; " << result;
    }
}

// A stored value is searched with one space added at its end. So "cat! " is found in "wildcat! "
// but not in "cat!box ", two spaces at the end match nothing, and nothing is added in front for "
// wildcat!" to match.
TEST(Search, TheTrailingSpaceOfAFieldTakesPartInTheMatch) {
    Entry wildcat = e2e::sample_entry(0);
    Entry wildcat_shown = wildcat;
    wildcat_shown.software = "wildcat!";
    // Holds "cat!" too, but with no space after it.
    Entry cat_in_middle = e2e::sample_entry(5);
    cat_in_middle.software = "Cat!Box";
    Entry cat_in_middle_shown = cat_in_middle;
    cat_in_middle_shown.software = "cat!box";
    struct Case {
        std::string needle;
        std::vector<Entry> shown;
    };
    for (const Case& test : std::vector<Case>{{"cat! ", {wildcat_shown}},
                                              {"wildcat! ", {wildcat_shown}},
                                              {"cat!", {wildcat_shown, cat_in_middle_shown}},
                                              {"cat!  ", {}},
                                              {" wildcat!", {}}}) {
        e2e::Host host;
        host.write("list", e2e::list_bytes({wildcat, cat_in_middle}));
        // Sends one space for each expected hit, so the final q reaches the menu just when the
        // number of hits is right.
        std::string keys = "sa" + test.needle + "\n" + std::string(test.shown.size(), ' ') + "q";
        auto result = e2e::run(host, keys);
        EXPECT_EQ(result.out, crlf(opening + typed_line(test.needle) + shown(test.shown) + menu + "q\n"))
            << test.needle;
    }
}

// An empty string is found in any field, yet each entry must be shown a single time.
TEST(Search, AnEmptyStringShowsEveryEntryOncePausingAfterEach) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2), e2e::sample_entry(3)};
    host.write("list", e2e::list_bytes(entries));
    std::vector<Entry> entries_shown = entries;
    // Only the sysop is folded because key f selects that field; the other fields keep their case.
    for (Entry& e : entries_shown) e.sysop = lower(e.sysop);
    // Enter in each of its forms ends the empty line.
    for (std::string line : {std::string("\n"), std::string("\r"), std::string("\r\n"), std::string("\r\0", 2)}) {
        // The keys a, b and c answer the three pauses and q the menu. "\r\n" and "\r\0" must each
        // count as one Enter: a leftover second byte would answer the first pause and push c on to
        // the menu.
        auto result = e2e::run(host, "sf" + line + "abcq");
        EXPECT_EQ(result.out, crlf(opening + typed_line("") + shown(entries_shown) + menu + "q\n"));
    }
}

TEST(Search, QAtTheSelectionAsksForNoString) {
    e2e::Host host;
    // With a list: nothing shown; the next byte answers the menu, not a string.
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}));
    // The second q would be taken as the start of a string if the selection did not return at
    // once, and the menu would not come back.
    for (std::string key : {"q", "Q"}) {
        auto result = e2e::run(host, "s" + key + "q");
        EXPECT_EQ(result.out, crlf(opening + menu + "q\n")) << key;
        EXPECT_EQ(result.status, 0);
    }
    // With a list that cannot be opened, the message about no entries is expected even though the
    // user quit at the selection.
    auto result = e2e::run(host, "sQq", std::vector<std::string>{"missing", "sam"});
    EXPECT_EQ(result.out, crlf(opening + e2e::no_entries + menu + "q\n"));
    EXPECT_EQ(result.status, 0);
}

TEST(Search, QAtAPauseStopsTheShowing) {
    e2e::Host host;
    std::vector<Entry> entries;
    for (int seed = 1; seed <= 5; ++seed) entries.push_back(e2e::sample_entry(seed));
    host.write("list", e2e::list_bytes(entries));
    std::vector<Entry> entries_shown = entries;
    for (Entry& e : entries_shown) e.name = lower(e.name);
    struct Case {
        std::string pauses;
        // Counts the entries displayed, including the one whose pause gets the Q: " q" passes the
        // first pause and stops at the second, giving 2.
        std::size_t shown;
    };
    for (const Case& test : std::vector<Case>{{"Q", 1}, {"q", 1}, {" q", 2}, {"xyzQ", 4}}) {
        // The empty string matches all five entries, so only the key at a pause can cut the
        // showing short. The last q answers the menu.
        auto result = e2e::run(host, "sc\n" + test.pauses + "q");
        std::vector<Entry> expected(entries_shown.begin(), entries_shown.begin() + test.shown);
        EXPECT_EQ(result.out, crlf(opening + typed_line("") + shown(expected) + menu + "q\n")) << test.pauses;
        EXPECT_EQ(result.status, 0);
    }
}

// A key outside the table still leads to the string's prompt. The empty string would match both
// entries under a valid key, so the lack of output comes from the key alone.
TEST(Search, AKeyThatIsNoSelectionShowsNothing) {
    e2e::Host host;
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2)}));
    // G and g lie just past the last valid key, and 0xE1 is 'a' with its top bit set. The zero
    // byte needs the counted constructor, as a literal would end there. The three bytes of
    // "\x1b[A" must be taken as one key, or "[A" would be echoed as the string.
    for (const std::string& key :
         std::vector<std::string>{"x", "g", "G", "1", "\r", std::string(1, '\0'), "\xe1", "\x1b", "\x1b[A"}) {
        auto result = e2e::run(host, "s" + key + "\rq");
        // The key is printed as a number because several of them are not printable.
        EXPECT_EQ(result.out, crlf(opening + typed_line("") + menu + "q\n")) << int(key[0]);
        EXPECT_EQ(result.status, 0);
    }
}

// The failure shows only after the string has been typed, and the program then returns to the menu
// and ends normally with status 0.
TEST(Search, NoEntriesWhenTheListCannotBeOpened) {
    e2e::Host host;
    host.mkdir("adir");
    for (std::string list : {"missing", "adir"}) {
        auto result = e2e::run(host, "sawild\nq", std::vector<std::string>{list, "sam"});
        EXPECT_EQ(result.out, crlf(opening + typed_line("wild") + e2e::no_entries + menu + "q\n")) << list;
        EXPECT_EQ(result.status, 0);
    }
    // A search must not create the list it failed to open.
    EXPECT_FALSE(host.exists("missing"));
}

TEST(Search, ALongLineKeepsAndEchoesItsFirst20CharactersOnly) {
    e2e::Host host;
    Entry full = e2e::sample_entry(1);
    full.software = "RemoteAccess Plus 2";  // 19 characters, 20 with its trailing space
    // Guards the limit from below: with 18 characters or fewer kept, the string would match this
    // entry as well, since its field reads "remoteaccess plus " with the space added.
    Entry shorter = e2e::sample_entry(2);
    shorter.software = "RemoteAccess Plus";
    host.write("list", e2e::list_bytes({full, shorter}));
    Entry full_shown = full;
    full_shown.software = "remoteaccess plus 2";
    // Were the rest kept, its Q would answer the pause and its q the menu.
    auto result = e2e::run(host, "saREMOTEACCESS PLUS 2 Qq and more\n q");
    // The echo stops after the space that follows the 2, which is the 20th character. One more
    // kept character would be Q, and then neither entry would match.
    EXPECT_EQ(result.out, crlf(opening + typed_line("REMOTEACCESS PLUS 2 ") + shown({full_shown}) + menu + "q\n"));
    EXPECT_EQ(result.status, 0);
}

TEST(Search, AZeroByteInTheStringIsDropped) {
    e2e::Host host;
    Entry wildcat = e2e::sample_entry(0);
    host.write("list", e2e::list_bytes({wildcat, e2e::sample_entry(1)}));
    Entry wildcat_shown = wildcat;
    wildcat_shown.software = "wildcat!";
    // The explicit length carries the zero byte into the input; a plain literal would stop at
    // "sawi". Echo and match both behave as if "wild" had been typed.
    auto result = e2e::run(host, std::string("sawi\0ld\n q", 11));
    EXPECT_EQ(result.out, crlf(opening + typed_line("wild") + shown({wildcat_shown}) + menu + "q\n"));
}

// Cuts the input off at each place where a search waits for a key. The program must stop there
// with status 1, print nothing more and leave the list as it was.
TEST(Search, EndOfInputEndsTheProgram) {
    e2e::Host host;
    std::vector<Entry> entries = {e2e::sample_entry(1), e2e::sample_entry(2)};
    std::string list = e2e::list_bytes(entries);
    host.write("list", list);
    // Only the first entry is expected, since the input ends at the pause after it.
    std::vector<Entry> first_shown = {entries[0]};
    first_shown[0].name = lower(first_shown[0].name);
    struct Case {
        std::string input, out;
    };
    // The input ends at the selection, at the empty prompt, within the string and at a pause. In
    // the third case no search takes place, because no Enter ended the line.
    for (const Case& test : std::vector<Case>{
             {"s", opening},
             {"sa", opening + search_prompt},
             {"sawild", opening + search_prompt + "wild"},
             {"sc\n", opening + typed_line("") + shown(first_shown)},
         }) {
        auto result = e2e::run(host, test.input);
        EXPECT_FALSE(result.timed_out) << test.input;
        EXPECT_EQ(result.status, 1) << test.input;
        EXPECT_EQ(result.out, crlf(test.out)) << test.input;
        EXPECT_EQ(host.read("list"), list);
    }
}

TEST(Search, OnATerminalTheProgramEchoesAndEditsTheString) {
    e2e::Host host;
    Entry wildcat = e2e::sample_entry(0);
    host.write("list", e2e::list_bytes({wildcat, e2e::sample_entry(1)}));
    Entry wildcat_shown = wildcat;
    wildcat_shown.software = "wildcat!";
    e2e::PtySession session(host);
    // The read returns all output up to the end of the menu, so comparing for equality also
    // catches stray bytes before it.
    EXPECT_EQ(session.read_until("(Q)uit: "), crlf(menu));
    session.send("s");
    EXPECT_EQ(session.read_until("quit: "), crlf("s\n" + search_selection));
    // The selection key is not echoed.
    session.send("a");
    // Waits for the prompt before sending the string, so its echo can be checked apart from the
    // prompt.
    EXPECT_EQ(session.read_until("]\r\n "), crlf(search_prompt));
    // The program echoes the line and applies the erase key; Enter ends it.
    session.send(
        "wilx\x7f"
        "d\r");
    // Erasing x is echoed as backspace, space, backspace, which leaves "wil" for the d to
    // complete. The literal sent is split after \x7f because d is a hex digit and would otherwise
    // join the escape.
    EXPECT_EQ(session.read_until(crlf(search_pause)), "wilx\b \bd\r\n" + crlf(shown({wildcat_shown})));
    // One key answers the pause, and the terminal does not echo it.
    session.send("x");
    EXPECT_EQ(session.read_until("(Q)uit: "), crlf(menu));
    session.send("q");
    EXPECT_EQ(session.wait_exit(), "q\r\n");
    EXPECT_EQ(session.result().status, 0);
    // The program changes the terminal's mode while it runs, and must put back the one recorded
    // before it started.
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

TEST(Search, OnATerminalAStringTypedAheadOfItsPromptIsTakenAndEchoed) {
    e2e::Host host;
    Entry owl = e2e::sample_entry(2);  // "Night Owl 2"
    host.write("list", e2e::list_bytes({e2e::sample_entry(1), owl}));
    Entry owl_shown = owl;
    owl_shown.name = "night owl 2";
    e2e::PtySession session(host);
    session.read_until("(Q)uit: ");
    // Everything in one go, as a fast typist or a script sends it.
    session.send("sc owl\r");
    std::string out = session.read_until(crlf(search_pause));
    // The echo of " owl" must come once and after the prompt, though its bytes arrived earlier.
    // The leading space is part of the string and matches the one in "night owl 2".
    EXPECT_EQ(out, crlf("s\n" + search_selection + search_prompt) + " owl\r\n" + crlf(shown({owl_shown})));
    // This q ends the showing at the pause; the next one answers the menu.
    session.send("q");
    session.read_until("(Q)uit: ");
    session.send("q");
    session.wait_exit();
    EXPECT_EQ(session.result().status, 0);
    EXPECT_TRUE(e2e::same_mode(session.mode(), session.mode_before()));
}

}  // namespace
