// CSV as export writes it and import reads it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "admin/csv.h"

namespace {

// What one reader delivered: lines[i] is the line on which records[i] starts, and records read
// before an error stay in the lists beside it.
struct Parsed {
    std::vector<std::vector<std::string>> records;
    std::vector<std::uint64_t> lines;
    std::string error;
};

// Feeds the bytes in pieces of the given size, with 0 for all at once. Five bytes in pieces of 2
// go in as 2, 2 and 1.
Parsed parse(const std::string& bytes, std::size_t piece = 0) {
    Parsed parsed;
    csv::Reader reader([&](csv::Record& r) {
        parsed.records.push_back(r.fields);
        parsed.lines.push_back(r.line);
    });
    // One more than the size, so the step is above zero even for empty bytes.
    if (piece == 0) piece = bytes.size() + 1;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += piece)
        ok = reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    // finish delivers a last record that has no line end and reports a quote still open. After a
    // failed feed it is not called, so the first error is the one kept.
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
            // Reading the field back must give the value again, whether or not it was quoted.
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
        // Pieces of one byte split every CR LF, doubled quote and byte order mark, so the reader
        // has to carry its state from one feed to the next.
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
    // Values that already start with an apostrophe are guarded as well. Otherwise '=already would
    // lose its own apostrophe on the way back.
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
        csv::add_field(c.value, out, true);
        EXPECT_EQ(out, c.guarded) << c.value;
        // The comma ends the field, as in a row with more columns. Should nothing have been read,
        // at() throws and the test fails there, with no access outside the vector.
        std::string back = c.value.empty() ? "" : parse(out + ",\r\n").records.at(0).at(0);
        csv::unguard(back);
        EXPECT_EQ(back, c.value) << c.guarded;
    }
    // What no guard wrote is left alone, but for the one case a guard would have made.
    for (std::string plain : {"'abc", "'", "x'=", "'1"}) {
        // unguard changes its argument in place, so a copy is passed and the original is kept to
        // compare with. A lone apostrophe stays, since an empty value is never given a guard.
        std::string value = plain;
        csv::unguard(value);
        EXPECT_EQ(value, plain);
    }
}

// The first line that is not blank decides between comma and semicolon for the whole file, and a
// semicolon inside quotes does not count. With neither in that line, as in the fourth case, the
// comma is used.
TEST(Csv, TheHeaderLineGivesTheSeparatorAndLongFieldsAreHeldShort) {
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

    std::vector<csv::Record> records;
    // At most 4 bytes of each field are kept, while its full length is still counted.
    csv::Reader reader([&](csv::Record& r) { records.push_back(r); }, 4);
    std::string huge(1 << 20, 'x');
    // Of the three quotes after the x's, the first two stand for one quote in the value and the
    // third closes the field. Its length is therefore 1,048,576 + 1, and xxxx is what remains of
    // it.
    std::string bytes = "ab,\"" + huge + "\"\"\",abcde\r\n";
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        ASSERT_TRUE(reader.feed(bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at)));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"ab", "xxxx", "abcd"}));
    // The lengths are those before the cut, so abcde counts 5 although abcd is kept. A caller can
    // tell from this that a field was too long.
    EXPECT_EQ(records[0].lengths, (std::vector<std::uint64_t>{2, huge.size() + 1, 5}));
}

