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

Parsed parse(const std::string& bytes, std::size_t piece = 0) {
    Parsed parsed;
    csv::Reader reader([&](csv::Record& r) {
        parsed.records.push_back(r.fields);
        parsed.lines.push_back(r.line);
    });
    if (piece == 0) piece = bytes.size() + 1;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += piece)
        ok = reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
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
        for (std::size_t piece : {0, 1, 2, 3}) {
            Parsed parsed = parse(c.bytes, piece);
            EXPECT_EQ(parsed.records, c.records) << c.bytes << " / " << piece;
            EXPECT_EQ(parsed.lines, c.lines) << c.bytes << " / " << piece;
            EXPECT_EQ(parsed.error, c.error) << c.bytes << " / " << piece;
        }
    }
}

}  // namespace
