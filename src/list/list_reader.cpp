#include "list/list_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t read_block_size = std::size_t{256} * 1024;
// What the block holds at most (an aligned read after a moved tail), and room
// behind it for a value scan that loads sixteen bytes at a time.
constexpr std::size_t block_capacity = read_block_size + BlockBuffer::page;
constexpr std::size_t scan_slack = 16;

void value_from_line(const char* line, std::size_t length, std::size_t limit, std::string& value) {
    char text[ListReader::value_room];
    char* end = put_line_value(line, length, limit, text);
    value.assign(text, static_cast<std::size_t>(end - text));
}

}  // namespace

ListReader::ListReader() = default;

ListReader::~ListReader() = default;

Status ListReader::open(const std::string& path, FileSystem& fs) {
    fs_ = &fs;
    // Only a regular file: a FIFO would block the open, a device read forever.
    struct stat info;
    fd_ = Fd(fs, open_regular(fs, path, O_RDONLY, 0, info));
    if (!fd_.ok()) return open_failure(errno);
    opened_ = state_of(info);
    block_.reset(new BlockBuffer(block_capacity + scan_slack));
    std::memset(block(), 0, block_->size());  // wide loads may look past the data
    return Status::success();
}

bool ListReader::next() {
    if (eof_) return false;
    if (!split_entry()) read_entry_by_lines();
    return !eof_;
}

bool ListReader::next_field(Field which, std::string& value) {
    if (eof_) return false;
    if (split_entry()) {
        value_from_line(line(which), line_length(which), limit_of(which), value);
        return true;
    }
    read_entry_by_lines();
    value = field_of(*by_lines_, which);
    return !eof_;
}

bool ListReader::read_bbs(BBS& bbs) {
    if (!next()) return false;
    entry(bbs);
    return true;
}

void ListReader::entry(BBS& bbs) const {
    if (!lines_in_block_) {
        if (by_lines_) bbs = *by_lines_;
        return;
    }
    for (int i = 0; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        value_from_line(line(which), line_length(which), limit_of(which), field_of(bbs, which));
    }
}

char* ListReader::put_value_by_lines(Field which, char* out) const {
    if (!by_lines_) return out;
    const std::string& value = field_of(*by_lines_, which);
    return std::copy(value.begin(), value.end(), out);
}

bool ListReader::owned_by(const std::string& account) const {
    if (lines_in_block_) {
        // Most lines hold neither a stray CR nor a zero byte: then the value
        // is the line itself, and a plain comparison decides.
        const char* owner = line(Field::owner);
        std::size_t data = line_length(Field::owner);
        if (data > 0 && owner[data - 1] == '\r') --data;
        std::size_t plain = 0;
        while (plain < data && owner[plain] != '\r' && owner[plain] != '\0') ++plain;
        if (plain == data)
            return data < field_limit::owner && data == account.size() && std::memcmp(owner, account.data(), data) == 0;
    }
    std::string value;
    if (lines_in_block_)
        value_from_line(line(Field::owner), line_length(Field::owner), field_limit::owner, value);
    else if (by_lines_)
        value = by_lines_->owner;
    return ::owned_by(value, account);
}

ShownEntry ListReader::shown_entry() const {
    if (lines_in_block_) {
        const char* first = line(Field::name);
        const char* end = line(Field::voice) + line_length(Field::voice) + 1;
        ShownEntry shown = shown_entry_of(entry_start_, std::string_view(first, static_cast<std::size_t>(end - first)));
        shown.list = opened_;
        shown.seen = true;
        return shown;
    }
    ShownEntry shown;
    shown.offset = entry_start_;
    shown.length = entry_end_ - entry_start_;
    shown.head = by_lines_head_;
    shown.digest = by_lines_digest_.value();
    shown.list = opened_;
    shown.seen = true;
    return shown;
}

void ListReader::read_line(std::string& field, std::size_t limit) {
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

void ListReader::note_stored(const char* data, std::size_t size) {
    by_lines_digest_.add(data, size);
    std::size_t room = ShownEntry::head_limit - by_lines_head_.size();
    by_lines_head_.append(data, size < room ? size : room);
}

// Moves what is left of the block to its front and reads more behind it.
// The tail is placed to end on a page boundary, so the read stays aligned.
bool ListReader::read_more() {
    if (data_ended_ || !fd_.ok()) return false;
    std::size_t tail = end_ - pos_;
    std::size_t front = (BlockBuffer::page - tail % BlockBuffer::page) % BlockBuffer::page;
    if (pos_ != front) {
        std::memmove(block() + front, block() + pos_, tail);
        buffer_offset_ = buffer_offset_ + pos_ - front;
        pos_ = front;
        end_ = front + tail;
    }
    if (end_ >= block_capacity) return false;
    ssize_t n = fs_->pread(fd_.get(), block() + end_, block_capacity - end_, read_offset_);
    if (n <= 0) {
        if (n < 0) read_error_ = errno;
        data_ended_ = true;  // a read error ends the data as the end of the file does
        return false;
    }
    read_offset_ += static_cast<std::uint64_t>(n);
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
bool ListReader::split_entry() {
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
#if KELVORA_SSE2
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
            lines_in_block_ = true;
            return true;
        }
        if (!read_more()) return false;
    }
}

void ListReader::read_entry_by_lines() {
    lines_in_block_ = false;
    if (!by_lines_) by_lines_.reset(new BBS);
    BBS& bbs = *by_lines_;
    by_lines_head_.clear();
    by_lines_digest_ = EntryDigest();
    entry_start_ = offset();
    read_line(bbs.name, field_limit::name);
    if (eof_) return;
    for (int i = 1; i < field_count; ++i) {
        Field which = static_cast<Field>(i);
        read_line(field_of(bbs, which), limit_of(which));
    }
    entry_end_ = offset();
}
