// kelvora-admin import, end to end: where the entries go, what is refused,
// and a round trip through export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>

#include "admin/csv.h"
#include "list/cp437.h"
#include "list/list_format.h"
#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;

// The entry that comes first in both good files, as the list stores it: UTF-8 é and ╔═╗ there, one
// CP437 byte for each character here. The owner is a parameter for the case where --owner replaces
// it.
Entry cafe(const std::string& owner = "ann") {
    Entry e = sample_entry(7, owner);
    e.name = "Caf\x82 \xC9\xCD\xBB";
    return e;
}

// The second entry has its keys in the reverse order, so fields must be found by name. The line
// end after the first entry matters too: the test of bad entries looks for it to cut that entry
// out.
const std::string good_json =
    R"([{"name":"Café ╔═╗","phone":"555-0117","baud":"2400","hours":"24 hours","os":"OS/2","software":"Opus",)"
    R"("features1":"Files and messages, board 7","features2":"Echomail, doors","sysop":"Sysop Number 7",)"
    R"("owner":"ann","voice":"555-0217"},)"
    "\n"
    R"({"voice":"555-0211","owner":"sam","sysop":"Sysop Number 1","features2":"Echomail, doors",)"
    R"("features1":"Files and messages, board 1","software":"Waffle","os":"Unix","hours":"24 hours","baud":"2400",)"
    R"("phone":"555-0111","name":"The Keep 1"}])";

// The voice column comes first, so columns must be matched by the header and not by position. The
// last row ends in a bare LF and the others in CRLF; both must be accepted.
const std::string good_csv =
    "voice,name,phone,baud,hours,os,software,features1,features2,sysop,owner\r\n"
    "555-0217,Café ╔═╗,555-0117,2400,24 hours,OS/2,Opus,\"Files and messages, board 7\",\"Echomail, doors\","
    "Sysop Number 7,ann\r\n"
    "555-0211,The Keep 1,555-0111,2400,24 hours,Unix,Waffle,\"Files and messages, board 1\",\"Echomail, "
    "doors\",Sysop Number 1,sam\n";

// Each import is followed by a caller's Add, which must land right after
// the imported entries, where every reader sees it: not after a partial
// entry's lines nor behind a Ctrl-Z that the import kept.
TEST(AdminImport, WhereTheEntriesGo) {
    const std::string imported = list_bytes({cafe(), sample_entry(1)});
    const std::string old = list_bytes({sample_entry(3), sample_entry(4)});
    const std::string partial = "Partial\r\n555\r\n";
    struct Case {
        const char* what;
        bool list_exists;
        std::string list;
        std::string file;
        std::vector<std::string> options;
        std::string after;
        std::size_t kept_at_end = 0;  // bytes of after that stay after what is added
    } cases[] = {
        {"a new list", false, "", "good.json", {}, imported},
        {"an empty list", true, "", "good.json", {}, imported},
        {"after the entries", true, old, "good.json", {}, old + imported},
        {"from CSV", true, old, "good.csv", {}, old + imported},
        {"before a partial entry", true, old + partial, "good.json", {}, old + imported + partial, partial.size()},
        {"before a Ctrl-Z",
         true,
         old + "\x1a"
               "hidden",
         "good.json",
         {},
         old + imported +
             "\x1a"
             "hidden",
         7},
        {"after ending the last line", true, old.substr(0, old.size() - 2), "good.json", {}, old + imported},
        {"with one owner for all",
         true,
         old,
         "good.csv",
         {"--owner", "bob"},
         old + list_bytes({cafe("bob"), sample_entry(1, "bob")})},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        if (c.list_exists) host.write("list", c.list);
        host.write("good.json", good_json);
        host.write("good.csv", good_csv);
        std::vector<std::string> args{"import", "list", c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, "Added 2 entries to list.\n") << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(host.read("list"), c.after) << c.what;
        EXPECT_EQ(host.files().size(), 4u) << c.what;  // the list, its lock file, and the two inputs

        Entry added = sample_entry(9, "sam");
        e2e::Result door = e2e::run(host, "a" + e2e::typed(added) + "yq", {"list", "sam"});
        EXPECT_EQ(door.status, 0) << c.what << ": " << door;
        std::size_t at = c.after.size() - c.kept_at_end;
        EXPECT_EQ(host.read("list"), c.after.substr(0, at) + list_bytes({added}) + c.after.substr(at))
            << c.what << ": the Add after the import";
    }
}

