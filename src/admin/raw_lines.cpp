/*
 * Cuts a stream of bytes into lines and hands each to a sink, noting stray CRs, NULs, control
 * bytes and escapes. feed has two paths: a line that lies whole in the piece and ends in CR LF is
 * passed on without copying; anything else is gathered in value_ and offsets_ by slow_bytes and
 * special, over several pieces if need be, until end_line gives it out. A CR stays pending until
 * the next byte shows whether it was part of a line end. Ctrl-Z or finish closes the data through
 * end_data.
 */
#include "admin/raw_lines.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
#include <emmintrin.h>
#endif

#include "base/block_buffer.h"
#include "base/text_file.h"

namespace admin {

namespace {

constexpr unsigned char escape = 0x1B;
// Room in escape_text: 24 characters, "..." and the zero byte make 28 of its 32.
constexpr std::size_t escape_text_limit = 24;

// Bytes that end a run of plain value bytes: every control byte and DEL.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[static_cast<std::size_t>(b)] = true;
    t[0x7F] = true;
    return t;
}();

// Sixteen bytes at a time with SSE2, else eight in a word. In the word
// the lowest byte flagged is always a true one. With track, high tells
// whether a byte before the one found is from 0x80 up.
template <bool track>
std::size_t find_special(const unsigned char* bytes, std::size_t i, std::size_t size, bool& high) {
#if defined(__SSE2__) && !defined(KELVORA_NO_SIMD)
    // The smaller of x and 0x1F equals x just for bytes up to 0x1F, an unsigned comparison SSE2
    // lacks for bytes.
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    unsigned tops = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x), _mm_cmpeq_epi8(x, del));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        unsigned top = track ? static_cast<unsigned>(_mm_movemask_epi8(x)) : 0;
        if (mask) {
            // mask - 1 without mask's own bits leaves the positions below the first hit: 0x28
            // gives 0x07, bytes 0 to 2. High bytes after the hit belong to other text and must not
            // count.
            if (track) high = high || ((tops | (top & (mask - 1) & ~mask)) != 0);
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        tops |= top;
    }
    if (track) high = high || tops != 0;
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, bytes + i, 8);
        // A byte below 0x20 borrows into its top bit: 0x0D - 0x20 gives 0xED, flagged. ~x keeps
        // out bytes from 0x80 up, whose top bit was set already.
        std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
        std::uint64_t y = x ^ (ones * 0x7F);
        // The XOR made 0x7F zero, so this looks for a zero byte.
        std::uint64_t del = (y - ones) & ~y & highs;
        std::uint64_t hits = below_space | del;
        if (!hits) {
            if (track) high = high || (x & highs) != 0;
            continue;
        }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        std::size_t at = static_cast<std::size_t>(__builtin_clzll(hits) >> 3);
#else
        // The flag is the top bit of its byte: bit 23 gives 23 >> 3 = 2, the third byte.
        std::size_t at = static_cast<std::size_t>(__builtin_ctzll(hits) >> 3);
#endif
        for (std::size_t k = 0; track && k < at; ++k) high = high || bytes[i + k] >= 0x80;
        return i + at;
    }
    for (; i < size && !special_bytes[bytes[i]]; ++i)
        if (track) high = high || bytes[i] >= 0x80;
    return i;
}

}  // namespace

std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size) {
    bool high = false;
    return find_special<false>(bytes, i, size, high);
}

std::size_t next_special(const unsigned char* bytes, std::size_t i, std::size_t size, bool& high) {
    return find_special<true>(bytes, i, size, high);
}

LineTokenizer::LineTokenizer(LineSink sink, const std::vector<std::uint64_t>* split)
    : sink_(std::move(sink)), split_(split) {
    // The number is set here and not in start_line, since it runs on from line to line.
    line_.number = 1;
    start_line(0);
}

// The columns and offsets of the first NUL, control byte and escape keep old values; they mean
// something only while their count is not zero.
void LineTokenizer::start_line(std::uint64_t at) {
    // Field by field: this runs for every line.
    line_.start = at;
    line_.chars = 0;
    line_.stray_crs = 0;
    line_.nuls = 0;
    line_.controls = 0;
    line_.escapes = 0;
    line_.escape_text[0] = 0;
    line_.value_chars = 0;
    line_.cr_before_end = false;
    line_.cr_ended = false;
    escape_state_ = 0;
    value_ended_ = false;
    offsets_[0] = at;
}

