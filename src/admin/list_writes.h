// Every write the admin tool makes to the list, in one place. Each runs
// under the list's lock, on today's list code (ListLock, rewrite_list); the
// list library's append and multi-edit rewrite replace this file.
#ifndef KELVORA_ADMIN_LIST_WRITES_H
#define KELVORA_ADMIN_LIST_WRITES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

struct WriteOutcome {
    bool ok = false;
    std::string error;  ///< why not, when not ok
};

/// Where an append goes in a list's bytes, as Add puts it: after the last
/// whole entry, before a partial entry and before the first Ctrl-Z. When
/// the data ends in an entry whose last line lacks only its line end, that
/// line is ended first (line_end holds what to write before the entries).
struct InsertPoint {
    std::uint64_t offset = 0;
    std::string line_end;
};
/// Reads the list at fd (size bytes) to find it. False on a read error.
bool find_insert_point(int fd, std::uint64_t size, InsertPoint& point);

/// Adds whole stored entries (eleven CR LF lines each) to the list at path,
/// creating it when missing. All or nothing: on failure the list is as it
/// was. On disk when it returns ok.
WriteOutcome add_entries(const std::string& path, std::string_view entries);

/// An entry as the sysop was shown it.
struct ShownEntry {
    std::uint64_t number = 0;  ///< 1-based, for the report
    std::uint64_t offset = 0;  ///< where its stored bytes start
    std::string bytes;         ///< its stored bytes
};

struct RemoveOutcome {
    std::vector<std::uint64_t> removed;  ///< entry numbers
    std::vector<std::uint64_t> changed;  ///< no longer there as shown: kept
    std::string error;                   ///< set when a write failed or the lock was not taken
};

/// Removes the entries that, under the lock, still start an entry of the
/// list at their offset with the same bytes. Entries within stretch_limit
/// bytes of each other go in one atomic rewrite; a list with entries to remove farther
/// apart takes several, from the last to the first, and a failure part way
/// leaves those before it.
constexpr std::uint64_t default_stretch = std::uint64_t{32} << 20;
RemoveOutcome remove_entries_from_list(const std::string& path, const std::vector<ShownEntry>& entries,
                                       std::uint64_t stretch_limit = default_stretch);

}  // namespace admin

#endif
