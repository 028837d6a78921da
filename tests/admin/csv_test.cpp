// CSV as export writes it and import reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/csv.h"

namespace {

struct Parsed {
    std::vector<std::vector<std::string>> records;
    std::vector<std::uint64_t> lines;
    std::string error;
};

// Feeds the bytes in chunks of piece, 0 meaning one chunk. The first feed that returns false ends
// the loop and finish is then left out, but the error is read either way.
Parsed parse(const std::string& bytes, std::size_t piece = 0) {
    Parsed parsed;
    csv::Reader reader([&](csv::Record& r) {
        parsed.records.push_back(r.fields);
        parsed.lines.push_back(r.line);
    });
    // The added one keeps the step above zero for empty input, where the loop must not run at all.
    if (piece == 0) piece = bytes.size() + 1;
    bool ok = true;
    // Seven bytes with a piece of 3 go in as 3, 3 and 1; min keeps the last chunk inside the
    // string.
    for (std::size_t at = 0; ok && at < bytes.size(); at += piece)
        ok = reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    // Only the end of input can complete a last record without a line end, such as "c,d", or show
    // that a quote stays open.
    if (ok) reader.finish();
    parsed.error = reader.error();
    return parsed;
}

TEST(Csv, FieldsAreQuotedOnlyWhereTheyMustBe) {
    struct Case {
        std::string value, field;
    } cases[] = {{"plain", "plain"},
                 {"", ""},
                 {"a,b", "\"a,b\""},
                 {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"two\r\nlines", "\"two\r\nlines\""},
                 {" spaced ", " spaced "}};
    for (const Case& c : cases) {
        std::string out;
        csv::add_field(c.value, out);
        EXPECT_EQ(out, c.field);
        // A record of one empty field is an empty line, which is skipped; export writes eleven fields.
        if (!c.value.empty()) {
            EXPECT_EQ(parse(out + "\r\n").records, std::vector<std::vector<std::string>>{{c.value}}) << c.field;
        }
    }
}

TEST(Csv, ReadsRecordsInAnyPieces) {
    struct Case {
        std::string bytes;
        std::vector<std::vector<std::string>> records;
        std::vector<std::uint64_t> lines;
        std::string error;
    } cases[] = {
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {1, 2}, ""},
        {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}, ""},
        {"\xEF\xBB\xBFname\r\n", {{"name"}}, {1}, ""},
        {"a\r\n\r\n\nb\r\n", {{"a"}, {"b"}}, {1, 4}, ""},
        {"\"x\r\ny\",z\r\nw\r\n", {{"x\r\ny", "z"}, {"w"}}, {1, 3}, ""},
        {",\r\n\"\"\r\n", {{"", ""}, {""}}, {1, 2}, ""},
        {"a\rb\r\n", {{"a\rb"}}, {1}, ""},
        {"a,b\"c\r\n", {}, {}, "line 1: a quote inside a field that does not start with one"},
        {"ok\r\n\"a\"b\r\n", {{"ok"}}, {1}, "line 2: text after a closing quote"},
        {"\"open\r\n", {}, {}, "line 2: a quote that is never closed"},
    };
    for (const Case& c : cases) {
        // One byte at a time cuts inside CR LF, between the two quotes of an empty field and
        // inside the three-byte mark at the start; 2 and 3 move the cuts elsewhere.
        for (std::size_t piece : {0, 1, 2, 3}) {
            Parsed parsed = parse(c.bytes, piece);
            EXPECT_EQ(parsed.records, c.records) << c.bytes << " / " << piece;
            EXPECT_EQ(parsed.lines, c.lines) << c.bytes << " / " << piece;
            EXPECT_EQ(parsed.error, c.error) << c.bytes << " / " << piece;
        }
    }
}

// A value a spreadsheet would evaluate gets a leading ', which unguard
// takes off again: every value comes back as it was.
TEST(Csv, FormulaLookingValuesAreGuardedBothWays) {
    struct Case {
        std::string value, guarded;
    } cases[] = {
        {"=HYPERLINK(\"http://evil.example/\",\"Click\")",
         "\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"Click\"\")\""},
        {"+1 555 0100", "'+1 555 0100"},
        {"-", "'-"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTab", "'\tTab"},
        {"\rCR", "\"'\rCR\""},
        {"'=already", "''=already"},
        {"'quoted", "''quoted"},
        {"''", "'''"},
        {"'", "''"},
        {"a=b", "a=b"},
        {" =x", " =x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        // The guard goes on before the quotes: "\rCR" becomes 'CR with its CR kept, then is quoted
        // for that CR, while the tab case needs no quotes.
        csv::add_field(c.value, out, true);
        EXPECT_EQ(out, c.guarded) << c.value;
        // The comma adds a second, empty field, so the value is field 0 of record 0. at() throws
        // where the reader delivered no record.
        std::string back = c.value.empty() ? "" : parse(out + ",\r\n").records.at(0).at(0);
        csv::unguard(back);
        EXPECT_EQ(back, c.value) << c.guarded;
    }
    // What no guard wrote is left alone, but for the one case a guard would have made.
    for (std::string plain : {"'abc", "'", "x'=", "'1"}) {
        // A ' goes only when what follows could have been guarded, as in "'=x" or "''". Here a
        // letter, a digit or nothing follows it, or it is not first.
        std::string value = plain;
        csv::unguard(value);
        EXPECT_EQ(value, plain);
    }
}

TEST(Csv, TheHeaderLineGivesTheSeparatorAndLongFieldsAreHeldShort) {
    // The first record that is not empty decides. A semicolon inside quotes does not count, and a
    // header with neither separator leaves the comma in force.
    struct Case {
        std::string bytes;
        std::vector<std::vector<std::string>> records;
    } cases[] = {
        {"name;phone\r\na,b;c\r\n", {{"name", "phone"}, {"a,b", "c"}}},
        {"\r\nname;phone\r\n\"x;y\";z\r\n", {{"name", "phone"}, {"x;y", "z"}}},
        {"name,phone\r\na;b,c\r\n", {{"name", "phone"}, {"a;b", "c"}}},
        {"name\r\na;b,c\r\n", {{"name"}, {"a;b", "c"}}},
        {"\"na;me\",x;y\r\n", {{"na;me", "x;y"}}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {0, 1, 2}) EXPECT_EQ(parse(c.bytes, piece).records, c.records) << c.bytes << piece;
    }

    // Whole records are copied here, as the lengths are compared too; the 4 passed to the reader
    // is the number of bytes it keeps of a field.
    std::vector<csv::Record> records;
    csv::Reader reader([&](csv::Record& r) { records.push_back(r); }, 4);
    std::string huge(1 << 20, 'x');
    // After the x's come a doubled quote, which stands for one character, and the closing quote.
    // At 4096 bytes a chunk the field runs through 257 feeds, so its length must carry over
    // between calls.
    std::string bytes = "ab,\"" + huge + "\"\"\",abcde\r\n";
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        ASSERT_TRUE(reader.feed(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at)));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"ab", "xxxx", "abcd"}));
    // Lengths count the decoded value before it is cut: 1048576 x's and one quote make 1048577,
    // and "abcde" counts 5 though "abcd" is kept.
    EXPECT_EQ(records[0].lengths, (std::vector<std::uint64_t>{2, huge.size() + 1, 5}));
}

}  // namespace
