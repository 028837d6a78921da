// Reading a file of the admin tool's in large blocks: the list, an import,
// a configuration.
#ifndef KELVORA_ADMIN_BLOCK_READER_H
#define KELVORA_ADMIN_BLOCK_READER_H

#include <cstdint>
#include <string>

#include "base/block_buffer.h"
#include "base/fd.h"
#include "list/file_system.h"
#include "list/list_status.h"

namespace admin {

/// Opens path for reading when it is a regular file, without blocking on a
/// FIFO; the failure is cannot_open, concerning path.
Status open_for_reading(const std::string& path, Fd& fd);

/// A file read from its start in large blocks: a regular file through the
/// seam, by offset, or a stream (standard input) by read(2).
class BlockReader {
public:
    static constexpr std::size_t block_size = std::size_t{1} << 20;
    BlockReader(FileSystem& fs, int fd) : fs_(&fs), fd_(fd), block_(block_size) {}
    explicit BlockReader(int stream_fd) : fd_(stream_fd), block_(block_size) {}

    /// The next block; false at the end of the file or on a read error.
    bool next(const char*& data, std::size_t& size);
    /// The errno of the read that failed; 0 if none.
    int error() const { return error_; }
    /// The bytes read so far.
    std::uint64_t offset() const { return offset_; }
    /// Starts again from the file's first byte; false for a stream.
    bool rewind() {
        if (!fs_) return false;
        offset_ = 0;
        error_ = 0;
        return true;
    }

private:
    FileSystem* fs_ = nullptr;
    int fd_;
    BlockBuffer block_;
    std::uint64_t offset_ = 0;
    int error_ = 0;
};

/// The size of the file at path, for a progress line; 0 when it cannot be told.
std::uint64_t file_size(const std::string& path, FileSystem& fs = system_files());

}  // namespace admin

#endif
