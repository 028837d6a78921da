// An entry's address: where it is found, how it is normalised, and which
// ones are malformed.
#include "list/address.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Checks how an address is found in one field of an entry, how an entry's address is chosen among
// its fields, and that odd input still gives a usable result. The first two tests are tables: a
// row goes through field_address or entry_address, its kind is compared first, and that kind
// decides which other columns mean anything. The address found is compared through address_key and
// address_url, not member by member. The last test has no expected values; it feeds in generated
// bytes and checks that the key, the URL and the span agree with one another. No state passes from
// one test to another.
struct AddressCase {
    const char* what;
    // The same text can read differently by field: "bbs.example.com" is an address in the phone
    // field, while a comment line needs the scheme in front of it.
    Field field;
    std::string value;
    AddressKind kind;
    std::string key;      // address_key when sound
    // Here the port is left out when it is the scheme's default: telnet on 23 has none, but ssh on
    // 23 keeps ":23".
    std::string url;      // address_url when sound
    std::string problem;  // when malformed
    std::size_t start, length;
};

TEST(Address, SoundDirtyAndMalformed) {
    const Field f1 = Field::features1, f2 = Field::features2, ph = Field::phone;
    const AddressKind none = AddressKind::none, sound = AddressKind::sound, bad = AddressKind::malformed;
    // The dirty rows are expected to be sound too; they differ from the plain ones in needing
    // capitals, trailing dots, an empty port or leading zeros put right. A new row needs the span
    // of the raw text, and for an overlong port the message keeps the first 12 digits and then
    // "...".
    AddressCase cases[] = {
        // sound
        {"a telnet URL", f1, "telnet://bbs.example.com", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 24},
        {"with a port", f1, "telnet://a2k4.com:2300", sound, "telnet://a2k4.com:2300", "telnet://a2k4.com:2300", "", 0,
         22},
        {"ssh, its default port", f2, "ssh://bbs.example.com", sound, "ssh://bbs.example.com:22",
         "ssh://bbs.example.com", "", 0, 21},
        {"rlogin, its default port", f1, "rlogin://bbs.example.com", sound, "rlogin://bbs.example.com:513",
         "rlogin://bbs.example.com", "", 0, 24},
        {"the default port given", f1, "telnet://bbs.example.com:23", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 27},
        {"ssh on telnet's port", f1, "ssh://bbs.example.com:23", sound, "ssh://bbs.example.com:23",
         "ssh://bbs.example.com:23", "", 0, 24},
        {"within a sentence", f1, "Call us at telnet://bbs.example.com:2323 any time", sound,
         "telnet://bbs.example.com:2323", "telnet://bbs.example.com:2323", "", 11, 29},
        {"the first of two", f2, "ssh://one.example.com or telnet://two.example.com", sound, "ssh://one.example.com:22",
         "ssh://one.example.com", "", 0, 21},
        {"after a parenthesis", f1, "Web (telnet://bbs.example.com)", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 5, 25},
        {"between tags and quotes", f1, "<b>\"telnet://bbs.example.com\"</b>", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 4, 24},
        {"an address of digits", f1, "telnet://192.0.2.7:8023", sound, "telnet://192.0.2.7:8023",
         "telnet://192.0.2.7:8023", "", 0, 23},
        {"IPv6 in brackets", f1, "telnet://[2001:DB8::1]:2323", sound, "telnet://[2001:db8::1]:2323",
         "telnet://[2001:db8::1]:2323", "", 0, 27},
        {"a host in the phone field", ph, "bbs.example.com", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 15},
        {"a host and port in the phone field", ph, "xytri.com:2323", sound, "telnet://xytri.com:2323",
         "telnet://xytri.com:2323", "", 0, 14},
        {"a URL in the phone field", ph, "ssh://a.net", sound, "ssh://a.net:22", "ssh://a.net", "", 0, 11},
        // dirty
        {"the scheme and host in capitals", f1, "TELNET://BBS.Example.COM", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 24},
        {"a trailing blank in the phone field", ph, "bbs.example.com ", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 15},
        {"a colon and no port", f1, "telnet://bbs.example.com:", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 25},
        {"a colon and no port in the phone field", ph, "a2k4.com:", sound, "telnet://a2k4.com:23", "telnet://a2k4.com",
         "", 0, 9},
        {"a sentence's full stop", f1, "Try telnet://bbs.example.com:23.", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 4, 28},
        {"the host's trailing dot", f1, "telnet://bbs.example.com.:2323", sound, "telnet://bbs.example.com:2323",
         "telnet://bbs.example.com:2323", "", 0, 30},
        {"a comma after it", f1, "telnet://a.example.com, ssh://a.example.com", sound, "telnet://a.example.com:23",
         "telnet://a.example.com", "", 0, 23},
        {"the empty path", f1, "telnet://bbs.example.com:2323/", sound, "telnet://bbs.example.com:2323",
         "telnet://bbs.example.com:2323", "", 0, 30},
        {"a port with leading zeros", f1, "telnet://bbs.example.com:0023", sound, "telnet://bbs.example.com:23",
         "telnet://bbs.example.com", "", 0, 29},
        {"the read-back blank", f2, "ssh://bbs.example.com ", sound, "ssh://bbs.example.com:22",
         "ssh://bbs.example.com", "", 0, 21},
        // malformed
        {"no host", f1, "telnet://:99", bad, "", "", "no host name", 0, 12},
        {"nothing after the scheme", f1, "see telnet:// soon", bad, "", "", "no host name", 4, 9},
        {"port out of range", f1, "telnet://bbs.example.com:65536", bad, "", "", "port 65536 out of range (1 to 65535)",
         0, 30},
        {"port zero", f2, "ssh://bbs.example.com:0", bad, "", "", "port 0 out of range (1 to 65535)", 0, 23},
        {"a long port", f1, "telnet://a.com:99999999999999999999", bad, "", "",
         "port 999999999999... out of range (1 to 65535)", 0, 35},
        {"a port of letters", f1, "telnet://bbs.example.com:telnet", bad, "", "", "a port that is no number", 0, 31},
        {"a user name", f1, "ssh://guest@bbs.example.com", bad, "", "", "a user name before the host", 0, 27},
        {"a path", f1, "telnet://bbs.example.com/door", bad, "", "", "a path after the host", 0, 29},
        {"two colons", f1, "telnet://bbs.example.com:23:24", bad, "", "", "more than one colon", 0, 30},
        {"an empty part", f1, "telnet://bbs..example.com", bad, "", "", "an empty part between dots", 0, 25},
        {"a CP437 letter in the host", f1, "telnet://caf\x82.example.com", bad, "", "",
         "a character no host name holds", 0, 25},
        {"a bad port in the phone field", ph, "a2k4.com:99999", bad, "", "", "port 99999 out of range (1 to 65535)", 0,
         14},
        {"an unclosed bracket", f1, "telnet://[2001:db8::1", bad, "", "", "no ] after the IPv6 address", 0, 21},
        // none
        {"a phone number", ph, "555-0111", none, "", "", "", 0, 0},
        {"a phone number with dots", ph, "555.0111", none, "", "", "", 0, 0},
        {"letters without a dot", ph, "1-800-FLOWERS", none, "", "", "", 0, 0},
        {"a host and a blank", ph, "see bbs.ex.com", none, "", "", "", 0, 0},
        {"the empty phone", ph, "", none, "", "", "", 0, 0},
        {"a comment without a URL", f1, "Files, messages and bbs.example.com", none, "", "", "", 0, 0},
        {"a scheme inside a word", f1, "mytelnet://bbs.example.com", none, "", "", "", 0, 0},
        {"a web address", f1, "http://bbs.example.com", none, "", "", "", 0, 0},
        {"not a field for addresses", Field::sysop, "telnet://bbs.example.com", none, "", "", "", 0, 0},
        {"a host name in a comment", f2, "bbs.example.com:23", none, "", "", "", 0, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.what);
        FoundAddress found = field_address(c.field, c.value);
        // An ASSERT, since the checks below choose their columns by the kind; a mismatch ends the
        // test here and the later rows are not run.
        ASSERT_EQ(found.kind, c.kind);
        if (c.kind == AddressKind::sound) {
            EXPECT_EQ(address_key(found.address), c.key);
            EXPECT_EQ(address_url(found.address), c.url);
            EXPECT_EQ(found.problem, "");
        }
        if (c.kind == AddressKind::malformed) {
            EXPECT_EQ(found.problem, c.problem);
        }
        if (c.kind != AddressKind::none) {
            EXPECT_EQ(found.start, c.start);
            EXPECT_EQ(found.length, c.length);
        }
    }
}

