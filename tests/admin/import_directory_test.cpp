// kelvora-admin import of the published directories, end to end: a caller's
// dialing directory and the monthly text list, each written here in the
// shape the published ones have; what becomes of each board, what is
// refused (with its file and line, nothing written), and a round trip
// through export.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "admin/import_directory.h"
#include "list/address.h"
#include "support/fault_file_system.h"
#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;

std::string crlf_lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// A dialing directory: a block of defaults with no header, the published
// shape, tabs, keys in other cases, dirt in an address, no Port.
const std::string dialing_directory = crlf_lines({
    "DownloadPath=/home/caller/downloads",
    "ScreenMode=80x25",
    "Font=Codepage 437 English",
    "",
    "[Vertrauen]",
    "        Address        =vert.example.net",
    "        Port           =23",
    "        ConnectionType =Telnet",
    "",
    "[Vertrauen (SSH)]",
    "\tAddress\t=\tVERT.Example.NET ",
    "\tport=22",
    "\tconnectiontype=SSH",
    "\tNoStatus=true",
    "; a board that moved",
    "[Caf\x82 Cr\x82me]",
    "ADDRESS=cafe.example.org:",
    "PORT=2300",
    "CONNECTIONTYPE=telnet",
    "[Old Mill]",
    "Address=mill.example.com",
    "ConnectionType=RLogin",
});

// A line of the text list: the mark, the name, the address from column 44.
std::string text_line(const std::string& mark, const std::string& name, const std::string& address) {
    std::string line = mark + name;
    line.resize(std::max<std::size_t>(line.size() + 1, 43), ' ');
    return line + address;
}

const std::string long_name = "The Quite Long Name of a Board Online";               // 37
const std::string longest_name = "A Name of Forty-Nine Characters, Far Too Long!!";  // 47
const std::string text_list = crlf_lines({
    "                 The Example BBS Guide - January 2027",
    "     For personal use only: ask before you publish this list.",
    "",
    text_line("  ", "Name", "Address"),
    std::string(42, '-') + " " + std::string(20, '-'),
    text_line("  ", "A2K4 Example", "a2k4.example.com:2300"),
    text_line("* ", "BBS Svita", "xytri.example.com"),
    text_line("  ", long_name, "long.example.net"),
    text_line("  ", longest_name, "ssh://far.example.net"),
    "  Tabbed Board\t\t\t\t\ttab.example.net:23",
    "",
});

Entry board(const std::string& name, const std::string& url, const std::string& owner = "sysop") {
    Entry e;
    e.name = name;
    e.features1 = url;
    e.owner = owner;
    return e;
}

const std::vector<Entry> directory_entries = {
    board("Vertrauen", "telnet://vert.example.net"),
    board("Vertrauen (SSH)", "ssh://vert.example.net"),
    board("Caf\x82 Cr\x82me", "telnet://cafe.example.org:2300"),
    board("Old Mill", "rlogin://mill.example.com"),
};
const std::vector<Entry> text_list_entries = {
    board("A2K4 Example", "telnet://a2k4.example.com:2300"),   board("BBS Svita", "telnet://xytri.example.com"),
    board("The Quite Long Name", "telnet://long.example.net"), board("A Name of", "ssh://far.example.net"),
    board("Tabbed Board", "telnet://tab.example.net"),
};

std::string running_account() {
    const struct passwd* user = ::getpwuid(::geteuid());
    return user ? user->pw_name : "";
}

