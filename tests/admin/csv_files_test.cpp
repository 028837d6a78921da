// CSV files as spreadsheets take and make them, end to end: export guards
// formula-looking values and import takes the guard off again; a file that a
// spreadsheet saved (byte order mark, CR LF, title-case headers, ';') reads
// as export's own.
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using admin_e2e::admin;
using e2e::Entry;
using e2e::list_bytes;
using e2e::sample_entry;

// Values a caller may type that a spreadsheet would evaluate.
Entry formulas() {
    Entry e = sample_entry(5, "ann");
    // The values from here to software start with a character that the guard answers to. The = and
    // - in features2 stand further in, so it gets no guard, and only its comma makes it quoted in
    // the CSV.
    e.name = "=1+2";
    e.phone = "+1 555 0100";
    e.baud = "-";
    e.hours = "@NOW()";
    // These two start with an apostrophe already. Export puts another before it, giving ''=quoted
    // and ''plain, so that import can take off exactly one and get the value back.
    e.os = "'=quoted";
    e.software = "'plain";
    e.features1 = "=HYPERLINK(\"http://evil.example/\",\"Click\")";
    e.features2 = "a=b, -c";
    return e;
}

const std::string header = "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n";
// The row as export writes it by default: the guard goes on first, then the CSV quoting, which
// doubles the quotes inside features1.
const std::string guarded_row =
    "'=1+2,'+1 555 0100,'-,'@NOW(),''=quoted,''plain,\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"Click\"\")\","
    "\"a=b, -c\",Sysop Number 5,ann,555-0215\r\n";
// The same row under --raw: no apostrophe is added, but the CSV quoting stays.
const std::string raw_row =
    "=1+2,+1 555 0100,-,@NOW(),'=quoted,'plain,\"=HYPERLINK(\"\"http://evil.example/\"\",\"\"Click\"\")\","
    "\"a=b, -c\",Sysop Number 5,ann,555-0215\r\n";

// Exports a list, imports the result into a new one and expects the same bytes. The ordinary
// second entry shows that values which look like no formula are left unguarded.
TEST(AdminCsvFiles, FormulaLookingValuesRoundTrip) {
    e2e::Host host;
    const std::string list = list_bytes({formulas(), sample_entry(1)});
    host.write("list", list);
    const std::string plain_row =
        "The Keep 1,555-0111,2400,24 hours,Unix,Waffle,\"Files and messages, board 1\",\"Echomail, doors\","
        "Sysop Number 1,sam,555-0211\r\n";

    admin_e2e::Run guarded = admin(host, {"export", "list", "--format", "csv"});
    EXPECT_EQ(guarded.out, header + guarded_row + plain_row);
    EXPECT_EQ(guarded.status, 0);
    admin_e2e::Run raw = admin(host, {"export", "list", "--format", "csv", "--raw"});
    EXPECT_EQ(raw.out, header + raw_row + plain_row);
    // The guard belongs to CSV alone, so --raw with another format is a usage error, not silently
    // ignored.
    admin_e2e::Run refused = admin(host, {"export", "list", "--format", "json", "--raw"});
    EXPECT_EQ(refused.err, "kelvora-admin: export: --raw is for --format csv\nTry 'kelvora-admin export --help'.\n");
    EXPECT_EQ(refused.status, 2);

    host.write("export.csv", guarded.out);
    // There is no file copy yet, so the import creates it and it holds the imported entries alone.
    // No --format is needed, as the file's name ends in .csv.
    admin_e2e::Run back = admin(host, {"import", "copy", "export.csv"});
    EXPECT_EQ(back.out, "Added 2 entries to copy.\n") << back.err;
    EXPECT_EQ(host.read("copy"), list) << "the same bytes after the round trip";
}

TEST(AdminCsvFiles, WhatASpreadsheetSavedReadsAsExportsOwn) {
    const std::string want = list_bytes({formulas(), sample_entry(1)});
    // The second entry with semicolons between its values, where the commas in the features need
    // no quotes. The case that puts voice first cuts the last 9 characters, ;555-0211, and writes
    // that number at the start of the row instead.
    const std::string keep =
        "The Keep 1;555-0111;2400;24 hours;Unix;Waffle;Files and messages, board 1;Echomail, doors;Sysop Number 1;"
        "sam;555-0211";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"byte order mark, title case, CR LF",
         "\xEF\xBB\xBFName,Phone,Baud,Hours,OS,Software,Features1,Features2,Sysop,Owner,Voice\r\n" + guarded_row +
             "The Keep 1,555-0111,2400,24 hours,Unix,Waffle,\"Files and messages, board 1\",\"Echomail, doors\","
             "Sysop Number 1,sam,555-0211\r\n"},
        {"';' separated, blanks around the names, columns in another order, LF only",
         " VOICE ; name;phone;baud;hours;os;software;features1;features2;sysop;owner\n"
         "555-0215;'=1+2;'+1 555 0100;'-;'@NOW();''=quoted;''plain;\"'=HYPERLINK(\"\"http://evil.example/\"\","
         "\"\"Click\"\")\";a=b, -c;Sysop Number 5;ann\n"
         "555-0211;" +
             keep.substr(0, keep.size() - 9) + "\n"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("in.csv", c.bytes);
        admin_e2e::Run run = admin(host, {"import", "list", "in.csv"});
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.out, "Added 2 entries to list.\n") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(host.read("list"), want) << c.what;
    }
}

// An import adds all or nothing unless told otherwise: a bad header or a single bad row leaves no
// list behind.
TEST(AdminCsvFiles, EachErrorSaysWhatWasExpected) {
    const std::string row = "a;b;c;d;e;f;g;h;i;sam;k\r\n";
    struct Case {
        std::string bytes, err;
    } cases[] = {
        {"Name;Phone;Colour\r\n",
         "in.csv: line 1: unknown column \"Colour\" (the columns are name, phone, baud, hours, os, software, "
         "features1, features2, sysop, owner, voice); nothing added"},
        {"name;phone;baud;hours;os;software;features1;features2;sysop;voice\r\n",
         "in.csv: line 1: no column owner (--owner gives every entry one); nothing added"},
        {"name;phone;baud;hours;os;software;features1;features2;sysop;owner;voice\r\n" + row +
             "a;b;c;d;e;f;g;h;i;sam\r\n",
         "in.csv:3: entry 2: holds 10 values, the header 11\n"
         "kelvora-admin: in.csv: 1 entry cannot be stored; nothing added (--skip-bad adds the others)"},
    };
    for (const Case& c : cases) {
        e2e::Host host;
        host.write("in.csv", c.bytes);
        admin_e2e::Run run = admin(host, {"import", "list", "in.csv"});
        // The program name is added once here, so the third case, which expects two messages,
        // carries the second one's in its own text.
        EXPECT_EQ(run.err, "kelvora-admin: " + c.err + "\n");
        EXPECT_NE(run.status, 0);
        // In the third case the good first row must not have been stored either.
        EXPECT_FALSE(host.exists("list"));
    }
}

}  // namespace