// Past held_value bytes are counted but not stored, so value_chars is the true length and may
// exceed what value_ holds.
void LineTokenizer::hold(unsigned char byte, std::uint64_t at) {
    if (value_ended_) return;
    if (line_.value_chars < held_value) {
        value_[line_.value_chars] = static_cast<char>(byte);
        offsets_[line_.value_chars + 1] = at + 1;
    }
    ++line_.value_chars;
}

void LineTokenizer::feed(const char* data, std::size_t size) {
    if (data_ended_) {
        after_ctrl_z_ += size;
        offset_ += size;
        return;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (clean_) {
            // Most lines are plain bytes and CR LF: taken whole, straight from the piece.
            bool high = false;
            std::size_t end = next_special(bytes, i, size, high);
            // Both CR and LF must lie in this piece; a line cut by its end takes the slow path,
            // which keeps its state between calls.
            if (end + 1 < size && bytes[end] == '\r' && bytes[end + 1] == '\n') {
                std::uint64_t length = end - i;
                line_.start = offset_ + i;
                // The end is the LF's offset: "abc" CR LF at offset 10 has length 3 and end 14,
                // and the next line starts at 15.
                line_.end = offset_ + end + 1;
                line_.terminated = true;
                line_.cr_before_end = true;
                line_.chars = line_.value_chars = length;
                line_.stray_crs = line_.nuls = line_.controls = line_.escapes = 0;
                line_.escape_text[0] = 0;
                line_.cr_ended = false;
                // The value points into the caller's piece, so the sink must copy what it wants to
                // keep.
                line_.value = data + i;
                line_.readable = size - i;
                line_.high_bytes = high;
                line_.plain = true;
                line_.offsets = nullptr;
                sink_(line_);
                ++line_.number;
                ++plain_line_;
                i = end + 2;
                continue;
            }
            // Lines taken whole do not touch value_ended_, the escape state or offsets_, so these
            // are set afresh at this line's start.
            start_line(offset_ + i);
            clean_ = false;
        }
        std::size_t run_end = next_special(bytes, i, size);
        if (run_end > i) slow_bytes(bytes, i, run_end);
        // The line goes on in the next piece; clean_ stays false so that it is continued, not
        // started again.
        if (run_end == size) break;
        special(bytes[run_end], offset_ + run_end);
        i = run_end + 1;
        if (data_ended_) {
            after_ctrl_z_ += size - i;
            break;
        }
    }
    // Moved only now, because every offset above is offset_ plus an index into this piece.
    offset_ += size;
}

// A CR not before LF: dropped in the plain reading, a line end in a line
// the tokenizer was told to split.
bool LineTokenizer::stray_cr() {
    cr_pending_ = false;
    while (split_ && next_split_ < split_->size() && (*split_)[next_split_] < plain_line_) ++next_split_;
    if (!split_ || next_split_ == split_->size() || (*split_)[next_split_] != plain_line_) {
        ++line_.stray_crs;
        return false;
    }
    line_.cr_ended = true;
    // plain_line_ is not advanced, so further CRs of the same plain line split too.
    end_line(cr_at_, true, false);
    // The caller still holds a byte of the new line; were clean_ left true, feed would start the
    // line again after it.
    clean_ = false;
    return true;
}

void LineTokenizer::slow_bytes(const unsigned char* bytes, std::size_t from, std::size_t to) {
    // Settled first, as it may end the line, and the run then belongs to the next one.
    if (cr_pending_) stray_cr();
    std::size_t run = to - from;
    line_.chars += run;
    if (!value_ended_) {
        std::uint64_t at = offset_ + from;
        std::size_t room =
            line_.value_chars < held_value ? held_value - static_cast<std::size_t>(line_.value_chars) : 0;
        std::size_t take = run < room ? run : room;
        std::memcpy(value_ + line_.value_chars, bytes + from, take);
        // Each entry is the file offset just after a value byte, so dropped CRs show as gaps:
        // "ab", CR, "c" from offset 0 gives 0, 1, 2, 4.
        for (std::size_t k = 0; k < take; ++k) offsets_[line_.value_chars + k + 1] = at + k + 1;
        line_.value_chars += run;
    }
    for (std::size_t k = from; k < to && escape_state_; ++k) escape_byte(bytes[k]);
}

