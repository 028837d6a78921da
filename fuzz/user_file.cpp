// The user-file lookup with any bytes as the user file: which record it
// finds, against a plain model of the records, and the bounds of every field.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <waffle/waffle.h>

#include "fuzz_support.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the first run of characters between blanks, or an empty string when the line has none.
std::string first_word(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    return line.substr(start, i - start);
}

// The lines of text from offset on: CR dropped, Ctrl-Z or the end of the
// file ends them; ended tells whether the last line met that end.
struct Lines {
    // Both vectors grow together: ended[i] belongs to lines[i].
    std::vector<std::string> lines;
    std::vector<bool> ended;
};

// Returns at most count lines, fewer when the data ends first. A last line without a line feed is
// kept, with ended true; an offset at or past the end gives no lines.
Lines lines_from(const std::string& file, std::size_t offset, std::size_t count) {
    Lines out;
    std::size_t i = offset;
    bool over = false;
    while (out.lines.size() < count && !over) {
        std::string line;
        bool any = false;
        for (;;) {
            if (i >= file.size() || file[i] == '\x1a') {
                over = true;
                break;
            }
            char c = file[i++];
            if (c == '\r') continue;
            // Set after the CR test, so a tail of nothing but CR bytes makes no line, while a bare
            // line feed makes an empty one.
            any = true;
            if (c == '\n') break;
            line += c;
        }
        if (!any) break;
        std::size_t zero = line.find('\0');
        if (zero != std::string::npos) line.resize(zero);
        out.lines.push_back(line);
        out.ended.push_back(over);
    }
    return out;
}

// The record index whose login is uname, or 0.
std::size_t model_record(const std::string& file, const std::string& uname) {
    // Records start at multiples of 256 and the one at offset 0 is not searched. A file of 512
    // bytes has just record 1, since 2 * 256 is not below 512.
    for (std::size_t n = 1; n * 256 < file.size(); ++n) {
        Lines login = lines_from(file, n * 256, 1);
        // A login line that meets the end of the data stops the whole search, even if its word
        // would match.
        if (login.lines.empty() || login.ended[0]) return 0;
        std::string word = first_word(login.lines[0].substr(0, 511));
        // A word of 8 or more characters is passed over, not cut to fit, and so is an empty one;
        // the search goes on with the next record.
        if (!word.empty() && word.size() < 8 && word == uname) return n;
    }
    return 0;
}

// width counts a terminating zero byte, so the longest value allowed is width - 1 characters.
void check_text(const std::string& value, std::size_t width, bool one_word, const char* name) {
    FUZZ_CHECK(value.size() < width, std::string(name) + ": [" + value + "]");
    // The length 3 is given because a plain literal would end at the zero byte and leave it out of
    // the search.
    FUZZ_CHECK(value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos, name);
    if (one_word)
        for (char c : value) FUZZ_CHECK(!blank(c), std::string(name) + ": [" + value + "]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch("user");
    std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(path, file);

    std::vector<std::string> names = {"sam", ""};
    // Logins taken from records 1 to 3 make hits likely with random bytes. They are added uncut,
    // so a word of 8 or more characters checks that such a login is not found.
    for (std::size_t at : {256u, 512u, 768u}) {
        Lines login = lines_from(file, at, 1);
        if (!login.lines.empty()) names.push_back(first_word(login.lines[0]));
    }
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr, path);
    for (const std::string& uname : names) {
        // All lookups share fp, so each one starts wherever the last one left the file position.
        std::optional<user> u = getuser(uname, fp);
        std::size_t n = model_record(file, uname);
        FUZZ_CHECK(u.has_value() == (n != 0), "[" + uname + "] record " + std::to_string(n));
        if (!u) continue;
        FUZZ_CHECK(u->login == uname, u->login);
        // The lines are counted from the record's start and may run on past its 256 bytes into the
        // next record.
        Lines body = lines_from(file, n * 256, 26);
        // The name is the sixth line, cut to 24 characters; a record with fewer lines has to give
        // an empty name.
        std::string name = body.lines.size() > 5 ? body.lines[5].substr(0, 24) : std::string();
        FUZZ_CHECK(u->name == name, "[" + u->name + "] want [" + name + "]");
        check_text(u->login, 8, true, "login");
        check_text(u->account, 8, true, "account");
        check_text(u->password, 8, true, "password");
        check_text(u->name, 25, false, "name");
        check_text(u->phone, 15, false, "phone");
        check_text(u->shell, 15, false, "shell");
        check_text(u->editor, 8, true, "editor");
        check_text(u->reserved, 8, true, "reserved");
        check_text(u->monitor, 15, true, "monitor");
        check_text(u->last_call, 20, false, "last_call");
        check_text(u->comment, 25, false, "comment");
        check_text(u->alias, 15, false, "alias");
        check_text(u->rank, 10, false, "rank");
        check_text(u->terminal, 8, true, "terminal");
        check_text(u->newscan, 15, false, "newscan");
    }
    // The file stays the caller's: open, and usable.
    FUZZ_CHECK(std::fseek(fp, 0, SEEK_SET) == 0, "fp was closed or broken");
    std::fclose(fp);
    return 0;
}