TEST(AdminImportDirectory, EachBoardBecomesAnEntry) {
    Entry mine = e2e::sample_entry(3);
    mine.features2 = "Also at ssh://vert.EXAMPLE.net:22.";
    const std::string old = list_bytes({e2e::sample_entry(1), mine});
    const std::string twice = crlf_lines({"[One]", "Address=one.example.com", "ConnectionType=Telnet", "[Two]",
                                          "Address=ONE.example.com.", "Port=23", "ConnectionType=telnet"});
    const std::string modem =
        crlf_lines({"[Modem]", "ConnectionType=Modem", "[Net]", "Address=net.example.com", "ConnectionType=Telnet"});
    struct Case {
        const char* what;
        std::string format, file;
        std::vector<std::string> options;
        std::string before, after, out, err;
    } cases[] = {
        {"a dialing directory",
         "syncterm",
         dialing_directory,
         {"--owner", "sysop"},
         "",
         list_bytes(directory_entries),
         "Added 4 entries to list from in.\n",
         ""},
        {"the running user owns them",
         "syncterm",
         crlf_lines({"[Old Mill]", "Address=mill.example.com", "ConnectionType=RLogin"}),
         {},
         old,
         old + list_bytes({board("Old Mill", "rlogin://mill.example.com", running_account())}),
         "Added 1 entry to list from in.\n",
         ""},
        {"the text list, names cut",
         "tbg",
         text_list,
         {"--owner", "sysop", "--shorten"},
         old,
         old + list_bytes(text_list_entries),
         "Added 5 entries to list from in.\n",
         "kelvora-admin: in:8: the name \"" + long_name + "\" is cut to \"The Quite Long Name\"\n" +
             "kelvora-admin: in:9: the name \"" + longest_name + "\" is cut to \"A Name of\"\n"},
        {"a look-alike of an entry left out",
         "syncterm",
         dialing_directory,
         {"--owner=sysop"},
         old,
         old + list_bytes({directory_entries[0], directory_entries[2], directory_entries[3]}),
         "Added 3 entries to list from in; 1 look-alike left out.\n",
         "kelvora-admin: in:10: \"Vertrauen (SSH)\" ssh://vert.example.net looks like entry 2 (\"Data Barn 3\") of "
         "list; left out (--keep-look-alikes adds it)\n"},
        {"a look-alike kept",
         "syncterm",
         dialing_directory,
         {"--owner=sysop", "--keep-look-alikes"},
         old,
         old + list_bytes(directory_entries),
         "Added 4 entries to list from in.\n",
         ""},
        {"a look-alike within the file",
         "syncterm",
         twice,
         {"--owner=sysop"},
         "",
         list_bytes({board("One", "telnet://one.example.com")}),
         "Added 1 entry to list from in; 1 look-alike left out.\n",
         "kelvora-admin: in:4: \"Two\" telnet://one.example.com looks like line 1 of in; left out "
         "(--keep-look-alikes adds it)\n"},
        {"a name that reads as UTF-8",
         "syncterm",
         crlf_lines({"[Caf\xC3\xA9]", "Address=cafe.example.org", "ConnectionType=Telnet"}),
         {"--owner=sysop"},
         "",
         list_bytes({board("Caf\xC3\xA9", "telnet://cafe.example.org")}),
         "Added 1 entry to list from in.\n",
         "kelvora-admin: in:1: the name \"Caf\xE2\x94\x9C\xE2\x8C\x90\" reads as UTF-8; it is kept as its bytes, which "
         "the "
         "list takes as CP437\n"},
        {"a bad board skipped",
         "syncterm",
         modem,
         {"--owner=sysop", "--skip-bad"},
         old,
         old + list_bytes({board("Net", "telnet://net.example.com")}),
         "Added 1 entry to list from in; 1 bad board left out.\n",
         "kelvora-admin: in:1: \"Modem\": ConnectionType \"Modem\" is none of Telnet, SSH and RLogin; no Address; "
         "left out\n"},
        {"a dry run",
         "syncterm",
         dialing_directory,
         {"--owner=sysop", "--dry-run"},
         old,
         old,
         "Would add 3 entries to list from in; 1 look-alike left out.\n",
         "kelvora-admin: in:10: \"Vertrauen (SSH)\" ssh://vert.example.net looks like entry 2 (\"Data Barn 3\") of "
         "list; left out (--keep-look-alikes adds it)\n"},
        {"nothing left to add",
         "syncterm",
         twice.substr(0, twice.find("[Two]")),
         {"--owner=sysop"},
         list_bytes({board("One", "telnet://one.example.com")}),
         list_bytes({board("One", "telnet://one.example.com")}),
         "Added 0 entries to list from in; 1 look-alike left out.\n",
         "kelvora-admin: in:1: \"One\" telnet://one.example.com looks like entry 1 (\"One\") of list; left out "
         "(--keep-look-alikes adds it)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Host host;
        if (!c.before.empty()) host.write("list", c.before);
        host.write("in", c.file);
        std::vector<std::string> args{"import", "list", "in", "--format", c.format};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 0);
        if (c.after.empty()) {
            EXPECT_FALSE(host.exists("list"));
        } else {
            EXPECT_EQ(host.read("list"), c.after);
        }
    }
}

