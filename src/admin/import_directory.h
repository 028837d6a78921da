// import of the published directories of boards: a caller's dialing
// directory (syncterm.lst, INI sections) and the monthly text list (fixed
// columns). Each board becomes an entry whose features1 holds its address
// as a URL; nothing else of the entry is known.
#ifndef KELVORA_ADMIN_IMPORT_DIRECTORY_H
#define KELVORA_ADMIN_IMPORT_DIRECTORY_H

#include <string>

#include "admin/output.h"
#include "list/file_system.h"

namespace admin {

enum class DirectoryFormat { syncterm, text_list };

struct DirectoryImportOptions {
    std::string list;
    std::string file;  ///< "-" for standard input
    DirectoryFormat format = DirectoryFormat::syncterm;
    std::string owner;              ///< every entry's; empty: the running user's account
    bool shorten = false;           ///< cut a name longer than Add takes at a word, rather than refuse it
    bool keep_look_alikes = false;  ///< add a board whose address an entry (or an earlier board) has
    bool skip_bad = false;          ///< add the good boards when some cannot be stored
    bool dry_run = false;
};

/// Reads the whole file, refuses it (status 1, naming each board's line)
/// when a board cannot be stored or its name is too long, leaves out the
/// look-alikes, and adds the rest in one append through fs, which finds
/// the list as the check of look-alikes did or adds nothing. A file that is
/// not of the format adds nothing (status 2, naming the line).
int import_directory(const DirectoryImportOptions& options, Output& out, FileSystem& fs = system_files());

}  // namespace admin

#endif
