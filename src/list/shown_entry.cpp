/*
 * Keeps at most an entry's first 4096 bytes, while length and digest cover everything.
 */
#include "list/shown_entry.h"

ShownEntry shown_entry_of(std::uint64_t offset, std::string_view stored) {
    ShownEntry shown;
    shown.offset = offset;
    shown.length = stored.size();
    shown.head.assign(stored.substr(0, ShownEntry::head_limit));
    EntryDigest digest;
    digest.add(stored.data(), stored.size());
    shown.digest = digest.value();
    // seen stays false here, since no list state is passed in.
    return shown;
}