TEST(AdminImportDirectory, StandardInput) {
    e2e::Host host;
    admin_e2e::Run run =
        admin(host, {"import", "list", "-", "--format", "syncterm", "--owner", "sysop"}, dialing_directory);
    EXPECT_EQ(run.out, "Added 4 entries to list from -.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(host.read("list"), list_bytes(directory_entries));
}

// Each refusal names the file and the line, and nothing is written.
TEST(AdminImportDirectory, RefusalsNameTheLineAndWriteNothing) {
    const std::string old = list_bytes({e2e::sample_entry(1)});
    const std::string name20 = "Twenty Characters Ab";
    struct Case {
        const char* what;
        std::string format, file;
        std::vector<std::string> options;
        std::string err;
        int status;
    } cases[] = {
        {"names too long",
         "tbg",
         text_list,
         {},
         "kelvora-admin: in:8: the name \"" + long_name + "\" is 37 characters, more than 19\n" +
             "kelvora-admin: in:9: the name \"" + longest_name + "\" is 47 characters, more than 19\n" +
             "kelvora-admin: in: 2 names are longer than 19 characters; nothing added (--shorten cuts them at a "
             "word)\n",
         1},
        {"a name one too long",
         "syncterm",
         crlf_lines({"[" + name20 + "]", "Address=a.example.com", "ConnectionType=Telnet"}),
         {},
         "kelvora-admin: in:1: the name \"" + name20 + "\" is 20 characters, more than 19\n" +
             "kelvora-admin: in: 1 name is longer than 19 characters; nothing added (--shorten cuts them at a word)\n",
         1},
        {"boards that cannot be stored",
         "syncterm",
         crlf_lines({"[Modem]",
                     "ConnectionType=Modem",
                     "[No address]",
                     "ConnectionType=SSH",
                     "[No type]",
                     "Address=a.example.com",
                     "[Far port]",
                     "Address=a.example.com",
                     "Port=99999",
                     "ConnectionType=Telnet",
                     "[Twice]",
                     "Address=a.example.com",
                     "Address=b.example.com",
                     "ConnectionType=Telnet",
                     "[Tab\there]",
                     "Address=c.example.com",
                     "ConnectionType=Telnet",
                     "[]",
                     "Address=d.example.com",
                     "ConnectionType=Telnet",
                     "[" + name20 + "]",
                     "Address=e.example.com",
                     "ConnectionType=Telnet",
                     "[Good]",
                     "Address=good.example.com",
                     "ConnectionType=Telnet"}),
         {},
         "kelvora-admin: in:1: \"Modem\": ConnectionType \"Modem\" is none of Telnet, SSH and RLogin; no Address\n"
         "kelvora-admin: in:3: \"No address\": no Address\n"
         "kelvora-admin: in:5: \"No type\": no ConnectionType\n"
         "kelvora-admin: in:7: \"Far port\": Address \"a.example.com\" Port \"99999\": port 99999 out of range (1 to "
         "65535)\n"
         "kelvora-admin: in:11: \"Twice\": Address is given twice (line 13)\n"
         "kelvora-admin: in:15: \"Tab\xE2\x90\x89here\": the name holds a control byte\n"
         "kelvora-admin: in:18: \"\": no name\n"
         "kelvora-admin: in:21: the name \"" +
             name20 +
             "\" is 20 characters, more than 19\n"
             "kelvora-admin: in: 7 boards cannot be stored; nothing added (--skip-bad adds the others)\n"
             "kelvora-admin: in: 1 name is longer than 19 characters; nothing added (--shorten cuts them at a word)\n",
         1},
        {"a malformed address in the text list",
         "tbg",
         crlf_lines({"Header", text_line("  ", "Good", "good.example.com"), text_line("  ", "Bad", "bad.example.com:0"),
                     text_line("  ", "Worse", "telnet://:99")}),
         {},
         "kelvora-admin: in:3: \"Bad\": port 0 out of range (1 to 65535)\n"
         "kelvora-admin: in:4: \"Worse\": no host name\n"
         "kelvora-admin: in: 2 boards cannot be stored; nothing added (--skip-bad adds the others)\n",
         1},
        {"a line of neither kind",
         "syncterm",
         crlf_lines({"[One]", "Address=one.example.com", "ConnectionType=Telnet", "what is this"}),
         {},
         "kelvora-admin: in: line 4: neither a [section], a key=value line nor a comment; nothing added\n",
         2},
        {"a section without its ]",
         "syncterm",
         crlf_lines({"[One", "Address=one.example.com"}),
         {},
         "kelvora-admin: in: line 1: a section's name without its closing ]; nothing added\n",
         2},
        {"a line far too long",
         "syncterm",
         "[One]\r\nAddress=" + std::string(5000, 'a') + "\r\n",
         {},
         "kelvora-admin: in: line 2 is longer than 4096 bytes; nothing added\n",
         2},
        {"no board in a text list",
         "tbg",
         crlf_lines({"A header", "and nothing else"}),
         {},
         "kelvora-admin: in: no board's line (a mark of two columns, the name, the address from column 44); nothing "
         "added\n",
         2},
        {"a strange line after the boards",
         "tbg",
         crlf_lines({"Header", text_line("  ", "Good", "good.example.com"), "Total: 1 board"}),
         {},
         "kelvora-admin: in: line 3: not a board's line (a mark of two columns, the name, the address from column "
         "44); nothing added\n",
         2},
        {"an owner with a control byte",
         "syncterm",
         dialing_directory,
         {"--owner", "a\x1b"},
         "kelvora-admin: --owner: the owner holds a control byte\n",
         2},
        {"--shorten for JSON",
         "json",
         "[]",
         {"--shorten"},
         "kelvora-admin: import: --shorten is for --format syncterm or tbg\nTry 'kelvora-admin import --help'.\n",
         2},
        {"an unknown format",
         "xml",
         "",
         {},
         "kelvora-admin: import: unknown format xml (json, csv, syncterm, tbg or feed)\nTry 'kelvora-admin import "
         "--help'.\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Host host;
        host.write("list", old);
        host.write("in", c.file);
        std::vector<std::string> args{"import", "list", "in", "--format", c.format};
        args.insert(args.end(), c.options.begin(), c.options.end());
        admin_e2e::Run run = admin(host, args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", old}, {"in", c.file}}));
    }
    e2e::Host host;
    admin_e2e::Run run = admin(host, {"import", "list", "missing", "--format", "tbg"});
    EXPECT_EQ(run.err, "kelvora-admin: missing: No such file or directory\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(host.files().empty());
}

// Export writes what import reads back: every address, in every form an
// entry may hold it, comes back the same.
TEST(AdminImportDirectory, ExportThenImportGivesTheSameAddresses) {
    auto entry = [](const std::string& name, const std::string& phone, const std::string& f1, const std::string& f2) {
        Entry e = e2e::sample_entry(2);
        e.name = name;
        e.phone = phone;
        e.features1 = f1;
        e.features2 = f2;
        return e;
    };
    const std::vector<Entry> entries = {
        entry("Vertrauen", "", "telnet://vert.example.net", ""),
        entry("Vertrauen", "", "Files", "ssh://VERT.example.net:2222"),
        entry("Vertrauen", "ve.ex.net:", "Files", ""),
        entry("Caf\x82 \xC9\xCD\xBB", "", "Call rlogin://pub.example.org:5130.", ""),
        entry("No address", "555-0100", "Files", ""),
        entry("IPv6", "", "telnet://[2001:db8::7]:2323", ""),
        entry("Trailing dot", "", "telnet://dot.example.com.:23", ""),
    };
    e2e::Host host;
    host.write("list", list_bytes(entries));
    admin_e2e::Run exported = admin(host, {"export", "list", "--format", "syncterm"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    host.write("syncterm.lst", exported.out);
    admin_e2e::Run imported = admin(host, {"import", "copy", "syncterm.lst", "--format", "syncterm", "--owner", "x"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "Added 6 entries to copy from syncterm.lst.\n");
    admin_e2e::Run again = admin(host, {"export", "copy", "--format", "syncterm"});
    EXPECT_EQ(again.out, exported.out);

    std::vector<e2e::StoredEntry> copied;
    ASSERT_TRUE(e2e::split_entries(host.read("copy"), copied));
    std::vector<std::string> before, after;
    for (const Entry& e : entries) {
        BBS bbs;
        bbs.phone = e.phone;
        bbs.features1 = e.features1;
        bbs.features2 = e.features2;
        FoundAddress found = entry_address(bbs);
        if (found.kind == AddressKind::sound) before.push_back(address_key(found.address));
    }
    for (const e2e::StoredEntry& e : copied) {
        FoundAddress found = comment_address(e.lines[6]);
        ASSERT_EQ(found.kind, AddressKind::sound) << e.lines[6];
        after.push_back(address_key(found.address));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(before.size(), 6u);
}

// Standard error, where each run names what it refuses, kept out of the
// test's output meanwhile.
class QuietErrors {
public:
    QuietErrors() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietErrors() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// Every prefix of each fixture, and each with one byte damaged, gives a
// defined result: added, each entry whole with a sound address in its first
// comment line, or refused with nothing written.
TEST(AdminImportDirectory, EveryPrefixAndDamagedByteGivesADefinedResult) {
    struct Fixture {
        const char* what;
        admin::DirectoryFormat format;
        std::string bytes;
    } fixtures[] = {
        {"the dialing directory", admin::DirectoryFormat::syncterm, dialing_directory},
        {"the text list", admin::DirectoryFormat::text_list, text_list},
    };
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    QuietErrors quiet;
    for (const Fixture& f : fixtures) {
        std::vector<std::string> inputs;
        for (std::size_t size = 0; size <= f.bytes.size(); ++size) inputs.push_back(f.bytes.substr(0, size));
        for (std::size_t at = 0; at < f.bytes.size(); ++at) {
            for (char damage : {'\n', '[', ']', '=', ':', ' ', '\t', '\0', '\x1a', '\xff'}) {
                std::string damaged = f.bytes;
                damaged[at] = damage;
                inputs.push_back(damaged);
            }
        }
        std::size_t added = 0, refused = 0;
        for (const std::string& input : inputs) {
            FaultFileSystem fs("/board");
            fs.put("in", input);
            admin::DirectoryImportOptions options;
            options.list = "/board/list";
            options.file = "/board/in";
            options.format = f.format;
            options.owner = "sysop";
            options.shorten = input.size() % 2 == 0;
            admin::Output out(null);
            int status = admin::import_directory(options, out, fs);
            std::optional<std::string> list = fs.after_power_loss("list", false, false);
            SCOPED_TRACE(std::string(f.what) + ": [" + input + "]");
            ASSERT_TRUE(status == 0 || status == 1 || status == 2) << status;
            if (status != 0) {
                ASSERT_FALSE(list.has_value());
                ++refused;
                continue;
            }
            if (!list) continue;  // nothing to add
            ++added;
            std::vector<e2e::StoredEntry> entries;
            ASSERT_TRUE(e2e::split_entries(*list, entries));
            for (const e2e::StoredEntry& e : entries) {
                EXPECT_LE(e.lines[0].size(), 19u);
                EXPECT_EQ(comment_address(e.lines[6]).kind, AddressKind::sound) << e.lines[6];
                EXPECT_EQ(e.owner(), "sysop");
            }
        }
        EXPECT_GT(added, inputs.size() / 4) << f.what;
        EXPECT_GT(refused, 0u) << f.what;
    }
    ::close(null);
}

}  // namespace
