// The BBS list: the entry record, the list file's format and its layout on
// screen and paper. This module is the only one that reads or writes the
// list file's bytes.
#ifndef KELVORA_BBS_LIST_H
#define KELVORA_BBS_LIST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

/// The longest text each field takes, as Add asks for it. A longer line in a
/// list file keeps this many bytes; the rest of that line is dropped. The
/// owner line is kept far longer, so that no account name is ever cut short.
namespace field_limit {
constexpr std::size_t name = 19, phone = 14, baud = 7, hours = 19, os = 19, software = 19,
                      features = 63, sysop = 29, voice = 14, owner = 1024;
}

/// The list file opened for reading: a stream of text in which CR bytes are
/// dropped and a Ctrl-Z byte ends the data. Read in large blocks; memory does
/// not grow with the file.
class ListStream {
public:
    ListStream();
    ~ListStream();
    ListStream(const ListStream&) = delete;
    ListStream& operator=(const ListStream&) = delete;

    /// False when the path cannot be opened for reading or is a directory.
    bool open(const std::string& path);
    /// True once a read has found the end of the data (or a read error).
    bool at_end() const { return eof_; }

    /// Where the entry last given by read_bbs starts and ends in the file, as
    /// bytes stored (CR included).
    std::uint64_t entry_start() const { return entry_start_; }
    std::uint64_t entry_end() const { return entry_end_; }
    /// The stored bytes of that entry, read again from the same open file.
    /// Empty when they cannot be read.
    std::string entry_bytes() const;

private:
    friend void read_bbs(ListStream& fp1, BBS& bbs);
    bool fill();
    void read_line(std::string& field, std::size_t limit);
    std::uint64_t offset() const { return buffer_offset_ + pos_; }

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t buffer_offset_ = 0;
    bool data_ended_ = false;
    bool eof_ = false;
    std::uint64_t entry_start_ = 0;
    std::uint64_t entry_end_ = 0;
};

/// Reads the next entry into bbs; every value carries one trailing space in
/// place of its line end. The entry is whole only if fp1 is not at its end
/// afterwards; the reading loop is
///     while (!fp1.at_end()) { read_bbs(fp1, bbs); if (!fp1.at_end()) use(bbs); }
void read_bbs(ListStream& fp1, BBS& bbs);

/// Appends the entry layout to out, with "\n" line ends.
void layout_bbs(const BBS& bbs, std::string& out);

/// Shows the entry layout on the console.
void display_bbs(const BBS& bbs);

/// True when the entry read back belongs to account: its owner value, less
/// its one trailing space, equals the account exactly. An account of
/// field_limit::owner bytes or more owns nothing.
bool owned_by(const BBS& bbs, const std::string& account);

#endif
