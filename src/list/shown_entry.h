// What a caller was shown of one entry, so that a later write can tell that
// the entry still stands where it was, byte for byte.
#ifndef KELVORA_LIST_SHOWN_ENTRY_H
#define KELVORA_LIST_SHOWN_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "list/file_system.h"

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

/// One entry as shown, in memory bounded whatever its length: where it
/// stood, its stored length, its first bytes and a digest of them all.
struct ShownEntry {
    static constexpr std::size_t head_limit = 4096;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string head;
    std::uint64_t digest = 0;
    /// The list in which offset was found, as the reader's fstat showed it
    /// at its open; seen false when not known.
    ListState list;
    bool seen = false;
};

/// The ShownEntry of the stored bytes of an entry at offset.
ShownEntry shown_entry_of(std::uint64_t offset, std::string_view stored);

#endif
