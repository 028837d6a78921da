#include "bbs_list.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"

namespace {

constexpr std::size_t read_block_size = 256 * 1024;
constexpr char ctrl_z = 0x1A;

void append_padded(std::string& out, const std::string& text, std::size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

ListStream::ListStream() = default;

ListStream::~ListStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool ListStream::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    buffer_.reset(new char[read_block_size]);
    return true;
}

bool ListStream::fill() {
    buffer_offset_ += end_;
    pos_ = end_ = 0;
    if (data_ended_ || fd_ < 0) return false;
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.get(), read_block_size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error ends the data like the end of the file does.
            data_ended_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(n);
        break;
    }
    if (const void* z = std::memchr(buffer_.get(), ctrl_z, end_)) {
        end_ = static_cast<std::size_t>(static_cast<const char*>(z) - buffer_.get());
        data_ended_ = true;
        return end_ > 0;
    }
    return true;
}

void ListStream::read_line(std::string& field, std::size_t limit) {
    field.clear();
    for (;;) {
        if (pos_ == end_ && !fill()) {
            eof_ = true;
            break;
        }
        const char* start = buffer_.get() + pos_;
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

std::string ListStream::entry_bytes() const {
    std::string bytes;
    if (fd_ < 0 || entry_end_ <= entry_start_) return bytes;
    bytes.resize(static_cast<std::size_t>(entry_end_ - entry_start_));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(entry_start_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

void read_bbs(ListStream& fp1, BBS& bbs) {
    fp1.entry_start_ = fp1.offset();
    fp1.read_line(bbs.name, field_limit::name);
    if (fp1.eof_) return;
    fp1.read_line(bbs.phone, field_limit::phone);
    fp1.read_line(bbs.baud, field_limit::baud);
    fp1.read_line(bbs.hours, field_limit::hours);
    fp1.read_line(bbs.os, field_limit::os);
    fp1.read_line(bbs.software, field_limit::software);
    fp1.read_line(bbs.features1, field_limit::features);
    fp1.read_line(bbs.features2, field_limit::features);
    fp1.read_line(bbs.sysop, field_limit::sysop);
    fp1.read_line(bbs.owner, field_limit::owner);
    fp1.read_line(bbs.voice, field_limit::voice);
    fp1.entry_end_ = fp1.offset();
}

void layout_bbs(const BBS& bbs, std::string& out) {
    out += "\n\nName:     ";
    append_padded(out, bbs.name, 20);
    out += "          Phone:  ";
    append_padded(out, bbs.phone, 20);
    out += "\nSoftware: ";
    append_padded(out, bbs.software, 20);
    out += "          OS:     ";
    append_padded(out, bbs.os, 20);
    out += "\nHours:    ";
    append_padded(out, bbs.hours, 20);
    out += "          Baud:   ";
    append_padded(out, bbs.baud, 7);
    out += "\nSysop:    ";
    append_padded(out, bbs.sysop, 30);
    out += "Voice:  ";
    append_padded(out, bbs.voice, 15);
    out += "\nComments: ";
    append_padded(out, bbs.features1, 65);
    out += "\n          ";
    append_padded(out, bbs.features2, 65);
    out += "\n";
}

void display_bbs(const BBS& bbs) {
    std::string text;
    text.reserve(512);
    layout_bbs(bbs, text);
    console::print(text);
}

bool owned_by(const BBS& bbs, const std::string& account) {
    std::string_view owner = bbs.owner;
    if (!owner.empty() && owner.back() == ' ') owner.remove_suffix(1);
    // An owner line at the limit may have been cut: it proves nothing.
    return owner.size() < field_limit::owner && owner == account;
}
