// Writes to the list file: the append and the rewrite, both under the
// list's lock. Never prints: each operation gives a Status.
#ifndef KELVORA_LIST_LIST_WRITER_H
#define KELVORA_LIST_LIST_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "list/file_system.h"
#include "list/list_lock.h"
#include "list/list_status.h"
#include "list/shown_entry.h"

/// Appends entries (whole stored entries, as format_entry makes them) to the
/// list file under its lock, creating the file when it is missing. They go
/// where every reader sees them whole: before the first Ctrl-Z, before a
/// partial entry at the end (whose bytes stay after them), after a CR LF
/// when only the last line end is missing. All or nothing, and on disk (the
/// directory too, for a new list) when it gives ok. On failure the list
/// file is as it was.
Status append_entries(const std::string& listname, std::string_view entries, FileSystem& fs = system_files());

/// One change to the locked list: at offset in the file as it is now, the
/// entry shown is replaced by replacement (empty: removed), or, with no
/// entry shown, replacement is inserted there.
struct ListEdit {
    std::uint64_t offset = 0;
    const ShownEntry* shown = nullptr;
    std::string_view replacement;
};

/// Makes the edits (in offset order, not overlapping) in one rewrite of the
/// locked list. Each entry shown must still stand at its offset: the offset
/// starts an entry (a multiple of eleven line ends before it, no Ctrl-Z),
/// the entry there is whole, holds exactly the bytes shown and, when owner
/// is given, is owned by it; otherwise it gives changed and writes nothing.
/// The process must be allowed to write the list itself. The new list is
/// built beside it with the list's mode bits and group (not_permitted when
/// the group cannot be kept) and, where allowed, its owner; then synced,
/// renamed over it and the directory synced. On any failure the list is
/// left as it was and no new file remains.
Status rewrite_list(const ListLock& lock, const std::vector<ListEdit>& edits, const std::string* owner);

#endif
