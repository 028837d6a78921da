// import: entries from a JSON or CSV file in the shape export writes,
// checked with Add's limits and added to the list in one append.
#ifndef KELVORA_ADMIN_IMPORT_LIST_H
#define KELVORA_ADMIN_IMPORT_LIST_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/output.h"
#include "list/file_system.h"
#include "list/list_format.h"

namespace admin {

enum class ImportFormat { json, csv };

struct ImportOptions {
    std::string list;
    std::string file;  ///< "-" for standard input
    ImportFormat format = ImportFormat::json;
    bool by_owner = false;
    std::string owner;  ///< an account, as bytes, for every entry
    bool skip_bad = false;
    bool dry_run = false;
};

/// One entry as the file gives it: UTF-8 values by field.
struct ImportedEntry {
    std::uint64_t number = 0;  ///< 1-based, in the file
    std::uint64_t line = 0;    ///< where it starts, when known
    std::array<bool, field_count> present{};
    std::array<std::string, field_count> values;
    /// A value too long to hold: its length in bytes (0: the value is whole).
    std::array<std::uint64_t, field_count> cut_length{};
    std::vector<std::string> problems;  ///< found while reading it
    bool object = true;                 ///< false: not an entry at all, only problems[0] holds
};

/// Checks the entry as Add would take it and appends its eleven stored
/// lines to stored. owner, when given, is every entry's owner. False, with
/// every reason joined in why, when the entry cannot be stored.
bool stored_entry(const ImportedEntry& entry, const std::string* owner, std::string& stored, std::string& why);

/// stored_entry by the conversion of each character, which stored_entry
/// itself makes only for an entry that is not printable ASCII within its
/// lengths: the same result, bytes and reasons for every entry.
bool stored_entry_converted(const ImportedEntry& entry, const std::string* owner, std::string& stored,
                            std::string& why);

/// Why an account cannot own entries, or empty when it can.
std::string account_problem(const std::string& account);

/// Checks every entry of the file, then adds the good ones in one append
/// (none when one is bad, unless skip_bad), reading and writing through fs.
int import_list(const ImportOptions& options, Output& out, FileSystem& fs = system_files());

}  // namespace admin

#endif
