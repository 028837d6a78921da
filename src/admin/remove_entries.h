// remove: the sysop's delete of any entry, by owner, number or a match.
#ifndef KELVORA_ADMIN_REMOVE_ENTRIES_H
#define KELVORA_ADMIN_REMOVE_ENTRIES_H

#include <cstdint>
#include <string>

#include "admin/output.h"
#include "list/file_system.h"
#include "list/list_format.h"

namespace admin {

struct RemoveOptions {
    std::string list;
    enum class By { owner, entry, match, all } by = By::owner;
    std::string owner;          ///< an account, as bytes: the door's owned_by rule
    std::uint64_t entry = 0;    ///< 1-based
    Field field = Field::name;  ///< for a match
    std::string text;           ///< CP437, folded as the door's Search folds
    bool yes = false;
    bool quiet = false;  ///< no entry shown, only the summary
};

/// True when the value read back holds text as the door's Search finds it:
/// A to Z folded to a to z, text a substring of the value (its trailing
/// space included). text must be folded already.
bool search_matches(const std::string& read_back, const std::string& text);

/// Shows the entries selected, asks once on a terminal (unless yes), and
/// removes them under the lock in one rewrite: all of them, when the entries
/// selected up to the end of what was shown are still those shown, at the
/// same places with the same bytes; otherwise none. Entries added after
/// what was shown stay. Memory stays flat in the list's size. Reads and
/// writes through fs.
int remove_entries(const RemoveOptions& options, Output& out, FileSystem& fs = system_files());

}  // namespace admin

#endif
