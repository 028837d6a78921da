// The BBS list: the entry record, the list file's format and its layout on
// screen and paper. This module is the only one that reads or writes the
// list file's bytes.
#ifndef KELVORA_BBS_LIST_H
#define KELVORA_BBS_LIST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "block_buffer.h"
#include "file_io.h"

/// One entry; its fields in the order of its lines in the list file.
struct BBS {
    std::string name;
    std::string phone;
    std::string baud;
    std::string hours;
    std::string os;
    std::string software;
    std::string features1;
    std::string features2;
    std::string sysop;
    std::string owner;
    std::string voice;
};

/// The fields in the order of their lines in an entry.
enum class Field { name, phone, baud, hours, os, software, features1, features2, sysop, owner, voice };
constexpr int field_count = 11;

std::string& field_of(BBS& bbs, Field which);
const std::string& field_of(const BBS& bbs, Field which);

/// The longest text each field takes, as Add asks for it. A longer line in a
/// list file keeps this many bytes; the rest of that line is dropped. The
/// owner line is kept far longer, so that no account name is ever cut short.
namespace field_limit {
constexpr std::size_t name = 19, phone = 14, baud = 7, hours = 19, os = 19, software = 19, features = 63, sysop = 29,
                      voice = 14, owner = 1024;
}

/// A running digest of stored bytes (FNV-1a, 64 bits): enough to tell an
/// entry from a changed one beyond the bytes kept whole.
class EntryDigest {
public:
    void add(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) value_ = (value_ ^ static_cast<unsigned char>(data[i])) * 1099511628211u;
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 14695981039346656037u;
};

/// What the caller was shown of one entry, in memory bounded whatever its
/// length: where it stood, its stored length, its first bytes and a digest
/// of them all.
struct ShownEntry {
    static constexpr std::size_t head_limit = 4096;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string head;
    std::uint64_t digest = 0;
};
ShownEntry shown_entry_of(std::uint64_t offset, std::string_view stored);

/// The list file opened for reading: a stream of text in which CR bytes are
/// dropped and a Ctrl-Z byte ends the data. Read in large blocks; memory does
/// not grow with the file.
class ListStream {
public:
    ListStream();
    ~ListStream();
    ListStream(const ListStream&) = delete;
    ListStream& operator=(const ListStream&) = delete;

    /// False when the path cannot be opened for reading or is no regular file.
    bool open(const std::string& path);
    /// True once a read has found the end of the data (or a read error).
    bool at_end() const { return eof_; }
    /// The errno of a read that failed and so ended the data early; 0 if none.
    int read_error() const { return read_error_; }

    /// Where the entry last given by read_bbs starts and ends in the file, as
    /// bytes stored (CR included).
    std::uint64_t entry_start() const { return entry_start_; }
    std::uint64_t entry_end() const { return entry_end_; }
    /// What the caller is shown of that entry: taken from the bytes read,
    /// never read again.
    ShownEntry shown_entry() const;

private:
    friend void read_bbs(ListStream& fp1, BBS& bbs);
    friend void read_bbs_field(ListStream& fp1, Field which, std::string& value);
    friend void last_bbs(const ListStream& fp1, BBS& bbs);
    friend char* layout_last_entry(const ListStream& fp1, char* out);
    friend void read_bbs_lines(ListStream& fp1);
    friend bool last_entry_owned_by(const ListStream& fp1, const std::string& account);
    bool read_more();
    bool split_entry();
    void read_entry_by_lines();
    void read_line(std::string& field, std::size_t limit);
    void note_stored(const char* data, std::size_t size);
    std::uint64_t offset() const { return buffer_offset_ + pos_; }

    Fd fd_;
    char* block() const { return block_->get(); }
    std::unique_ptr<BlockBuffer> block_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t buffer_offset_ = 0;
    bool data_ended_ = false;
    bool eof_ = false;
    int read_error_ = 0;
    std::uint64_t entry_start_ = 0;
    std::uint64_t entry_end_ = 0;
    // The last entry: its lines in the buffer when it fitted in one block,
    // otherwise its values, read line by line.
    bool lines_in_buffer_ = false;
    std::size_t line_start_[field_count] = {};
    std::size_t line_length_[field_count] = {};
    std::unique_ptr<BBS> by_lines_;
    // The stored bytes of an entry read line by line, as they went past.
    std::string by_lines_head_;
    EntryDigest by_lines_digest_;
};

/// Reads the next entry into bbs; every value carries one trailing space in
/// place of its line end. The entry is whole only if fp1 is not at its end
/// afterwards; the reading loop is
///     while (!fp1.at_end()) { read_bbs(fp1, bbs); if (!fp1.at_end()) use(bbs); }
void read_bbs(ListStream& fp1, BBS& bbs);

/// Reads the next entry like read_bbs, but gives only one of its values;
/// last_bbs then gives the whole entry, until the next read.
void read_bbs_field(ListStream& fp1, Field which, std::string& value);
void last_bbs(const ListStream& fp1, BBS& bbs);

/// Reads the next entry like read_bbs, building none of its values: for a
/// caller that writes the layout of the entry straight from the file.
void read_bbs_lines(ListStream& fp1);

/// Appends the entry layout to out, with "\n" line ends.
void layout_bbs(const BBS& bbs, std::string& out);

/// Writes the entry layout of the last entry read at out, with CR LF line
/// ends; gives the end. out must have room for layout_size_limit bytes.
constexpr std::size_t layout_size_limit = 1024;
char* layout_last_entry(const ListStream& fp1, char* out);

/// Shows the entry layout on the console.
void display_bbs(const BBS& bbs);
/// Shows the entry layout of the last entry read, as display_bbs would.
void display_last_entry(const ListStream& fp1);

/// True when an entry whose owner value reads back as owner belongs to
/// account: the value, less its one trailing space, equals the account
/// exactly. An account of field_limit::owner bytes or more owns nothing.
bool owned_by(const std::string& owner, const std::string& account);
/// owned_by for a stored owner line, fed a piece at a time: its value is
/// built as the reader builds it (CR bytes dropped, a zero byte ends it,
/// cut at the limit), in memory bounded whatever the line's length.
class OwnerLineMatch {
public:
    explicit OwnerLineMatch(const std::string& account) : account_(account) {}
    void add(const char* data, std::size_t size);
    bool owned() const { return !differs_ && held_ == account_.size() && held_ < field_limit::owner; }

private:
    const std::string& account_;
    std::size_t held_ = 0;
    bool differs_ = false;
    bool ended_ = false;
};
bool owner_line_owned_by(std::string_view line, const std::string& account);
/// owned_by for the entry read last, tested on its stored owner line.
bool last_entry_owned_by(const ListStream& fp1, const std::string& account);

#endif