TEST(AdminImport, BadEntriesAreReportedAndNothingIsAdded) {
    // find gives the index p of the closing brace, and substr(1, p) takes p characters from index
    // 1, so the brace at p is the last one taken: the good entry without the opening bracket. Four
    // bad ones follow: one with several faults, one with most fields missing, a bare number, and
    // one whose name is a number. In the raw literal, \t is two characters, which the JSON parser
    // turns into a tab.
    const std::string bad_json =
        "[" + good_json.substr(1, good_json.find("},\n")) + ",\n" +
        R"({"name":"Far too long a name for Add","phone":"☺","baud":"2400","hours":"","os":"","software":"",)"
        R"("features1":"","features2":"tab\there","sysop":"","owner":"","voice":"","colour":"red"},)"
        "\n"
        R"({"name":"x"}, 42, {"name":7,"phone":"","baud":"","hours":"","os":"","software":"","features1":"",)"
        R"("features2":"","sysop":"","owner":"z","voice":""}])";
    // One line for each bad entry, its faults joined by semicolons. Empty hours or os are no
    // fault, but an empty owner is. The name "Far too long a name for Add" has 27 characters
    // against the 19 allowed. The hint about --owner comes with the missing fields when owner is
    // among them.
    const std::string report =
        "kelvora-admin: bad.json: entry 2: unknown field \"colour\"; name is 27 characters, more than 19; phone: "
        "U+263A is not in CP437; features2: a control character (U+0009); the owner is empty\n"
        "kelvora-admin: bad.json: entry 3: no phone, baud, hours, os, software, features1, features2, sysop, owner, "
        "voice; --owner gives every entry one\n"
        "kelvora-admin: bad.json: entry 4: the entry is a number, not an object\n"
        "kelvora-admin: bad.json: entry 5: name is a number, not a text\n";
    const std::string old = list_bytes({sample_entry(3)});
    // Without --skip-bad one bad entry stops the good one too, and the status is 1. With it the
    // faults are still reported, but the status is 0 and ann's entry is stored. With --dry-run as
    // well, the counts are the same and the list is not changed.
    struct Case {
        std::vector<std::string> options;
        std::string out, err;
        int status;
        std::string after;
    } cases[] = {
        {{},
         "",
         report + "kelvora-admin: bad.json: 4 entries cannot be stored; nothing added (--skip-bad adds the others)\n",
         1,
         old},
        {{"--skip-bad"}, "Added 1 entry to list; 4 entries left out.\n", report, 0, old + list_bytes({cafe()})},
        {{"--skip-bad", "--dry-run"}, "Would add 1 entry to list; 4 entries left out.\n", report, 0, old},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", old);
        host.write("bad.json", bad_json);
        std::vector<std::string> args{"import", "list", "bad.json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, c.out) << c.options.size();
        EXPECT_EQ(run.err, c.err) << c.options.size();
        EXPECT_EQ(run.status, c.status) << c.options.size();
        EXPECT_EQ(host.read("list"), c.after) << c.options.size();
    }
}

// A value's limit counts CP437 characters after conversion from UTF-8: a
// value of exactly the limit, its first character two bytes in UTF-8, is
// stored; one character more is refused, in JSON and CSV alike.
TEST(AdminImport, EachFieldTakesItsLimitAndNotOneCharacterMore) {
    // The same table drives both the field under test and the building of the input file, so it
    // must name all eleven fields; one left out would be reported as missing.
    struct Limit {
        const char* field;
        std::size_t characters;
        std::string Entry::*value;
    } limits[] = {
        {"name", 19, &Entry::name},
        {"phone", 14, &Entry::phone},
        {"baud", 7, &Entry::baud},
        {"hours", 19, &Entry::hours},
        {"os", 19, &Entry::os},
        {"software", 19, &Entry::software},
        {"features1", 63, &Entry::features1},
        {"features2", 63, &Entry::features2},
        {"sysop", 29, &Entry::sysop},
        {"owner", 1023, &Entry::owner},
        {"voice", 14, &Entry::voice},
    };
    for (const char* format : {"json", "csv"}) {
        for (const Limit& limit : limits) {
            // Zero extra characters must be stored and one extra must be refused, which pins the
            // limit from both sides.
            for (std::size_t extra : {0, 1}) {
                SCOPED_TRACE(std::string(format) + " " + limit.field + (extra ? ", one more" : ", the limit"));
                const std::size_t length = limit.characters + extra;
                Entry utf8 = sample_entry(1), stored = sample_entry(1);
                // At the limit of 19 the file's value is 20 bytes of UTF-8 but 19 characters, so a
                // check on the raw bytes would wrongly refuse it.
                utf8.*limit.value = "\xC3\xA9" + std::string(length - 1, 'x');  // U+00E9, 0x82 in CP437
                stored.*limit.value = "\x82" + std::string(length - 1, 'x');
                std::string file = std::string("in.") + format, bytes;
                // For JSON this loop writes the whole entry; for CSV it writes just the header,
                // and the row follows below. An empty bytes marks the first field, which opens the
                // array or goes without a comma.
                for (const Limit& l : limits) {
                    if (std::string(format) == "json")
                        bytes +=
                            (bytes.empty() ? "[{\"" : ",\"") + std::string(l.field) + "\":\"" + utf8.*l.value + "\"";
                    else
                        bytes += (bytes.empty() ? "" : ",") + std::string(l.field);
                }
                if (std::string(format) == "json") {
                    bytes += "}]";
                } else {
                    bytes += "\r\n";
                    // bytes already holds the header here, so the first value is known by its
                    // address: limits decays to a pointer to its first element. All values are
                    // quoted, as the sample's features hold commas.
                    for (const Limit& l : limits) bytes += (&l == limits ? "\"" : ",\"") + utf8.*l.value + "\"";
                    bytes += "\r\n";
                }
                e2e::Host host;
                host.write(file, bytes);
                admin_e2e::Run run = admin(host, {"import", "list", file});
                if (!extra) {
                    EXPECT_EQ(run.out, "Added 1 entry to list.\n") << run;
                    EXPECT_EQ(run.status, 0);
                    // The list did not exist before the run, so these bytes are all that import
                    // wrote.
                    EXPECT_EQ(host.read("list"), list_bytes({stored}));
                    continue;
                }
                // The owner has a message of its own that counts bytes. They are counted after
                // conversion: 1024 characters starting with é are 1025 bytes in the file, yet the
                // message says 1024.
                std::string why = std::string(limit.field) == "owner"
                                      ? "the owner is 1024 bytes, more than 1023"
                                      : std::string(limit.field) + " is " + std::to_string(length) +
                                            " characters, more than " + std::to_string(limit.characters);
                // CSV names the line of the entry too.
                std::string where = file + (std::string(format) == "csv" ? ":2" : "");
                EXPECT_EQ(run.err, "kelvora-admin: " + where + ": entry 1: " + why + "\nkelvora-admin: " + file +
                                       ": 1 entry cannot be stored; nothing added (--skip-bad adds the others)\n")
                    << run;
                EXPECT_EQ(run.status, 1);
                // A refused import must not leave an empty list behind where there was none.
                EXPECT_FALSE(host.exists("list"));
            }
        }
    }
}

TEST(AdminImport, FilesItCannotRead) {
    // A file that cannot be read as a whole ends with status 2, unlike the 1 for bad entries in a
    // readable file. The JSON messages include the parser library's own words, so a library that
    // words them differently breaks these cases. Its columns count from 1: the nine characters of
    // the first input end at column 9, and the missing tenth is reported.
    struct Case {
        std::string file, format, bytes, err;
    } cases[] = {
        {"in.json", "json", "[{\"name\":",
         "in.json: not valid JSON: parse error at line 1, column 10: syntax error "
         "while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal; nothing added"},
        {"in.json", "json", "{\"name\":\"x\"}", "in.json: not an array of entries; nothing added"},
        {"in.json", "json", "[\"\xff\"]",
         "in.json: not valid JSON: parse error at line 1, column 3: syntax error "
         "while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
         "'\"\xff'; nothing added"},
        {"in.csv", "csv", "name,colour\r\n",
         "in.csv: line 1: unknown column \"colour\" (the columns are name, phone, baud, hours, os, software, "
         "features1, features2, sysop, owner, voice); nothing added"},
        {"in.csv", "csv", "name,name\r\n", "in.csv: line 1: column name is given twice; nothing added"},
        {"in.csv", "csv", "name,phone\r\n",
         "in.csv: line 1: no column baud, hours, os, software, features1, features2, sysop, owner, voice (--owner "
         "gives every entry one); nothing added"},
        {"in.csv", "csv", "name,phone,baud,hours,os,software,features1,features2,sysop,voice\r\n",
         "in.csv: line 1: no column owner (--owner gives every entry one); nothing added"},
        {"in.csv", "csv", "", "in.csv: no header line; nothing added"},
        {"in.csv", "csv", "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n\"open",
         "in.csv: line 2: a quote that is never closed; nothing added"},
        {"missing.json", "json", "", "missing.json: No such file or directory"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", list_bytes({sample_entry(1)}));
        // The missing file is the one case that must not be written, so that opening it fails.
        if (c.file != "missing.json") host.write(c.file, c.bytes);
        admin_e2e::Run run = admin(host, {"import", "list", c.file, "--format", c.format});
        EXPECT_EQ(run.out, "") << c.bytes;
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n") << c.bytes;
        EXPECT_EQ(run.status, 2) << c.bytes;
        EXPECT_EQ(host.read("list"), list_bytes({sample_entry(1)}));
        // A successful import leaves its lock file behind, so none here shows that the input was
        // rejected before the list was locked.
        EXPECT_FALSE(host.exists("list.lock"));
    }
}

TEST(AdminImport, FromStandardInput) {
    e2e::Host host;
    // A dash stands for standard input, which has no extension to tell the format by, so --format
    // names it.
    admin_e2e::Run run = admin(host, {"import", "list", "-", "--format", "csv"}, good_csv);
    EXPECT_EQ(run.out, "Added 2 entries to list.\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(host.read("list"), list_bytes({cafe(), sample_entry(1)}));
    EXPECT_EQ(host.files().size(), 2u) << "the list and its lock, and nothing that held the input";
}

// A 64 MB value is refused under an address space too small to hold it a
// few times over: no value is held past its field's limit.
TEST(AdminImport, AHugeValueIsRefusedWithoutBeingHeld) {
    if (e2e::address_sanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
    // 64 << 20 is 67108864 bytes, the number the messages below must give.
    const std::string huge(std::size_t{64} << 20, 'x');
    std::string escapes;
    // Each turn adds two characters, a backslash and an n, so 32 << 20 turns make 67108864 bytes
    // of JSON text but half as many decoded characters. The expected message gives the first
    // number: length is counted as written in the file.
    for (std::size_t i = 0; i < (std::size_t{32} << 20); ++i) escapes += "\\n";
    // The phone is pasted in as raw JSON text, so callers must pass quotes and special characters
    // already escaped.
    auto json_entry = [](const std::string& phone) {
        return R"([{"name":"a","phone":")" + phone + R"(","baud":"","hours":"","os":"","software":"",)" +
               R"("features1":"","features2":"","sysop":"","owner":"sam","voice":""}])";
    };
    struct Case {
        std::string file, bytes, err;
    } cases[] = {
        {"in.csv",
         "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\na,\"" + huge +
             "\",c,d,e,f,g,h,i,sam,k\r\n",
         "in.csv:2: entry 1: phone is 67108864 bytes, more than 14 characters\n"},
        {"in.json",
         R"([{"name":"a","phone":")" + huge + R"(\"\u00e9","baud":"","hours":"","os":"","software":"",)" +
             R"("features1":"","features2":"","sysop":"","owner":"sam","voice":""}])",
         "in.json: entry 1: phone is 67108872 bytes, more than 14 characters\n"},
        {"in.json", "[{\"" + huge + "\":\"x\"}]", ""},
        {"in.json", json_entry(escapes), "in.json: entry 1: phone is 67108864 bytes, more than 14 characters\n"},
        // Held short just where an escape begins: the parser still sees whole escapes.
        {"in.json", json_entry(std::string(4095, 'x') + "\\\"" + std::string(10, 'y')),
         "in.json: entry 1: phone is 4107 bytes, more than 14 characters\n"},
        {"in.json", json_entry(std::string(4094, 'x') + "\\u00e9" + std::string(10, 'y')),
         "in.json: entry 1: phone is 4110 bytes, more than 14 characters\n"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write(c.file, c.bytes);
        host.write("list", list_bytes({sample_entry(1)}));
        // The last argument, 96 << 20 bytes, is the address space limit: one copy of the 64 MB
        // value could fit, two could not.
        admin_e2e::Run run = admin(host, {"import", "list", c.file}, "", -1, 96L << 20);
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "kelvora-admin: " + c.file +
                                   ": 1 entry cannot be stored; nothing added (--skip-bad adds the others)\n");
        } else {
            // A name is held short too: the message names the field as it was read.
            EXPECT_NE(run.err.find("; unknown field \"xxxx"), std::string::npos) << run.err.substr(0, 200);
            // The bound shows that the message does not repeat the whole 64 MB name.
            EXPECT_LT(run.err.size(), 20000u);
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(host.read("list"), list_bytes({sample_entry(1)}));
    }
}

// A named JSON file is read by a parser of its own, for speed; standard
// input in a dry run by the general parser. Both must take the same files,
// give the same entries and say the same of each, byte for byte: a table
// of what the format allows and refuses, and random changes to an entry.
TEST(AdminImport, AJsonFileReadsAsTheGeneralParserReadsIt) {
    const std::string entry = R"({"name":"a","phone":"b","baud":"c","hours":"d","os":"e","software":"f",)"
                              R"("features1":"g","features2":"h","sysop":"i","owner":"sam","voice":"k"})";
    const std::string cut(4094, 'x');
    auto with_phone = [&](const std::string& phone) {
        return "[" + entry.substr(0, entry.find(R"("b")")) + "\"" + phone + "\"" +
               entry.substr(entry.find(R"("b")") + 3) + "]";
    };
    struct Case {
        const char* what;
        std::string json;
    } cases[] = {
        {"an entry", "[" + entry + "]"},
        {"two, with blanks of every kind", "\xEF\xBB\xBF [\t" + entry + " ,\r\n" + entry + "\n]\n"},
        {"an empty array", "[]"},
        {"scalars and arrays as entries", "[1,-0.5e+3,true,false,null,\"x\",[],[1,{\"name\":2}]," + entry + "]"},
        {"values that are no text", R"([{"name":1,"phone":{"a":[1]},"baud":[],"hours":null,"os":true}])"},
        {"a field twice and one unknown", R"([{"name":"a","name":"b","colour":"c","owner":"sam"}])"},
        {"escapes", with_phone(R"(\"\\\/\b\f\n\r\t\u0041\u00e9\u2550\ud83d\ude00\u0000)")},
        {"numbers of every size", "[0,12345678901234567890,1e308,-1E-400,1.5e999]"},
        {"a huge integer", "[" + std::string(400, '9') + "]"},
        {"UTF-8 of two, three and four bytes", with_phone("\xC3\xA9\xE2\x95\x90\xF0\x9F\x98\x80")},
        {"an overlong UTF-8 byte", with_phone("\xC0\x80")},
        {"a surrogate in UTF-8", with_phone("\xED\xA0\x80")},
        {"a byte no UTF-8 has", with_phone("\xF5\x80\x80\x80")},
        {"a lone continuation byte", with_phone("a\x80")},
        {"a character cut short", with_phone("\xE2\x95")},
        {"a control byte", with_phone("a\tb")},
        {"a lone low surrogate", with_phone(R"(\udc00)")},
        {"a high surrogate alone", with_phone(R"(\ud83dx)")},
        {"a bad escape", with_phone(R"(\x)")},
        {"short hex", with_phone(R"(\u12)")},
        {"held short after a character of three bytes", with_phone(cut + "\xE2\x95\x90" + "yy")},
        {"held short inside a character", with_phone(cut + "a\xE2\x95\x90" + "yy")},
        {"held short before a bad byte", with_phone(cut + "ab\xFF\x01" + R"(\q)")},
        {"held short before a lone continuation byte", with_phone(cut + "ab\x80yy")},
        {"held short between surrogates", with_phone(cut.substr(6) + R"(\ud83d\ude00)" + "y")},
        {"a key held short", "[{\"" + cut + "yyyy\":\"x\"}]"},
        {"a trailing comma", "[" + entry + ",]"},
        {"text after the array", "[" + entry + "] x"},
        {"two arrays", "[][]"},
        {"an object", R"({"name":"x"})"},
        {"a string alone", R"("x")"},
        {"a bad literal", "[tru]"},
        {"a leading zero", "[01]"},
        {"a bad number", "[-]"},
        {"a bad byte order mark", "\xEF\xBB[]"},
        {"nothing", ""},
        {"blanks only", " \n"},
        {"cut off", "[" + entry.substr(0, 40)},
        {"a missing colon", R"([{"name" "a"}])"},
        {"a key that is no text", R"([{name:"a"}])"},
        {"a zero byte", std::string("[\0]", 3)},
    };
    std::vector<std::string> inputs;
    for (const Case& c : cases) inputs.push_back(c.json);
    // Random changes to a list of two entries: bytes of the format put in,
    // taken out or changed.
    std::mt19937 random(5);
    const std::string bytes = std::string("[]{}\",:\\u0e1 \xC3\xA9\xFF", 16) + std::string(1, '\0');
    for (int i = 0; i < 150; ++i) {
        std::string json = "[" + entry + "," + entry + "]";
        for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
            std::size_t at = random() % json.size();
            char byte = bytes[random() % bytes.size()];
            switch (random() % 3) {
                case 0: json.insert(at, 1, byte); break;
                case 1: json.erase(at, 1); break;
                default: json[at] = byte; break;
            }
        }
        inputs.push_back(json);
    }
    e2e::Host host;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& json = inputs[i];
        std::string what = i < std::size(cases) ? cases[i].what : "changed at random: " + json;
        host.write("in.json", json);
        admin_e2e::Run file = admin(host, {"import", "list", "in.json", "--dry-run"});
        admin_e2e::Run piped = admin(host, {"import", "list", "-", "--format", "json", "--dry-run"}, json);
        std::string err = piped.err;
        for (std::size_t at = 0; (at = err.find("kelvora-admin: -:", at)) != std::string::npos;)
            err.replace(at, 17, "kelvora-admin: in.json:");
        EXPECT_EQ(file.out, piped.out) << what;
        EXPECT_EQ(file.err, err) << what;
        EXPECT_EQ(file.status, piped.status) << what;
    }
}

// Export, then import into an empty list: the same bytes, in either format.
TEST(AdminImport, RoundTripOfTenThousandEntries) {
    e2e::Host host;
    std::vector<Entry> entries;
    // The remainders mix the hard values in different combinations, and entry 0 gets all of them:
    // shade characters from the upper half of CP437, an empty value, and a sysop with quotes, a
    // comma and a trailing blank that must not be trimmed.
    for (int i = 0; i < 10000; ++i) {
        Entry e = sample_entry(i, i % 3 ? "sam" : "ann");
        if (i % 7 == 0) e.name = "Caf\x82 \xB0\xB1\xB2 " + std::to_string(i);
        if (i % 11 == 0) e.features2 = "";
        if (i % 13 == 0) e.sysop = "\"Q\", the sysop ";
        entries.push_back(e);
    }
    const std::string list = list_bytes(entries);
    host.write("list", list);
    for (const char* format : {"json", "csv"}) {
        std::string file = std::string("export.") + format;
        admin_e2e::Run exported = admin(host, {"export", "list", "--format", format});
        // Stops the test here, since importing the output of a failed export would only add
        // misleading failures.
        ASSERT_EQ(exported.status, 0) << exported.err;
        host.write(file, exported.out);
        // The copy is named after the format, so each turn imports into a list that does not exist
        // yet.
        admin_e2e::Run run = admin(host, {"import", std::string("copy.") + format, file});
        EXPECT_EQ(run.out, std::string("Added 10000 entries to copy.") + format + ".\n");
        EXPECT_EQ(run.err, "");
        // Compared inside EXPECT_TRUE so that a failure does not print, or try to diff, two lists
        // of ten thousand entries.
        EXPECT_TRUE(host.read(std::string("copy.") + format) == list) << format;
    }
}

// Random entries within the limits, with every byte a value may hold, and
// a few a character too long: read from JSON as export writes it, from the
// same JSON with its fields in another order, blanks between its tokens and
// characters escaped, and from CSV quoted where it must be and where it
// need not. Each gives the list the good entries make, and both JSONs the
// same messages.
TEST(AdminImport, EveryWayOfWritingTheEntriesGivesTheSameList) {
    std::mt19937 random(31);
    const std::size_t limits[field_count] = {19, 14, 7, 19, 19, 19, 63, 63, 29, 20, 14};
    auto text = [&](std::size_t length, bool owner) {
        std::string value;
        bool ascii = owner || random() % 2;
        while (value.size() < length) {
            unsigned byte = ascii ? 0x20 + random() % 0x5F : 0x20 + random() % 0xE0;
            if (byte != 0x7F) value += static_cast<char>(byte);
        }
        return value;
    };
    // A character in JSON: quotes and backslashes escaped one way or the
    // other, any other character as \uXXXX at times.
    auto json_string = [&](const std::string& utf8, int escape_one_in) {
        std::string out = "\"";
        for (std::size_t at = 0; at < utf8.size();) {
            std::size_t length = cp437::utf8_length(static_cast<unsigned char>(utf8[at]));
            char32_t c;
            cp437::decode_utf8(std::string_view(utf8).substr(at, length), c);
            bool must = c == '"' || c == '\\';
            if ((must && random() % 2) || random() % escape_one_in == 0) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
                out += hex;
            } else if (must) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '/' && random() % 2) {
                out += "\\/";
            } else {
                out.append(utf8, at, length);
            }
            at += length;
        }
        return out + "\"";
    };
    std::vector<Entry> good;
    std::string compact = "[", spaced = "[ ",
                csv = "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n";
    for (int n = 0; n < 10000; ++n) {
        std::string values[field_count];
        bool bad = random() % 50 == 0;
        int too_long = static_cast<int>(random() % field_count);
        for (int i = 0; i < field_count; ++i) {
            bool owner = i == static_cast<int>(Field::owner);
            std::size_t length = bad && i == too_long ? limits[i] + 1 : random() % (limits[i] + 1);
            values[i] = text(owner && length == 0 ? 1 : length, owner);
        }
        if (bad && too_long == static_cast<int>(Field::owner)) values[too_long] = "";
        if (!bad)
            good.push_back(Entry{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
                                 values[8], values[9], values[10]});
        int order[field_count];
        for (int i = 0; i < field_count; ++i) order[i] = i;
        std::shuffle(std::begin(order), std::end(order), random);
        compact += n ? ",\n{" : "\n{";
        spaced += n ? " ,\r\n {" : "\t{";
        std::string line;
        for (int i = 0; i < field_count; ++i) {
            std::string utf8 = cp437::to_utf8(values[i]);
            std::string name = field_name(static_cast<Field>(i));
            compact += (i ? ",\"" : "\"") + name + "\":" + json_string(utf8, 200);
            std::string spaced_name = field_name(static_cast<Field>(order[i]));
            spaced +=
                (i ? " , \"" : " \"") + spaced_name + "\" :\t" + json_string(cp437::to_utf8(values[order[i]]), 10);
            std::string field;
            csv::add_field(utf8, field, true);
            if (field.find('"') == std::string::npos && random() % 3 == 0) field = "\"" + field + "\"";
            line += (i ? "," : "") + field;
        }
        compact += "}";
        spaced += " }";
        csv += line + (random() % 2 ? "\r\n" : "\n");
    }
    compact += "\n]\n";
    spaced += " ]";
    e2e::Host host;
    host.write("compact.json", compact);
    host.write("spaced.json", spaced);
    host.write("entries.csv", csv);
    const std::string list = list_bytes(good);
    admin_e2e::Run first = admin(host, {"import", "one", "compact.json", "--skip-bad"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(host.read("one") == list);
    admin_e2e::Run second = admin(host, {"import", "two", "spaced.json", "--skip-bad"});
    std::string out = first.out;
    out.replace(out.find(" to one"), 7, " to two");
    EXPECT_EQ(second.out, out);
    std::string err = second.err;
    for (std::size_t at = 0; (at = err.find("spaced.json", at)) != std::string::npos;)
        err.replace(at, 11, "compact.json");
    EXPECT_EQ(err, first.err);
    EXPECT_TRUE(host.read("two") == list);
    admin_e2e::Run third = admin(host, {"import", "three", "entries.csv", "--skip-bad"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(host.read("three") == list);
}

}  // namespace
