#include "bbs_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "file_io.h"
#include "file_system.h"

namespace {

constexpr std::size_t read_block_size = std::size_t{256} * 1024;
// What the block holds at most (an aligned read after a moved tail), and room
// behind it for a value scan that loads sixteen bytes at a time.
constexpr std::size_t block_capacity = read_block_size + BlockBuffer::page;
constexpr std::size_t scan_slack = 16;
constexpr char ctrl_z = 0x1A;

constexpr std::size_t limits[field_count] = {field_limit::name,     field_limit::phone,    field_limit::baud,
                                             field_limit::hours,    field_limit::os,       field_limit::software,
                                             field_limit::features, field_limit::features, field_limit::sysop,
                                             field_limit::owner,    field_limit::voice};
static_assert(field_limit::owner >= field_limit::features && field_limit::features >= field_limit::sysop,
              "a value's scratch space is sized by the owner's limit");

// A value as read back from one stored line (without its LF): CR bytes
// dropped, cut to limit, one space for the line end, ended by a zero byte.
// Written at out, which has room for limit + 16 bytes; gives the end.
char* put_value(const char* line, std::size_t length, std::size_t limit, char* out) {
    std::size_t data = length;
    if (data > 0 && line[data - 1] == '\r') --data;
    std::size_t kept = data < limit ? data : limit;
    std::size_t plain = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, loads and stores included: a line lies in a
    // read block with room behind it, and out has room behind the value.
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    while (plain < kept) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + plain));
        unsigned stray = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, zero))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + plain), bytes);
        if (stray) {
            plain += static_cast<std::size_t>(__builtin_ctz(stray));
            break;
        }
        plain += 16;
    }
    if (plain > kept) plain = kept;
#else
    while (plain < kept && line[plain] != '\r' && line[plain] != '\0') ++plain;
    std::memcpy(out, line, plain);
#endif
    if (plain == kept) {
        out[plain] = ' ';
        return out + plain + 1;
    }
    if (line[plain] == '\0') return out + plain;
    std::size_t held = plain;
    for (std::size_t i = plain; i < length && held < limit; ++i) {
        if (line[i] == '\r') continue;
        if (line[i] == '\0') return out + held;
        out[held++] = line[i];
    }
    out[held] = ' ';
    return out + held + 1;
}

void value_from_line(const char* line, std::size_t length, std::size_t limit, std::string& value) {
    char text[field_limit::owner + 16];  // the longest limit, and room for wide stores
    char* end = put_value(line, length, limit, text);
    value.assign(text, static_cast<std::size_t>(end - text));
}

