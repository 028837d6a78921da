// kelvora-admin export, end to end: each format, in UTF-8, with every value
// as the door shows it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "admin/export_list.h"
#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;

// An entry whose values hold what a page and a parser must take care of.
Entry awkward() {
    Entry e;
    // CP437 0x82 must come out as é, and the <b> is there to be shown as text: escaped on the
    // page, untouched in the text, JSON and CSV formats.
    e.name = "Caf\x82 <b>";
    e.phone = "555-0199";
    e.baud = "14400";
    // The ampersand and the quotes take a different form in each format: &amp; and &quot; on the
    // page, \" in JSON, and in CSV a quoted field with each quote doubled.
    e.hours = "24 hrs & \"more\"";
    e.os = "DOS, 'OS/2'";
    e.software = "\xC9\xCD\xBB Box";
    e.features1 = "<script>document.title='owned'</script>";
    // The hex escape ends at the bracket, so this is the ESC byte and then [1mbold. The text,
    // JSON, CSV and HTML expectations below show that byte as the visible sign ␛, so no terminal
    // sequence gets out.
    e.features2 = "Esc \x1b[1mbold";
    e.sysop = "Sue \"Q\" Lund";
    // The --owner cases select on this name, and the page test looks for it anywhere in the HTML,
    // so no other field here may contain these three letters.
    e.owner = "ann";
    e.voice = "555,0200";
    return e;
}

// The list: sam's entry, ann's awkward one, and a partial entry no reader shows.
std::string the_list() { return e2e::list_bytes({e2e::sample_entry(1), awkward()}) + "Partial\r\n555\r\n"; }

// Padding counts characters, not UTF-8 bytes: "Café <b>" takes 9 bytes for 8 characters and "╔═╗
// Box" 13 for 7, yet Phone and OS start in the same column. Trailing spaces are part of the
// expected text, and lines end in a bare LF.
const std::string awkward_layout =
    "\n\nName:     Café <b>                      Phone:  555-0199            \n"
    "Software: ╔═╗ Box                       OS:     DOS, 'OS/2'         \n"
    "Hours:    24 hrs & \"more\"               Baud:   14400  \n"
    "Sysop:    Sue \"Q\" Lund                  Voice:  555,0200       \n"
    "Comments: <script>document.title='owned'</script>                          \n"
    "          Esc ␛[1mbold                                                     \n";

// The keys stand in the order of the CSV header. The object has no line end or separator of its
// own; the tests add the brackets, commas and newlines around it.
const std::string sample_json =
    R"({"name":"The Keep 1","phone":"555-0111","baud":"2400","hours":"24 hours","os":"Unix","software":"Waffle",)"
    R"("features1":"Files and messages, board 1","features2":"Echomail, doors","sysop":"Sysop Number 1",)"
    R"("owner":"sam","voice":"555-0211"})";
const std::string awkward_json =
    R"({"name":"Café <b>","phone":"555-0199","baud":"14400","hours":"24 hrs & \"more\"","os":"DOS, 'OS/2'",)"
    R"("software":"╔═╗ Box","features1":"<script>document.title='owned'</script>","features2":"Esc ␛[1mbold",)"
    R"("sysop":"Sue \"Q\" Lund","owner":"ann","voice":"555,0200"})";

const std::string csv_header = "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n";
// Only the two fields that hold a comma are quoted; plain fields, and those with spaces alone,
// stay bare. Records end in CRLF.
const std::string sample_csv =
    "The Keep 1,555-0111,2400,24 hours,Unix,Waffle,\"Files and messages, board 1\",\"Echomail, doors\",Sysop Number "
    "1,sam,555-0211\r\n";
// Quotes and commas bring on quoting, while apostrophes, angle brackets and ␛ do not: the script
// field stays bare, and Sue "Q" Lund is wrapped with its inner quotes doubled.
const std::string awkward_csv =
    "Café <b>,555-0199,14400,\"24 hrs & \"\"more\"\"\",\"DOS, 'OS/2'\",╔═╗ Box,<script>document.title='owned'</script>,"
    "Esc ␛[1mbold,\"Sue \"\"Q\"\" Lund\",ann,\"555,0200\"\r\n";

// The page has its own column order, joins features1 and features2 with <br> in one Comments cell,
// and has no cell for the owner.
const std::string awkward_row =
    "<tr><td data-label=\"Name\">Café &lt;b&gt;</td><td data-label=\"Phone\">555-0199</td>"
    "<td data-label=\"Software\">╔═╗ Box</td><td data-label=\"OS\">DOS, &#39;OS/2&#39;</td>"
    "<td data-label=\"Hours\">24 hrs &amp; &quot;more&quot;</td><td data-label=\"Baud\">14400</td>"
    "<td data-label=\"Sysop\">Sue &quot;Q&quot; Lund</td><td data-label=\"Voice\">555,0200</td>"
    "<td data-label=\"Comments\">&lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;<br>Esc ␛[1mbold</td>"
    "</tr>\n";