// Takes one byte after ESC. A "[" opens a sequence that runs through bytes 0x20 to 0x3F up to a
// final byte, which is kept if printable: ESC, "[", "3", "1", "m" is shown as "ESC[31m". Any other
// byte straight after ESC ends it at once.
void LineTokenizer::escape_byte(unsigned char byte) {
    auto keep = [this](unsigned char b) {
        if (escape_length_ >= escape_text_limit) {
            std::memcpy(line_.escape_text + escape_length_, "...", 4);
            escape_state_ = 0;
            return;
        }
        line_.escape_text[escape_length_++] = static_cast<char>(b);
        line_.escape_text[escape_length_] = 0;
    };
    if (escape_state_ == 1) {
        if (byte == '[') {
            keep(byte);
            if (escape_state_) escape_state_ = 2;
        } else {
            if (byte >= 0x20 && byte < 0x7F) keep(byte);
            escape_state_ = 0;
        }
    } else if (byte >= 0x20 && byte < 0x40) {
        keep(byte);
    } else {
        if (byte >= 0x40 && byte < 0x7F) keep(byte);
        escape_state_ = 0;
    }
}

void LineTokenizer::special(unsigned char byte, std::uint64_t at) {
    // Handled before the pending CR is settled: a CR right before LF is part of the line end, not
    // a stray.
    if (byte == '\n') {
        line_.cr_before_end = cr_pending_;
        cr_pending_ = false;
        end_line(at, true);
        return;
    }
    // Of two CRs in a row the first is settled here and the second becomes the pending one.
    if (cr_pending_) stray_cr();
    if (byte == '\r') {
        cr_pending_ = true;
        cr_at_ = at;
        return;
    }
    if (byte == static_cast<unsigned char>(ctrl_z)) {
        ctrl_z_found_ = true;
        ctrl_z_offset_ = at;
        ctrl_z_line_ = line_.number;
        end_data();
        return;
    }
    // A control byte breaks off the sequence being recorded; a CR has returned above and does not.
    escape_state_ = 0;
    // Worked out after stray_cr, which may have moved the line's start.
    std::uint64_t column = at - line_.start + 1;
    ++line_.chars;
    if (byte == 0) {
        if (line_.nuls++ == 0) {
            line_.nul_column = column;
            line_.nul_offset = at;
        }
        // Later bytes still count in chars but no longer enter the value.
        value_ended_ = true;
        return;
    }
    hold(byte, at);
    if (byte == escape) {
        // Only the first escape's text is recorded; later ones are just counted.
        if (line_.escapes++ == 0) {
            line_.escape_column = column;
            std::memcpy(line_.escape_text, "ESC", 4);
            escape_length_ = 3;
            escape_state_ = 1;
        }
        return;
    }
    if (line_.controls++ == 0) {
        line_.control_column = column;
        line_.control_byte = byte;
    }
}

void LineTokenizer::end_line(std::uint64_t end, bool terminated, bool plain_end) {
    line_.end = end;
    line_.terminated = terminated;
    line_.value = value_;
    line_.readable = sizeof value_;
    // The slow path does not track high bytes, so it gives the cautious answer.
    line_.high_bytes = true;
    // A line pieced together from several feeds can still be plain.
    line_.plain =
        terminated && line_.cr_before_end && (line_.stray_crs | line_.nuls | line_.controls | line_.escapes) == 0;
    line_.offsets = offsets_;
    if (!split_ && line_.stray_crs >= 2) cr_runs_.push_back(plain_line_);
    sink_(line_);
    ++line_.number;
    if (plain_end) ++plain_line_;
    clean_ = true;
    // Without a line end there is no byte to step over.
    start_line(terminated ? end + 1 : end);
}

void LineTokenizer::end_data() {
    if (data_ended_) return;
    data_ended_ = true;
    std::uint64_t here = ctrl_z_found_ ? ctrl_z_offset_ : offset_;
    // The last CR of lines ended by CR alone ends the last of them.
    if (cr_pending_ && cr_at_ + 1 == here) stray_cr();
    // Data that stops right after a line end, or a Ctrl-Z at the start of a line, gives no empty
    // last line.
    if (!clean_ && here > line_.start) {
        line_.cr_before_end = cr_pending_;
        cr_pending_ = false;
        end_line(here, false);
    }
}

Status read_pieces(FileSystem& fs, int fd, std::uint64_t from, const PieceSink& piece) {
    BlockBuffer block(std::size_t{1} << 20);
    for (;;) {
        ssize_t n = fs.pread(fd, block.get(), block.size(), from);
        if (n < 0) return status_from_errno(errno);
        if (n == 0) return Status::success();
        // Advancing by what was really read lets a short read go on where it stopped; only a read
        // of 0 bytes is the end.
        from += static_cast<std::uint64_t>(n);
        if (!piece(block.get(), static_cast<std::size_t>(n))) return Status::success();
    }
}

void LineTokenizer::finish() {
    if (finished_) return;
    finished_ = true;
    end_data();
}

}  // namespace admin