void append_padded(std::string& out, const std::string& text, std::size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

ListStream::ListStream() = default;

ListStream::~ListStream() = default;

bool ListStream::open(const std::string& path) {
    // Only a regular file: a FIFO would block the open, a device read forever.
    struct stat info;
    fd_.reset(open_regular(system_files(), path, O_RDONLY, 0, info));
    if (!fd_.ok()) return false;
    block_.reset(new BlockBuffer(block_capacity + scan_slack));
    std::memset(block(), 0, block_->size());  // wide loads may look past the data
    return true;
}

void ListStream::read_line(std::string& field, std::size_t limit) {
    field.clear();
    for (;;) {
        if (pos_ == end_ && !read_more()) {
            eof_ = true;
            break;
        }
        const char* start = block() + pos_;
        std::size_t available = end_ - pos_;
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        std::size_t length = newline ? static_cast<std::size_t>(newline - start) : available;
        const char* segment = start;
        std::size_t left = length;
        while (left > 0 && field.size() < limit) {
            const char* cr = static_cast<const char*>(std::memchr(segment, '\r', left));
            std::size_t run = cr ? static_cast<std::size_t>(cr - segment) : left;
            std::size_t room = limit - field.size();
            field.append(segment, run < room ? run : room);
            if (!cr) break;
            left -= run + 1;
            segment = cr + 1;
        }
        note_stored(start, length + (newline ? 1 : 0));
        pos_ += length;
        if (newline) {
            ++pos_;
            field.push_back(' ');
            break;
        }
    }
    // A value is a terminated text: a zero byte ends it.
    std::size_t zero = field.find('\0');
    if (zero != std::string::npos) field.resize(zero);
}

void ListStream::note_stored(const char* data, std::size_t size) {
    by_lines_digest_.add(data, size);
    std::size_t room = ShownEntry::head_limit - by_lines_head_.size();
    by_lines_head_.append(data, size < room ? size : room);
}

ShownEntry ListStream::shown_entry() const {
    if (lines_in_buffer_) {
        constexpr int last = field_count - 1;
        const char* first = block() + line_start_[0];
        const char* end = block() + line_start_[last] + line_length_[last] + 1;
        return shown_entry_of(entry_start_, std::string_view(first, static_cast<std::size_t>(end - first)));
    }
    ShownEntry shown;
    shown.offset = entry_start_;
    shown.length = entry_end_ - entry_start_;
    shown.head = by_lines_head_;
    shown.digest = by_lines_digest_.value();
    return shown;
}

ShownEntry shown_entry_of(std::uint64_t offset, std::string_view stored) {
    ShownEntry shown;
    shown.offset = offset;
    shown.length = stored.size();
    shown.head.assign(stored.substr(0, ShownEntry::head_limit));
    EntryDigest digest;
    digest.add(stored.data(), stored.size());
    shown.digest = digest.value();
    return shown;
}

std::string& field_of(BBS& bbs, Field which) {
    switch (which) {
        case Field::name: return bbs.name;
        case Field::phone: return bbs.phone;
        case Field::baud: return bbs.baud;
        case Field::hours: return bbs.hours;
        case Field::os: return bbs.os;
        case Field::software: return bbs.software;
        case Field::features1: return bbs.features1;
        case Field::features2: return bbs.features2;
        case Field::sysop: return bbs.sysop;
        case Field::owner: return bbs.owner;
        case Field::voice: break;
    }
    return bbs.voice;
}

const std::string& field_of(const BBS& bbs, Field which) { return field_of(const_cast<BBS&>(bbs), which); }

// Moves what is left of the block to its front and reads more behind it.
// The tail is placed to end on a page boundary, so the read stays aligned.
bool ListStream::read_more() {
    if (data_ended_ || !fd_.ok()) return false;
    std::size_t tail = end_ - pos_;
    std::size_t front = (BlockBuffer::page - tail % BlockBuffer::page) % BlockBuffer::page;
    if (pos_ != front) {
        std::memmove(block() + front, block() + pos_, tail);
        buffer_offset_ = buffer_offset_ + pos_ - front;  // may wrap; offset() stays right
        pos_ = front;
        end_ = front + tail;
    }
    if (end_ >= block_capacity) return false;
    ssize_t n;
    do {
        n = ::read(fd_.get(), block() + end_, block_capacity - end_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0) read_error_ = errno;
        data_ended_ = true;  // a read error ends the data as the end of the file does
        return false;
    }
    std::size_t added = static_cast<std::size_t>(n);
    if (const void* z = std::memchr(block() + end_, ctrl_z, added)) {
        added = static_cast<std::size_t>(static_cast<const char*>(z) - (block() + end_));
        data_ended_ = true;
    }
    end_ += added;
    return added > 0;
}

// Finds the eleven line ends of the next entry within one block. False when
// the data ends first or the entry does not fit; then it is read line by line.
bool ListStream::split_entry() {
    if (!fd_.ok()) return false;
    for (;;) {
        const char* base = block();
        const char* stop = base + end_;
        const char* line = base + pos_;
        int found = 0;
        auto record = [&](const char* newline) {
            line_start_[found] = static_cast<std::size_t>(line - base);
            line_length_[found] = static_cast<std::size_t>(newline - line);
            line = newline + 1;
            ++found;
        };
        const char* at = line;
#if defined(__SSE2__)
        // Lines are short: sixteen bytes at a time beat a memchr call per line.
        const __m128i line_feeds = _mm_set1_epi8('\n');
        while (found < field_count && stop - at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feeds)));
            while (mask && found < field_count) {
                record(at + __builtin_ctz(mask));
                mask &= mask - 1;
            }
            at += 16;
        }
#endif
        if (line > at) at = line;
        while (found < field_count) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            if (!newline) break;
            record(newline);
            at = line;
        }
        at = line;
        if (found == field_count) {
            entry_start_ = offset();
            pos_ = static_cast<std::size_t>(at - base);
            entry_end_ = offset();
            lines_in_buffer_ = true;
            return true;
        }
        if (!read_more()) return false;
    }
}

void ListStream::read_entry_by_lines() {
    lines_in_buffer_ = false;
    if (!by_lines_) by_lines_.reset(new BBS);
    BBS& bbs = *by_lines_;
    by_lines_head_.clear();
    by_lines_digest_ = EntryDigest();
    entry_start_ = offset();
    read_line(bbs.name, field_limit::name);
    if (eof_) return;
    for (int i = 1; i < field_count; ++i) read_line(field_of(bbs, static_cast<Field>(i)), limits[i]);
    entry_end_ = offset();
}

void read_bbs(ListStream& fp1, BBS& bbs) {
    read_bbs_lines(fp1);
    last_bbs(fp1, bbs);
}

void read_bbs_field(ListStream& fp1, Field which, std::string& value) {
    int i = static_cast<int>(which);
    if (fp1.split_entry()) {
        value_from_line(fp1.block() + fp1.line_start_[i], fp1.line_length_[i], limits[i], value);
        return;
    }
    fp1.read_entry_by_lines();
    value = field_of(*fp1.by_lines_, which);
}

void last_bbs(const ListStream& fp1, BBS& bbs) {
    if (!fp1.lines_in_buffer_) {
        if (fp1.by_lines_) bbs = *fp1.by_lines_;
        return;
    }
    for (int i = 0; i < field_count; ++i)
        value_from_line(fp1.block() + fp1.line_start_[i], fp1.line_length_[i], limits[i],
                        field_of(bbs, static_cast<Field>(i)));
}