TEST(Address, OfAnEntryIsTheFirstSoundOne) {
    struct Case {
        const char* what;
        std::string phone, features1, features2;
        AddressKind kind;
        // Field::name stands for no field here, as none of the rows puts an address in the name.
        Field where;
        std::string key;
    } cases[] = {
        {"none at all", "555-0111", "Files", "Doors", AddressKind::none, Field::name, ""},
        {"the first comment line first", "a.example.com", "telnet://b.example.com", "ssh://c.example.com",
         AddressKind::sound, Field::features1, "telnet://b.example.com:23"},
        {"past a malformed one", "a.example.com", "telnet://:99", "ssh://c.example.com", AddressKind::sound,
         Field::features2, "ssh://c.example.com:22"},
        {"the phone field last", "a.example.com:2323", "Files", "", AddressKind::sound, Field::phone,
         "telnet://a.example.com:2323"},
        {"only malformed ones", "a.example.com:0", "telnet://:99", "", AddressKind::none, Field::name, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BBS bbs;
        bbs.phone = c.phone;
        bbs.features1 = c.features1;
        bbs.features2 = c.features2;
        // Set afresh for each row, so that a field reported for the row before cannot pass for
        // this one's. When nothing is found it must still be name after the call, even if
        // malformed addresses were met on the way.
        Field where = Field::name;
        FoundAddress found = entry_address(bbs, &where);
        ASSERT_EQ(found.kind, c.kind);
        EXPECT_EQ(where, c.where);
        if (c.kind == AddressKind::sound) {
            EXPECT_EQ(address_key(found.address), c.key);
        }
    }
}

// Whatever the bytes, a defined result: a sound address's URL reads back as
// the same address, and its text lies within the value.
TEST(Address, AnyBytesGiveADefinedResult) {
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Scheme letters and the marks that delimit an address make near misses common; the last two
    // are a byte above ASCII and a control byte.
    const std::string alphabet = "telnetsshrloginTELNET:/.[]@-_09 \t,;)x\x82\x1b";
    for (int run = 0; run < 20000; ++run) {
        // Odd runs start with a scheme, so that they get as far as the host and port; even runs
        // leave it to chance and can be empty.
        std::string value = run % 2 ? "telnet://" : "";
        std::size_t size = random() % 40;
        for (std::size_t i = 0; i < size; ++i) value.push_back(alphabet[random() % alphabet.size()]);
        for (Field which : address_fields) {
            FoundAddress found = field_address(which, value);
            SCOPED_TRACE(value);
            if (found.kind == AddressKind::none) continue;
            // Holds for malformed addresses too, so it comes before they are skipped.
            EXPECT_LE(found.start + found.length, value.size());
            if (found.kind != AddressKind::sound) continue;
            // The URL carries its scheme, so it can be read back as comment text even when the
            // address came from a bare host in the phone field.
            FoundAddress again = comment_address(address_url(found.address));
            ASSERT_EQ(again.kind, AddressKind::sound);
            // Comparing keys shows a port wrongly left out of the URL: ssh on 23 written without
            // it would read back as port 22.
            EXPECT_EQ(address_key(again.address), address_key(found.address));
        }
    }
}

}  // namespace
