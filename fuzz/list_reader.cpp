// The list reader and its reading loop against a plain model of the format:
// entries are runs of eleven lines, CR bytes are dropped, a Ctrl-Z ends the
// data, a value is its line cut to the field's limit plus one space, ended
// by a zero byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "list/entry_layout.h"
#include "list/list_reader.h"

namespace {

std::size_t limit(int line) { return limit_of(static_cast<Field>(line)); }

struct ModelEntry {
    // Byte offsets in the file, with end one past the newline of the entry's last line, so that
    // end - start is the stored length, CR bytes included.
    std::uint64_t start = 0, end = 0;
    std::string values[field_count];
};

// Only a newline closes a line and only the eleventh closed line yields an entry, so an unfinished
// last line or a partial entry at the end adds nothing to the result.
std::vector<ModelEntry> model(const std::string& file) {
    // A Ctrl-Z counts wherever it stands, even inside a line: that line then has no newline before
    // data_end, so it is dropped with its partial entry.
    std::size_t data_end = file.find('\x1a');
    if (data_end == std::string::npos) data_end = file.size();
    std::vector<ModelEntry> entries;
    ModelEntry entry;
    int line = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (file[i] != '\n') continue;
        std::string value;
        for (std::size_t j = line_start; j < i; ++j)
            if (file[j] != '\r') value += file[j];
        // The cut comes after the CR bytes are gone, so they use up none of the limit, and before
        // the blank, so a value can be limit + 1 bytes long.
        if (value.size() > limit(line)) value.resize(limit(line));
        value += ' ';
        // Looking for the zero byte last means that it takes the blank with it: a line of a, b,
        // zero, c gives "ab" without a blank. A zero byte past the limit was cut off already and
        // changes nothing.
        std::size_t zero = value.find('\0');
        if (zero != std::string::npos) value.resize(zero);
        if (line == 0) entry.start = line_start;
        entry.values[line] = value;
        line_start = i + 1;
        if (++line == field_count) {
            entry.end = line_start;
            entries.push_back(entry);
            line = 0;
        }
    }
    return entries;
}

// With a leading 0xFF the rest of the input is a pattern: 0xFE stands for a
// 96 KiB line piece and 0xFD for 2048 short lines, so that entries cross
// and outgrow the reader's blocks.
std::string file_from(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] != 0xFF) return std::string(reinterpret_cast<const char*>(data), size);
    std::string file;
    // The size is tested before a piece is added, so the last one may overshoot: six 0xFE bytes
    // make 589824, still under 655360, and a seventh brings the file to 688128 bytes.
    for (std::size_t i = 1; i < size && file.size() < (5u << 17); ++i) {
        // A 0xFE piece has no newline, so what follows lengthens the same line. A 0xFD run closes
        // 2048 lines, which is 186 entries and two lines over, and so shifts where later entries
        // begin.
        if (data[i] == 0xFE)
            file.append(98304, 'a');
        else if (data[i] == 0xFD)
            for (int n = 0; n < 2048; ++n) file += "ab\r\n";
        else
            file += static_cast<char>(data[i]);
    }
    return file;
}

std::string describe(std::size_t index, int field, const std::string& got, const std::string& want) {
    return "entry " + std::to_string(index) + " field " + std::to_string(field) + ": got [" + got + "] want [" + want +
           "]";
}

void check_record(const BBS& bbs, const ModelEntry& want, std::size_t index) {
    BBS copy = bbs;
    for (int f = 0; f < field_count; ++f) {
        const std::string& got = field_of(copy, static_cast<Field>(f));
        FUZZ_CHECK(got == want.values[f], describe(index, f, got, want.values[f]));
        FUZZ_CHECK(got.size() <= limit(f) + 1, describe(index, f, got, want.values[f]));
    }
}

void check_position(const ListReader& fp1, const ModelEntry& want, const std::string& file, std::size_t index) {
    FUZZ_CHECK(fp1.entry_start() == want.start && fp1.entry_end() == want.end,
               "entry " + std::to_string(index) + " at " + std::to_string(fp1.entry_start()) + ".." +
                   std::to_string(fp1.entry_end()) + ", want " + std::to_string(want.start) + ".." +
                   std::to_string(want.end));
    ShownEntry shown = fp1.shown_entry();
    // The same description is made a second time from the entry's stored bytes, so an offset or
    // digest that the reader got wrong at a block's edge shows up as a difference.
    ShownEntry stored = shown_entry_of(want.start, std::string_view(file).substr(want.start, want.end - want.start));
    // Either the head is just a part of the entry, or it is the entire entry and must then end
    // with its last newline.
    FUZZ_CHECK(shown.length > 0 && (shown.length > shown.head.size() || shown.head.back() == '\n'),
               "entry " + std::to_string(index));
    FUZZ_CHECK(shown.offset == stored.offset && shown.length == stored.length && shown.head == stored.head &&
                   shown.digest == stored.digest,
               "entry " + std::to_string(index));
}

}  // namespace

