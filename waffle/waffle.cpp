#include <waffle/waffle.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fd.h"
#include "base/text_file.h"

namespace {

void write_to_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

waffle_writer current_writer = write_to_stdout;

std::string& program_name() {
#if defined(__GLIBC__)
    static std::string name = program_invocation_short_name;
#else
    static std::string name;
#endif
    return name;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A file read as text, from a stream or a descriptor: CR bytes are dropped
// and a Ctrl-Z ends the data. A read error counts as the end of the data.
class TextReader {
public:
    explicit TextReader(std::FILE* fp) : fp_(fp) {}
    explicit TextReader(int fd) : fd_(fd) {}

    /// True once a read has met the end of the data.
    bool ended() const { return ended_; }

    /// Reads up to limit characters, stopping after a line end, as fgets
    /// does. Gives false when nothing could be read.
    bool read_piece(std::string& out, std::size_t limit) {
        out.clear();
        while (out.size() < limit) {
            int c = next();
            if (c < 0) break;
            out.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        return !out.empty();
    }

    /// Reads a whole line of any length and keeps its first keep characters,
    /// without the line end. Gives false when nothing could be read.
    bool read_line(std::string& out, std::size_t keep) {
        out.clear();
        bool any = false;
        for (;;) {
            int c = next();
            if (c < 0) break;
            any = true;
            if (c == '\n') break;
            if (out.size() < keep) out.push_back(static_cast<char>(c));
        }
        return any;
    }

private:
    int next() {
        while (!ended_) {
            int c = fp_ ? std::getc(fp_) : next_from_fd();
            if (c == EOF || c == ctrl_z) {
                ended_ = true;
            } else if (c != '\r') {
                return c;
            }
        }
        return -1;
    }

    int next_from_fd() {
        if (pos_ == end_) {
            ssize_t n = retrying([&] { return ::read(fd_, buffer_, sizeof buffer_); });
            if (n <= 0) return EOF;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    std::FILE* fp_ = nullptr;
    int fd_ = -1;
    char buffer_[4096] = {};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// A text ends at its first zero byte.
void cut_at_zero(std::string& text) {
    std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
}

// Only a regular file, and the open never waits: a FIFO would block it, a
// device would be read forever.
Fd open_static_file() {
    const char* path = std::getenv("WAFFLE");
    if (!path) return Fd();
    Fd fd(retrying([&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.ok()) return fd;
    struct stat info;
    int flags = fcntl(fd.get(), F_GETFL);
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fd.reset();
    return fd;
}

// Reads "key : value" from a line; false when the line holds no key, no
// colon after the key's blank, or no value.
bool parse_static_line(const std::string& line, std::string& key, std::string& value) {
    std::size_t i = 0, n = line.size();
    while (i < n && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < n && !is_blank(line[i])) ++i;
    if (i == start) return false;
    key.assign(line, start, i - start);
    while (i < n && is_blank(line[i])) ++i;
    if (i == n || line[i] != ':') return false;
    ++i;
    while (i < n && is_blank(line[i])) ++i;
    start = i;
    while (i < n && !is_blank(line[i])) ++i;
    if (i == start) return false;
    value.assign(line, start, i - start);
    return true;
}

// The first run of non-blank characters, or the empty text.
std::string first_word(const std::string& line) {
    std::size_t i = 0, n = line.size();
    while (i < n && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < n && !is_blank(line[i])) ++i;
    return line.substr(start, i - start);
}

// Optional blanks, an optional sign and decimal digits, as strtol reads
// them, kept in the low 16 bits of the exact value.
std::int16_t leading_number(const std::string& line) {
    std::size_t i = 0, n = line.size();
    while (i < n && is_blank(line[i])) ++i;
    bool negative = false;
    if (i < n && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    std::uint16_t value = 0;
    for (; i < n && line[i] >= '0' && line[i] <= '9'; ++i)
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(line[i] - '0'));
    if (negative) value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}

void take_word(std::string& field, const std::string& line, std::size_t width) {
    std::string word = first_word(line);
    if (!word.empty()) field = word.substr(0, width - 1);
}

void take_line(std::string& field, const std::string& line, std::size_t width) { field = line.substr(0, width - 1); }

void set_user_field(user& u, int index, const std::string& line) {
    switch (index) {
        case 0: u.protocol = leading_number(line); break;
        case 1: u.group = leading_number(line); break;
        case 2: take_word(u.account, line, 8); break;
        case 3: take_word(u.password, line, 8); break;
        case 4: take_line(u.name, line, 25); break;
        case 5: take_line(u.phone, line, 15); break;
        case 6: take_line(u.shell, line, 15); break;
        case 7: take_word(u.editor, line, 8); break;
        case 8: take_word(u.reserved, line, 8); break;
        case 9: take_word(u.monitor, line, 15); break;
        case 10: u.priv = leading_number(line); break;
        case 11: u.access = leading_number(line); break;
        case 12: u.calls = leading_number(line); break;
        case 13: take_line(u.last_call, line, 20); break;
        case 14: take_line(u.comment, line, 25); break;
        case 15: u.posts = leading_number(line); break;
        case 16: u.messages = leading_number(line); break;
        case 17: u.vote = leading_number(line); break;
        case 18: u.uploaded = leading_number(line); break;
        case 19: u.downloaded = leading_number(line); break;
        case 20: u.mail = leading_number(line); break;
        case 21: take_line(u.alias, line, 15); break;
        case 22: take_line(u.rank, line, 10); break;
        case 23: take_word(u.terminal, line, 8); break;
        case 24: take_line(u.newscan, line, 15); break;
        default: break;
    }
}

constexpr int user_record_size = 256;
constexpr int user_field_lines = 25;
// No field is wider than this; the rest of a longer line is read and dropped.
constexpr std::size_t user_line_keep = 511;
constexpr std::size_t login_width = 8;

}  // namespace

void set_waffle_writer(waffle_writer writer) { current_writer = writer ? writer : write_to_stdout; }

void set_program_name(std::string_view name) { program_name().assign(name.data(), name.size()); }

void do_error(const std::string& message, const std::string* misc) {
    std::string text = "\n\n" + program_name() + ": " + message;
    if (misc)
        text += ": " + *misc + "\n\n";
    else
        text += "\n\n";
    current_writer(text);
}

std::string getwaffle(const std::string& key) {
    std::string retval;
    bool found = false;
    Fd staticfile = open_static_file();
    if (!staticfile.ok()) {
        do_error("couldn't find static file in environment");
    } else {
        TextReader reader(staticfile.get());
        std::string line, tem, where;
        reader.read_piece(line, 127);
        while (!reader.ended() && !found) {
            cut_at_zero(line);
            bool skipped = !line.empty() && (line[0] == '#' || line[0] == ' ' || line[0] == '\n');
            if (!skipped && parse_static_line(line, tem, where) && tem == key) {
                found = true;
                retval = where;
                break;
            }
            reader.read_piece(line, 128);
        }
    }
    if (!found) {
        do_error("couldn't find in static file", &key);
        retval.clear();
    }
    return retval;
}

std::optional<user> getuser(const std::string& uname, std::FILE* fp) {
    if (!fp) return std::nullopt;
    // Only a regular file can be searched by record: anything else could be
    // read forever.
    struct stat info;
    if (fstat(fileno(fp), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string line;
    for (long long n = 1;; ++n) {
        if (fseeko(fp, static_cast<off_t>(n * user_record_size), SEEK_SET) != 0) return std::nullopt;
        TextReader reader(fp);
        // The login line is read whole, so what follows it is the first field.
        if (!reader.read_line(line, user_line_keep) || reader.ended()) return std::nullopt;
        cut_at_zero(line);
        std::string login = first_word(line);
        if (login.empty() || login.size() >= login_width || login != uname) continue;

        user found;
        found.login = login;
        for (int index = 0; index < user_field_lines; ++index) {
            if (!reader.read_line(line, user_line_keep)) continue;
            cut_at_zero(line);
            set_user_field(found, index, line);
        }
        return found;
    }
}

int go_disk(const std::string& dir) {
    std::size_t i = 0;
    while (i < dir.size() && dir[i] == ' ') ++i;
    char drive = i < dir.size() ? dir[i] : '\0';
    bool supported = (drive >= 'c' && drive <= 'o') || (drive >= 'C' && drive <= 'O');
    if (!supported) {
        current_writer("\nonly drives c through f are supported\n\n");
        std::exit(255);
    }
    // There are no drives to make current here: only the directory counts.
    return ::chdir(dir.c_str()) == 0 ? 0 : -1;
}