namespace {

// The entry layout, written once for every kind of sink.
template <class Sink>
void emit_layout(Sink& out) {
    out.eol();
    out.eol();
    out.text("Name:     ");
    out.value(Field::name, 20);
    out.text("          Phone:  ");
    out.value(Field::phone, 20);
    out.eol();
    out.text("Software: ");
    out.value(Field::software, 20);
    out.text("          OS:     ");
    out.value(Field::os, 20);
    out.eol();
    out.text("Hours:    ");
    out.value(Field::hours, 20);
    out.text("          Baud:   ");
    out.value(Field::baud, 7);
    out.eol();
    out.text("Sysop:    ");
    out.value(Field::sysop, 30);
    out.text("Voice:  ");
    out.value(Field::voice, 15);
    out.eol();
    out.text("Comments: ");
    out.value(Field::features1, 65);
    out.eol();
    out.text("          ");
    out.value(Field::features2, 65);
    out.eol();
}

struct StringSink {
    const BBS& bbs;
    std::string& out;
    template <std::size_t n>
    void text(const char (&literal)[n]) {
        out.append(literal, n - 1);
    }
    void eol() { out.push_back('\n'); }
    void value(Field which, std::size_t width) { append_padded(out, field_of(bbs, which), width); }
};

// Writes into a buffer of layout_size_limit bytes, straight from the lines
// of the last entry read, with CR LF line ends.
struct LineSink {
    const char* block;
    const std::size_t* line_start;
    const std::size_t* line_length;
    const BBS* by_lines;
    char* at;
    template <std::size_t n>
    void text(const char (&literal)[n]) {
        std::memcpy(at, literal, n - 1);
        at += n - 1;
    }
    void eol() {
        at[0] = '\r';
        at[1] = '\n';
        at += 2;
    }
    void value(Field which, std::size_t width) {
        int i = static_cast<int>(which);
        char* start = at;
        if (by_lines) {
            const std::string& v = field_of(*by_lines, which);
            std::memcpy(at, v.data(), v.size());
            at += v.size();
        } else {
            at = put_value(block + line_start[i], line_length[i], limits[i], at);
        }
        std::size_t written = static_cast<std::size_t>(at - start);
        if (written < width) {
            std::memset(at, ' ', width - written);
            at += width - written;
        }
    }
};

}  // namespace

void layout_bbs(const BBS& bbs, std::string& out) {
    StringSink sink{bbs, out};
    emit_layout(sink);
}

char* layout_last_entry(const ListStream& fp1, char* out) {
    LineSink sink{fp1.block(), fp1.line_start_, fp1.line_length_, fp1.lines_in_buffer_ ? nullptr : fp1.by_lines_.get(),
                  out};
    emit_layout(sink);
    return sink.at;
}

void read_bbs_lines(ListStream& fp1) {
    if (!fp1.split_entry()) fp1.read_entry_by_lines();
}

void display_bbs(const BBS& bbs) {
    std::string text;
    text.reserve(512);
    layout_bbs(bbs, text);
    console::print(text);
}

bool last_entry_owned_by(const ListStream& fp1, const std::string& account) {
    constexpr int owner = static_cast<int>(Field::owner);
    if (fp1.lines_in_buffer_) {
        // Most lines hold neither a stray CR nor a zero byte: then the value
        // is the line itself, and a plain comparison decides.
        const char* line = fp1.block() + fp1.line_start_[owner];
        std::size_t data = fp1.line_length_[owner];
        if (data > 0 && line[data - 1] == '\r') --data;
        std::size_t plain = 0;
        while (plain < data && line[plain] != '\r' && line[plain] != '\0') ++plain;
        if (plain == data)
            return data < field_limit::owner && data == account.size() && std::memcmp(line, account.data(), data) == 0;
    }
    std::string value;
    if (fp1.lines_in_buffer_)
        value_from_line(fp1.block() + fp1.line_start_[owner], fp1.line_length_[owner], field_limit::owner, value);
    else if (fp1.by_lines_)
        value = fp1.by_lines_->owner;
    return owned_by(value, account);
}

void display_last_entry(const ListStream& fp1) {
    char text[layout_size_limit];
    char* end = layout_last_entry(fp1, text);
    console::print_crlf(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void OwnerLineMatch::add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !ended_ && !differs_; ++i) {
        char c = data[i];
        if (c == '\r') continue;
        if (c == '\0' || held_ == field_limit::owner) {
            ended_ = true;
        } else if (held_ >= account_.size() || account_[held_] != c) {
            differs_ = true;
        } else {
            ++held_;
        }
    }
}

bool owner_line_owned_by(std::string_view line, const std::string& account) {
    OwnerLineMatch match(account);
    match.add(line.data(), line.size());
    return match.owned();
}

bool owned_by(const std::string& owner_value, const std::string& account) {
    std::string_view owner = owner_value;
    if (!owner.empty() && owner.back() == ' ') owner.remove_suffix(1);
    // An owner line at the limit may have been cut: it proves nothing.
    return owner.size() < field_limit::owner && owner == account;
}
