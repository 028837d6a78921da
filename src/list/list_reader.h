// The list file read entry by entry, as every command walks it.
#ifndef KELVORA_LIST_LIST_READER_H
#define KELVORA_LIST_LIST_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/block_buffer.h"
#include "base/fd.h"
#include "list/file_system.h"
#include "list/line_value.h"
#include "list/list_format.h"
#include "list/list_status.h"
#include "list/shown_entry.h"

/// The list file opened for reading: a stream of text in which CR bytes are
/// dropped and a Ctrl-Z byte ends the data. An entry is given only when all
/// eleven of its lines end in a line end. Read in large blocks; memory does
/// not grow with the file. The reading loop is
///     ListReader fp1;
///     if (fp1.open(listname).ok()) while (fp1.read_bbs(bbs)) use(bbs);
class ListReader {
public:
    ListReader();
    ~ListReader();
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    /// cannot_open when the path cannot be opened for reading or is no
    /// regular file; the open never blocks.
    Status open(const std::string& path, FileSystem& fs = system_files());

    /// Reads the next whole entry, building none of its values. False at the
    /// end of the data (or a read error), and from then on.
    bool next();
    /// The errno of a read that failed and so ended the data early; 0 if none.
    int read_error() const { return read_error_; }
    /// next(), passing over every entry that account does not own (as
    /// owned_by decides): none of those is split; a look at the bytes of a
    /// run of them, or at one's owner line, decides.
    bool next_owned(const std::string& account);
    /// next(), passing over every entry whose value of which, with A-Z
    /// folded to a-z, does not hold folded (itself folded so); as
    /// next_owned passes over entries, by a look at their bytes.
    bool next_holding(Field which, std::string_view folded);
    /// next(), giving only one of the entry's values.
    bool next_field(Field which, std::string& value);
    /// next(), giving the whole entry: every value carries one trailing space
    /// in place of its line end, and a zero byte ends it.
    bool read_bbs(BBS& bbs);

    // The entry read last, until the next read:

    /// Its values, as read_bbs gives them.
    void entry(BBS& bbs) const;
    /// Room that put_value needs at out.
    static constexpr std::size_t value_room = longest_limit + 17;
    /// Writes its value of which at out (as read_bbs gives it, without a
    /// terminator) and gives the end; may scribble up to value_room bytes.
    char* put_value(Field which, char* out) const {
        if (lines_in_block_) return put_line_value(line(which), line_length(which), limit_of(which), out);
        return put_value_by_lines(which, out);
    }
    /// Whether account owns it, decided on its stored owner line.
    bool owned_by(const std::string& account) const;
    /// Where it starts and ends in the file, as bytes stored (CR included).
    std::uint64_t entry_start() const { return entry_start_; }
    std::uint64_t entry_end() const { return entry_end_; }
    /// What the caller is shown of it: taken from the bytes read, never read again.
    ShownEntry shown_entry() const;
    /// The file read, as fstat showed it at the open.
    const ListState& opened_state() const { return opened_; }

private:
    char* put_value_by_lines(Field which, char* out) const;
    bool read_more();
    template <class Test>
    bool next_passing(const Test& test);
    template <class Test>
    bool split_entry(const Test* test);
    void read_entry_by_lines();
    void read_line(std::string& field, std::size_t limit);
    void note_stored(const char* data, std::size_t size);
    std::uint64_t offset() const { return buffer_offset_ + pos_; }
    char* block() const { return block_->get(); }
    const char* line(Field which) const { return block() + line_start_[static_cast<int>(which)]; }
    std::size_t line_length(Field which) const { return line_length_[static_cast<int>(which)]; }

    FileSystem* fs_ = nullptr;
    Fd fd_;
    std::unique_ptr<BlockBuffer> block_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t buffer_offset_ = 0;  // of block()[0] in the file; may wrap, offset() stays right
    std::uint64_t read_offset_ = 0;    // where the next read starts
    bool data_ended_ = false;
    bool eof_ = false;
    int read_error_ = 0;
    std::uint64_t entry_start_ = 0;
    std::uint64_t entry_end_ = 0;
    ListState opened_;  // the list as its open found it
    // The last entry: its lines in the block when it fitted in one, otherwise
    // its values, read line by line.
    bool lines_in_block_ = false;
    std::size_t line_start_[field_count] = {};
    std::size_t line_length_[field_count] = {};
    std::unique_ptr<BBS> by_lines_;
    // The stored bytes of an entry read line by line, as they went past.
    std::string by_lines_head_;
    EntryDigest by_lines_digest_;
};

#endif
