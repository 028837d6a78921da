// The list's raw bytes as lines, for every admin command that looks at the
// bytes themselves (check and repair): fed in pieces of any size, each line
// comes out once, whole, with what the door would make of it.
#ifndef KELVORA_ADMIN_RAW_LINES_H
#define KELVORA_ADMIN_RAW_LINES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "list/file_system.h"
#include "list/list_format.h"
#include "list/list_status.h"

namespace admin {

/// The first control byte or DEL at or after i in bytes, or size.
std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size);
/// The same; high becomes true when a byte before it is from 0x80 up.
std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size, bool& high);

/// How much of a line's value is held: enough for the longest field.
constexpr std::size_t held_value = longest_limit;

/// One line of the data (up to the first Ctrl-Z) as the door reads it:
/// lines end at LF, CR bytes are dropped, a NUL ends the value.
struct RawLine {
    std::uint64_t number = 0;  ///< 1-based
    std::uint64_t start = 0;   ///< offset of its first byte
    /// Offset of its LF, or of the end of the data for a line without one.
    std::uint64_t end = 0;
    bool terminated = true;       ///< it has its LF
    bool cr_before_end = false;   ///< a CR stands just before its end
    bool cr_ended = false;        ///< ended by a CR alone (a line the tokenizer was told to split)
    std::uint64_t chars = 0;      ///< its bytes but CR
    std::uint64_t stray_crs = 0;  ///< CR bytes not just before the end
    std::uint64_t nuls = 0, nul_column = 0, nul_offset = 0;
    std::uint64_t controls = 0, control_column = 0;  ///< other than NUL, CR and ESC
    unsigned char control_byte = 0;
    std::uint64_t escapes = 0, escape_column = 0;
    char escape_text[32] = {};  ///< the first sequence, shown; ends at a zero byte
    /// The value's bytes before a NUL, CR dropped: value_chars in all, the
    /// first min(value_chars, held_value) of them at value (valid in the
    /// callback only).
    std::uint64_t value_chars = 0;
    const char* value = nullptr;
    /// Whether a byte of the line may be from 0x80 up: false only when none is.
    bool high_bytes = true;
    /// Ended in CR LF, with no other CR, NUL, control byte or escape.
    bool plain = false;
    /// Bytes that may be read from value on (held() of them or more).
    std::size_t readable = 0;
    /// Offset in the file just after the value's first n bytes (n <= held).
    std::uint64_t offset_after(std::size_t n) const { return offsets ? offsets[n] : start + n; }
    /// Columns are 1-based bytes of the line, CR bytes counted.
    const std::uint64_t* offsets = nullptr;  ///< null when no CR stands in the held value
    std::size_t held() const { return value_chars < held_value ? static_cast<std::size_t>(value_chars) : held_value; }
};

/// Splits fed bytes into lines. Lines come out in order; a Ctrl-Z ends the
/// data: bytes after it are only counted.
class LineTokenizer {
public:
    using LineSink = std::function<void(const RawLine&)>;
    /// split: numbers (1-based, in order) of the lines of the plain reading
    /// whose CR bytes not before their LF end lines, as an editor that ends
    /// lines with CR alone left them; null for the plain reading.
    explicit LineTokenizer(LineSink sink, const std::vector<std::uint64_t>* split = nullptr);
    LineTokenizer(const LineTokenizer&) = delete;
    LineTokenizer& operator=(const LineTokenizer&) = delete;

    void feed(const char* data, std::size_t size);
    /// After the last piece: a last line without a line end comes out.
    void finish();

    bool ctrl_z_found() const { return ctrl_z_found_; }
    std::uint64_t ctrl_z_offset() const { return ctrl_z_offset_; }
    /// The line number the Ctrl-Z stands on.
    std::uint64_t ctrl_z_line() const { return ctrl_z_line_; }
    std::uint64_t after_ctrl_z() const { return after_ctrl_z_; }
    /// Offset of the end of the data: the Ctrl-Z, or all bytes fed.
    std::uint64_t data_end() const { return ctrl_z_found_ ? ctrl_z_offset_ : offset_; }
    std::uint64_t lines() const { return line_.number - 1; }
    /// In the plain reading: the lines holding two CR bytes or more that are
    /// not before their LF, which may be lines ended by CR alone run together.
    const std::vector<std::uint64_t>& cr_runs() const { return cr_runs_; }

private:
    void start_line(std::uint64_t at);
    void slow_bytes(const unsigned char* bytes, std::size_t from, std::size_t to);
    void special(unsigned char byte, std::uint64_t at);
    void escape_byte(unsigned char byte);
    void hold(unsigned char byte, std::uint64_t at);
    void end_line(std::uint64_t end, bool terminated, bool plain_end = true);
    bool stray_cr();
    void end_data();

    LineSink sink_;
    RawLine line_;
    std::uint64_t offset_ = 0;  ///< of the next byte fed
    bool clean_ = true;         ///< nothing of the line taken byte by byte
    bool cr_pending_ = false;
    bool value_ended_ = false;  ///< a NUL was met
    int escape_state_ = 0;      ///< 0 none, 1 after ESC, 2 in a CSI sequence
    std::size_t escape_length_ = 0;
    bool data_ended_ = false;
    bool finished_ = false;
    bool ctrl_z_found_ = false;
    std::uint64_t ctrl_z_offset_ = 0, ctrl_z_line_ = 0, after_ctrl_z_ = 0;
    bool offsets_needed_ = false;
    const std::vector<std::uint64_t>* split_;
    std::size_t next_split_ = 0;
    std::uint64_t plain_line_ = 1;  // the line of the plain reading
    std::uint64_t cr_at_ = 0;       // of the CR pending
    std::vector<std::uint64_t> cr_runs_;
    char value_[held_value + 16] = {};
    std::uint64_t offsets_[held_value + 1] = {};
};

/// Reads fd from offset from to its end in large pieces, each given to
/// piece (false from it stops the reading, with success). A failed read
/// gives its errno's status, never a short end.
using PieceSink = std::function<bool(const char* data, std::size_t size)>;
Status read_pieces(FileSystem& fs, int fd, std::uint64_t from, const PieceSink& piece);

}  // namespace admin

#endif