TEST(AdminExport, EachFormat) {
    // Without options the format is text. Both --format=json and --format json are accepted,
    // options may come in either order, and --owner compares the whole name: "an" does not match
    // ann and gives an empty array.
    struct Case {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{}, e2e::preview(e2e::sample_entry(1)) + awkward_layout},
        {{"--format", "text", "--owner", "ann"}, awkward_layout},
        {{"--format=json"}, "[\n" + sample_json + ",\n" + awkward_json + "\n]\n"},
        {{"--format", "json", "--owner", "ann"}, "[\n" + awkward_json + "\n]\n"},
        {{"--format", "json", "--owner", "an"}, "[]\n"},
        {{"--format", "csv"}, csv_header + sample_csv + awkward_csv},
        {{"--owner", "sam", "--format", "csv"}, csv_header + sample_csv},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", the_list());
        std::vector<std::string> args{"export", "list"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, c.out) << c.options.size();
        // The partial entry at the end of the list is passed over without a message.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        // Compares the whole directory, so export may neither change a byte of the list, its
        // partial tail included, nor leave another file beside it.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", the_list()}}));
    }
}

TEST(AdminExport, AStandalonePage) {
    e2e::Host host;
    host.write("list", the_list());
    admin_e2e::Run run = admin(host, {"export", "list", "--format", "html", "--owner", "ann"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string& page = run.out;
    // The doctype is 15 characters and the newline makes 16; nothing may come before it.
    EXPECT_EQ(page.substr(0, 16), "<!DOCTYPE html>\n");
    // The viewport and @media parts are cut off before their values end, so the exact breakpoint
    // can change without breaking this test.
    for (const char* part : {"<meta charset=\"utf-8\">", "<meta name=\"viewport\" content=\"width=device-width",
                             "<h1>The BBS list</h1>", "@media (max-width:"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // One unbroken string from <tbody> to </html>: sam's row can stand neither before nor after
    // ann's, and the count is of the entries shown, in the singular for one.
    EXPECT_NE(page.find("<tbody>\n" + awkward_row + "</tbody>\n</table>\n<p>1 entry</p>\n</body>\n</html>\n"),
              std::string::npos);
    // The row carries the script as &lt;script&gt;, so a hit would mean an unescaped value or a
    // script of the page's own.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // This is a plain substring search over the whole page, styles included: even a word such as
    // "channel" in the template would fail it.
    EXPECT_EQ(page.find("ann"), std::string::npos);  // the owner is never shown
}

TEST(AdminExport, AnEmptyList) {
    // JSON and CSV still give a well-formed document for no entries, an empty array or the header
    // alone, while text gives nothing.
    struct Case {
        const char* format;
        std::string out;
    } cases[] = {{"text", ""}, {"json", "[]\n"}, {"csv", csv_header}};
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", "");
        admin_e2e::Run run = admin(host, {"export", "list", "--format", c.format});
        EXPECT_EQ(run.out, c.out) << c.format;
        EXPECT_EQ(run.status, 0);
    }
}

Entry board(const std::string& name, const std::string& phone, const std::string& features1,
            const std::string& features2 = "") {
    // Fields not set here, the baud among them, keep the sample's values. An empty features2
    // replaces the sample's own text, so an address can come only from the arguments.
    Entry e = e2e::sample_entry(2);
    e.name = name;
    e.phone = phone;
    e.features1 = features1;
    e.features2 = features2;
    return e;
}

// A section for each entry with a sound address, named as published lists
// name them; never the baud; the others counted on standard error.
TEST(AdminExport, ADialingDirectory) {
    // The order matters, since a name is altered only when an earlier section has taken it.
    // Entries 1, 8 and 10 give no section, which leaves eight of the eleven.
    const std::string list = e2e::list_bytes({
        e2e::sample_entry(1),
        board("Vertrauen", "", "telnet://vert.example.net"),
        board("Vertrauen", "555-0100", "Files", "ssh://VERT.example.net"),
        board("Vertrauen", "ve.ex.net:2323", "Files"),
        board("vertrauen", "", "telnet://vert.example.net:2424"),
        board("Caf\x82 ]Pub[", "", "rlogin://pub.example.org:5130"),
        board("  ", "", "See telnet://empty.example.com."),
        board("Broken", "", "telnet://:99"),
        board("Vertrauen (SSH)", "", "telnet://x.example.com"),
        board("Bad port", "x.ex.com:0", "Files"),
        board("Esc\x1b[1mBold", "", "ssh://esc.example.com"),
    });
    // Lines end in CRLF; the blank line between sections is added by the caller, so none follows
    // the last one.
    auto section = [](const std::string& name, const std::string& host, const std::string& port, const char* type) {
        return "[" + name + "]\r\n        Address        =" + host + "\r\n        Port           =" + port +
               "\r\n        ConnectionType =" + type + "\r\n";
    };
    // Names clash without regard to case: the second Vertrauen is SSH and becomes "Vertrauen
    // (SSH)", the next gets (2), and vertrauen gets (3) in its own spelling. Entry 9, really named
    // "Vertrauen (SSH)", then needs (2) as well. A closing bracket and ESC become _, a blank name
    // gives way to the host, and byte 0x82 stays CP437.
    const std::string directory = section("Vertrauen", "vert.example.net", "23", "Telnet") + "\r\n" +
                                  section("Vertrauen (SSH)", "vert.example.net", "22", "SSH") + "\r\n" +
                                  section("Vertrauen (2)", "ve.ex.net", "2323", "Telnet") + "\r\n" +
                                  section("vertrauen (3)", "vert.example.net", "2424", "Telnet") + "\r\n" +
                                  section("Caf\x82 _Pub[", "pub.example.org", "5130", "RLogin") + "\r\n" +
                                  section("empty.example.com", "empty.example.com", "23", "Telnet") + "\r\n" +
                                  section("Vertrauen (SSH) (2)", "x.example.com", "23", "Telnet") + "\r\n" +
                                  section("Esc_[1mBold", "esc.example.com", "22", "SSH");
    // Entries 8 and 10 get a message each and are counted again in the total of 3. Entries that
    // --owner filters out are not counted, so "nobody" leaves standard error empty.
    struct Case {
        const char* what;
        std::string list;
        std::vector<std::string> options;
        std::string out, err;
    } cases[] = {
        {"every kind of name",
         list,
         {},
         directory,
         "kelvora-admin: list: entry 8: features1 holds telnet://:99: no host name; left out\n"
         "kelvora-admin: list: entry 10: phone holds x.ex.com:0: port 0 out of range (1 to 65535); left out\n"
         "kelvora-admin: list: 3 entries without an address left out\n"},
        {"one owner's", list, {"--owner", "nobody"}, "", ""},
        {"no entry with an address",
         e2e::list_bytes({e2e::sample_entry(1)}),
         {},
         "",
         "kelvora-admin: list: 1 entry without an address left out\n"},
        {"an empty list", "", {}, "", ""},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("list", c.list);
        std::vector<std::string> args{"export", "list", "--format", "syncterm"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        // No address or port in the cases may contain 2400, or this search would hit it; 2323 and
        // 2424 do not.
        EXPECT_EQ(run.out.find("2400"), std::string::npos) << c.what;  // the entries' baud
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", c.list}})) << c.what;
    }
}

TEST(AdminExport, ThePageLinksEachAddress) {
    e2e::Host host;
    // Covers a bare host with an empty port, an address in apostrophes, one without a host, and
    // one between tags. The one without a host stays plain text and, unlike in the syncterm
    // format, brings no message.
    Entry e = board("Links & <b>", "BBS.ex.com:", "Try 'telnet://bbs.example.com:2323' & ssh://:0",
                    "<i>ssh://Bbs.Example.com</i>");
    host.write("list", e2e::list_bytes({e}));
    admin_e2e::Run run = admin(host, {"export", "list", "--format", "html"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string row =
        "<tr><td data-label=\"Name\">Links &amp; &lt;b&gt;</td><td data-label=\"Phone\">"
        "<a href=\"telnet://bbs.ex.com\">BBS.ex.com:</a></td>";
    // Only the href is normalised, to a lower-case host; the link text keeps the entry's spelling.
    // The closing apostrophe falls inside the link text but not in the href.
    const std::string comments =
        "<td data-label=\"Comments\">Try &#39;<a href=\"telnet://bbs.example.com:2323\">"
        "telnet://bbs.example.com:2323&#39;</a> &amp; ssh://:0<br>&lt;i&gt;<a href=\"ssh://bbs.example.com\">"
        "ssh://Bbs.Example.com</a>&lt;/i&gt;</td></tr>\n";
    EXPECT_NE(run.out.find(row), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(comments), std::string::npos) << run.out;
}

// The JSON string export writes: what must be escaped is, nothing else, and
// a JSON parser reads back the very text.
TEST(AdminExportJson, StringsAreEscapedAsJsonWantsAndReadBack) {
    struct Case {
        // The text is a std::string so that the case with a NUL can give its length of 3; a plain
        // literal would end at the NUL.
        std::string text, json;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"Caf\xC3\xA9 \xE2\x95\x94 \xE2\x90\x9B", "\"Caf\xC3\xA9 \xE2\x95\x94 \xE2\x90\x9B\""},
        {"</script>", "\"</script>\""},
    };
    for (const Case& c : cases) {
        // The x already in the string shows that add_json_string appends and keeps what is there.
        std::string out = "x";
        admin::add_json_string(c.text, out);
        EXPECT_EQ(out, "x" + c.json);
        // Parses the expected JSON, which the line above ties to the real output, so a wrong
        // expectation in the table fails too.
        EXPECT_EQ(nlohmann::json::parse(c.json).get<std::string>(), c.text) << c.json;
    }
}

}  // namespace
