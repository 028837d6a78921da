// The format unit: stored values, an entry's stored form, field names and
// ownership.
#include "list/list_format.h"

#include <gtest/gtest.h>

#include "support/entries.h"

namespace {

TEST(StoredValue, DropsCrLfAndCtrlZOnly) {
    struct Case {
        std::string answer, stored;
    } cases[] = {
        {"", ""},
        {"Moonbase", "Moonbase"},
        {"ab\n", "ab"},
        {"\r\n\x1a", ""},
        {"a\x1a"
         "b\rc\nd",
         "abcd"},
        {"\x1b[1m\x7f\x03\xdb\t", "\x1b[1m\x7f\x03\xdb\t"},
    };
    // The three bytes go wherever they stand, so "a\x1a" "b\rc\nd" becomes "abcd"; its literal is
    // split because \x1ab would be read as one escape. Other control bytes, such as ESC and tab,
    // stay.
    for (const Case& test : cases) EXPECT_EQ(stored_value(test.answer), test.stored) << test.answer;
}

TEST(FormatEntry, ElevenCrLfLinesInFileOrder) {
    BBS bbs{"name", "phone", "baud", "hours", "os", "software", "f1", "f2", "sysop", "owner", "voice"};
    std::string out = "kept";
    // format_entry appends, so "kept" must remain in front. The order of the values in BBS is the
    // order of the lines in the file.
    ASSERT_TRUE(format_entry(bbs, out).ok());
    EXPECT_EQ(out,
              "kept"
              "name\r\nphone\r\nbaud\r\nhours\r\nos\r\nsoftware\r\nf1\r\nf2\r\nsysop\r\nowner\r\nvoice\r\n");
    out.clear();
    ASSERT_TRUE(format_entry(BBS{}, out).ok());
    // An entry of empty values must come out just as the helper that builds the test lists writes
    // it, or the two would disagree about the format.
    EXPECT_EQ(out, e2e::list_bytes({e2e::Entry{}}));
}

TEST(FormatEntry, RefusesAValueThatWouldSplitItsLine) {
    for (int field = 0; field < 11; ++field) {
        for (char bad : {'\r', '\n', '\x1a'}) {
            BBS bbs;
            // Pointers let one loop put the bad byte into each of the eleven fields in turn, with
            // the others left empty. These are the three bytes stored_value drops, so a value that
            // went through it is accepted here.
            std::string* values[] = {&bbs.name,      &bbs.phone,     &bbs.baud,  &bbs.hours, &bbs.os,   &bbs.software,
                                     &bbs.features1, &bbs.features2, &bbs.sysop, &bbs.owner, &bbs.voice};
            *values[field] = std::string("a") + bad + "b";
            std::string out = "kept";
            Status refused = format_entry(bbs, out);
            EXPECT_EQ(refused.kind, Status::Kind::not_permitted) << field << " " << int(bad);
            EXPECT_EQ(refused.text, "a value holds a line end");
            // Nothing may be appended on refusal, even when the bad value is the last one, voice,
            // and the ten before it are good. A caller can therefore go on using its buffer.
            EXPECT_EQ(out, "kept");
        }
    }
}

TEST(OwnedBy, IsTheExactAccount) {
    struct Case {
        std::string owner_value, account;
        bool owns;
    } cases[] = {
        {"sam ", "sam", true},     {"sam", "sam", true},
        {"sam  ", "sam", false},   {"Sam ", "sam", false},
        {"samuel ", "sam", false}, {" ", "", true},
        {"sa ", "sam", false},     {std::string(1024, 'a') + " ", std::string(1024, 'a'), false},
    };
    // One trailing space of the owner value is ignored and the rest must match exactly, case
    // included: "sam  " still ends in a space and does not match "sam". An account of 1024 bytes
    // owns nothing, even where the text is equal.
    for (const Case& c : cases) EXPECT_EQ(owned_by(c.owner_value, c.account), c.owns) << "[" << c.owner_value << "]";
}

// Search compares folded text: A to Z become a to z, every other byte of
// the 256 stays, CP437's letters above 0x7F too.
TEST(FoldCase, FoldsAToZAndNoOtherByte) {
    std::string all, folded;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
        // The expected bytes are worked out without fold_case: 'A' (0x41) becomes 0x61, while 0x80
        // and above stay as they are.
        folded += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
    }
    std::string text = all;
    fold_case(text);
    // Stops the test before the loop indexes a text of the wrong length; the NUL at the front must
    // count as a byte like the others.
    ASSERT_EQ(text.size(), 256u);
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(static_cast<unsigned char>(text[byte]), static_cast<unsigned char>(folded[byte])) << byte;
}

// Field names serve a tool's columns and options: each names its own field.
TEST(FieldNames, NameEachFieldInFileOrder) {
    const char* names[] = {"name",      "phone",     "baud",  "hours", "os",   "software",
                           "features1", "features2", "sysop", "owner", "voice"};
    // Each value is its field's position plus one, so a field_of that mixed up two fields would
    // return the wrong number.
    BBS bbs{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        EXPECT_STREQ(field_name(which), names[i]);
        // Starts as the last field, so a lookup that reports success without setting its result
        // fails for the ten names before it.
        Field named = Field::voice;
        ASSERT_TRUE(field_named(names[i], named)) << names[i];
        EXPECT_EQ(named, which);
        EXPECT_EQ(field_of(bbs, which), std::to_string(i + 1));
    }
    Field untouched = Field::baud;
    // Names match exactly: an empty name, another case, a mere prefix or a trailing space is
    // refused, and the caller's field keeps its value.
    for (const char* other : {"", "Name", "features", "name "}) {
        EXPECT_FALSE(field_named(other, untouched)) << other;
        EXPECT_EQ(untouched, Field::baud);
    }
}

}  // namespace