// A record that lies whole in what is fed is read in one go; fed a byte at
// a time, no record does. Random files (fields of any bytes, quoted as
// export quotes them or left raw, either separator, blank lines, a byte
// order mark) read alike either way and in pieces of random sizes: the
// same records, lines, lengths and error.
TEST(Csv, RecordsReadInOneGoReadAsTheirBytesOneByOne) {
    struct Read {
        std::vector<csv::Record> records;
        std::vector<std::vector<std::string>> values;
        std::string error;
    };
    auto read = [](const std::string& bytes, const std::vector<std::size_t>& pieces, std::size_t longest,
                   bool values_only = false) {
        Read got;
        csv::Reader reader(
            [&](csv::Record& r) {
                got.records.push_back(r);
                // The values are copied into strings during the callback, so the later comparison
                // does not depend on the reader's own storage.
                got.values.emplace_back(r.values.begin(), r.values.end());
            },
            longest, values_only);
        bool ok = true;
        std::size_t at = 0;
        for (std::size_t k = 0; ok && at < bytes.size(); ++k) {
            // The sizes are used in turn and start over when they run out: sizes 3 and 5 split ten
            // bytes into 3, 5 and 2. No size may be 0, or the loop would not advance.
            std::size_t piece = std::min(pieces[k % pieces.size()], bytes.size() - at);
            ok = reader.feed(bytes.data() + at, piece);
            at += piece;
        }
        if (ok) reader.finish();
        got.error = reader.error();
        return got;
    };
    // The seed is fixed and the generator's sequence is set by the standard, so a failing file
    // comes up again on the next run.
    std::mt19937 random(11);
    // Eleven characters are written out, and the twelfth is the literal's closing NUL, so NUL
    // bytes are drawn too.
    const std::string special = std::string(",;\"\r\n'= \xEF\xBB\xBF", 12);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
        char separator = random() % 2 ? ',' : ';';
        for (int records = static_cast<int>(random() % 6); records > 0; --records) {
            for (int fields = 1 + static_cast<int>(random() % 5), f = 0; f < fields; ++f) {
                if (f) bytes += separator;
                std::string value;
                // Nine fields in ten have up to 8 bytes and the rest up to 149. Two bytes in three
                // come from the special ones, which makes quotes and separators frequent.
                for (int n = static_cast<int>(random() % 10 ? random() % 9 : random() % 150); n > 0; --n)
                    value += random() % 3 ? special[random() % special.size()] : static_cast<char>(random());
                // A raw value may hold stray quotes, so some files are malformed and the errors
                // are compared as well.
                if (random() % 5 == 0)
                    bytes += value;
                else
                    csv::add_field(value, bytes, random() % 2);
            }
            bytes += random() % 2 ? "\r\n" : "\n";
            if (random() % 10 == 0) bytes += "\r\n";
        }
        // Cutting the last byte can leave a record without its line end, or with a lone CR after
        // it.
        if (!bytes.empty() && random() % 4 == 0) bytes.pop_back();
        std::vector<std::size_t> pieces;
        for (int k = 0; k < 4; ++k) pieces.push_back(1 + random() % 40);
        // The first limit cuts most longer fields; the second is the largest size_t and in effect
        // no limit.
        for (std::size_t longest : {std::size_t(3), std::size_t(-1)}) {
            // The reading byte by byte is the reference for all the others. It is made with
            // values_only off, so its fields are there to compare with.
            Read bytewise = read(bytes, {1}, longest);
            for (const std::vector<std::size_t>& feed : {std::vector<std::size_t>{bytes.size() + 1}, pieces}) {
                for (bool values_only : {false, true}) {
                    Read got = read(bytes, feed, longest, values_only);
                    EXPECT_EQ(got.error, bytewise.error) << bytes;
                    // An assertion, because the loop below indexes both lists by the same number.
                    ASSERT_EQ(got.records.size(), bytewise.records.size()) << bytes;
                    for (std::size_t r = 0; r < got.records.size(); ++r) {
                        // With values_only on, the fields are not compared; the values must then
                        // match the reference's fields on their own.
                        if (!values_only) {
                            EXPECT_EQ(got.records[r].fields, bytewise.records[r].fields) << bytes;
                        }
                        EXPECT_EQ(got.values[r], bytewise.records[r].fields) << bytes;
                        EXPECT_EQ(got.records[r].lengths, bytewise.records[r].lengths) << bytes;
                        EXPECT_EQ(got.records[r].line, bytewise.records[r].line) << bytes;
                    }
                }
            }
        }
    }
}

}  // namespace
