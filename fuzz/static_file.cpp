// The static-file lookup with any bytes as the static file, against a plain
// model: text read in pieces of 127 and then 128 characters (CR dropped,
// Ctrl-Z ends the data), the piece that meets the end never looked at, and
// "key : value" lines.
#include <cstdlib>
#include <string>

#include <waffle/waffle.h>

#include "fuzz_support.h"

namespace {

// Collects what the library writes through sink; cleared before each lookup, so it holds the
// output of one getwaffle call.
std::string said;

void sink(std::string_view text) { said.append(text.data(), text.size()); }

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The word at i (after blanks); i moves past it.
std::string word(const std::string& line, std::size_t& i) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    return line.substr(start, i - start);
}

// Returns true with the first usable value for key; on false, value is left as it was.
bool model(const std::string& file, const std::string& key, std::string& value) {
    std::string text;
    for (char c : file) {
        if (c == '\x1a') break;
        if (c != '\r') text += c;
    }
    std::size_t pos = 0;
    bool ended = false;
    // Takes up to limit characters or through a line feed, whichever comes first. A first line of
    // 130 characters thus gives a piece of 127, and its last 3 start the next piece as if they
    // were a line.
    auto piece = [&](std::size_t limit) {
        std::string out;
        while (out.size() < limit) {
            if (pos == text.size()) {
                ended = true;
                break;
            }
            out += text[pos++];
            if (out.back() == '\n') break;
        }
        return out;
    };
    // ended is tested before the body, so a last line without a line feed is dropped even when it
    // holds the key. A piece that fills its limit exactly at the end of the text has not met the
    // end yet and is still looked at.
    for (std::string line = piece(127); !ended; line = piece(128)) {
        std::size_t zero = line.find('\0');
        if (zero != std::string::npos) line.resize(zero);
        if (!line.empty() && (line[0] == '#' || line[0] == ' ' || line[0] == '\n')) continue;
        std::size_t i = 0;
        std::string k = word(line, i);
        if (k.empty() || k != key) continue;
        while (i < line.size() && blank(line[i])) ++i;
        // The colon has to be a word start of its own: "user: x" yields the word "user:", which
        // differs from the key "user".
        if (i == line.size() || line[i] != ':') continue;
        ++i;
        std::string v = word(line, i);
        // A key without a value does not end the search; a later line may still supply one.
        if (v.empty()) continue;
        value = v;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch("static");
    static bool ready = false;
    if (!ready) {
        setenv("WAFFLE", path.c_str(), 1);
        set_program_name("kelvora");
        set_waffle_writer(sink);
        ready = true;
    }
    std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::write_file(path, file);

    std::size_t i = 0;
    std::string first = word(file.substr(0, file.find('\n')), i);
    // The empty key and the key with a blank inside can equal no word, so both must take the
    // not-found path whatever the file holds.
    for (const std::string& key : {std::string("user"), std::string(), first, first + " x"}) {
        said.clear();
        std::string value = getwaffle(key);
        std::string want;
        bool found = model(file, key, want);
        FUZZ_CHECK(value == want, "key [" + key + "]: got [" + value + "] want [" + want + "]");
        if (found)
            FUZZ_CHECK(said.empty(), "key [" + key + "] found, yet said: " + said);
        else
            FUZZ_CHECK(said == "\n\nkelvora: couldn't find in static file: " + key + "\n\n",
                       "key [" + key + "]: " + said);
    }
    return 0;
}