// Four passes read the same file, each with a reader of its own, and each is held against the one
// model.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch("list");
    std::string file = file_from(data, size);
    fuzz::write_file(path, file);
    std::vector<ModelEntry> want = model(file);

    // The reading loop as the commands run it.
    {
        ListReader fp1;
        FUZZ_CHECK(fp1.open(path).ok(), path);
        BBS bbs;
        std::size_t whole = 0;
        std::uint64_t last_end = 0;
        while (fp1.read_bbs(bbs)) {
            FUZZ_CHECK(whole < want.size(), "more entries than the model: " + std::to_string(whole));
            FUZZ_CHECK(fp1.entry_start() >= last_end, std::to_string(whole));
            check_position(fp1, want[whole], file, whole);
            check_record(bbs, want[whole], whole);
            last_end = fp1.entry_end();
            ++whole;
        }
        FUZZ_CHECK(whole == want.size(), std::to_string(whole) + " entries read, model " + std::to_string(want.size()));
        FUZZ_CHECK(!fp1.read_bbs(bbs) && !fp1.next(), "a read after the end found data");
    }

    // One value per entry, then the whole entry and its layout, mixed with
    // whole reads in an order taken from the input.
    {
        ListReader fp1;
        FUZZ_CHECK(fp1.open(path).ok(), path);
        std::uint32_t choice = static_cast<std::uint32_t>(size) * 2654435761u;
        // The order depends on the input alone, so running an input again repeats the same reads.
        for (std::size_t i = 0; i < size && i < 64; ++i) choice = choice * 31u + data[i];
        BBS bbs;
        std::size_t whole = 0;
        for (;;) {
            choice = choice * 1103515245u + 12345u;
            // The high bits are used because the low bits of such a generator repeat after few
            // steps. A pick of field_count means a whole read, a lower one the field of that
            // number.
            int pick = static_cast<int>((choice >> 16) % (field_count + 1));
            std::string value;
            bool read = pick == field_count ? fp1.read_bbs(bbs) : fp1.next_field(static_cast<Field>(pick), value);
            if (!read) break;
            FUZZ_CHECK(whole < want.size(), "more entries than the model: " + std::to_string(whole));
            if (pick != field_count)
                FUZZ_CHECK(value == want[whole].values[pick], describe(whole, pick, value, want[whole].values[pick]));
            BBS last;
            fp1.entry(last);
            check_record(last, want[whole], whole);
            check_position(fp1, want[whole], file, whole);
            // The layout written from the stored lines is that of the values.
            std::string from_values;
            layout_bbs(last, from_values);
            std::string expected;
            for (char c : from_values) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
            char text[layout_size_limit];
            char* end = layout_entry(fp1, text);
            FUZZ_CHECK(std::string(text, static_cast<std::size_t>(end - text)) == expected,
                       "layout of entry " + std::to_string(whole));
            ++whole;
        }
        FUZZ_CHECK(whole == want.size(),
                   std::to_string(whole) + " entries read by field, model " + std::to_string(want.size()));
    }

    // Only the entries that an account owns, the account taken from the
    // input: the owner line of some entry, or bytes near one.
    {
        std::string account;
        if (!want.empty()) {
            const std::string& owner = want[size % want.size()].values[static_cast<int>(Field::owner)];
            // The last byte is normally the blank, which an account does not have. With size % 3
            // of 1 one more byte goes, which leaves a shorter name that may match no entry.
            account = owner.empty() ? owner : owner.substr(0, owner.size() - 1);
            if (size % 3 == 1 && !account.empty()) account.pop_back();
        }
        ListReader fp1;
        FUZZ_CHECK(fp1.open(path).ok(), path);
        std::size_t index = 0;
        while (fp1.next_owned(account)) {
            // Steps over the model's entries of other owners. If the reader skips an owned entry
            // or returns a wrong one, index stops at a different entry than the reader and
            // check_position fails.
            while (index < want.size() && !owned_by(want[index].values[static_cast<int>(Field::owner)], account))
                ++index;
            FUZZ_CHECK(index < want.size(), "an entry owned beyond the model's");
            check_position(fp1, want[index], file, index);
            BBS last;
            fp1.entry(last);
            check_record(last, want[index], index);
            ++index;
        }
        while (index < want.size() && !owned_by(want[index].values[static_cast<int>(Field::owner)], account)) ++index;
        FUZZ_CHECK(index == want.size(), "entry " + std::to_string(index) + " owned but passed over");
    }

    // Only the entries whose value of one field, folded, holds a folded
    // string taken from the input.
    {
        Field which = static_cast<Field>(size % field_count);
        std::string needle;
        // Up to four bytes from the middle of the input; with size % 5 of 0 the string is empty,
        // which find meets in every value.
        if (size > 0)
            needle.assign(reinterpret_cast<const char*>(data) + size / 2,
                          std::min<std::size_t>(size % 5, size - size / 2));
        if (!want.empty() && size % 2 == 0) {
            const std::string& value = want[size % want.size()].values[static_cast<int>(which)];
            // Text from a value makes hits likely. For "Rusty Anchor " of 13 bytes and size % 4 of
            // 2, it is the three bytes from offset 4, "y A".
            needle = value.substr(value.size() / 3, size % 4 + 1);
        }
        fold_case(needle);
        auto holds = [&](const ModelEntry& entry) {
            std::string value = entry.values[static_cast<int>(which)];
            fold_case(value);
            return value.find(needle) != std::string::npos;
        };
        ListReader fp1;
        FUZZ_CHECK(fp1.open(path).ok(), path);
        std::size_t index = 0;
        while (fp1.next_holding(which, needle)) {
            while (index < want.size() && !holds(want[index])) ++index;
            FUZZ_CHECK(index < want.size(), "an entry found beyond the model's");
            check_position(fp1, want[index], file, index);
            ++index;
        }
        while (index < want.size() && !holds(want[index])) ++index;
        FUZZ_CHECK(index == want.size(), "entry " + std::to_string(index) + " holds the string but was passed over");
    }
    return 0;
}
