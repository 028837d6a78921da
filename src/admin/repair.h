// repair: the list rewritten into what every reader sees, and everything
// left out kept byte for byte in LIST.rejected.
#ifndef KELVORA_ADMIN_REPAIR_H
#define KELVORA_ADMIN_REPAIR_H

#include <string>

#include "admin/output.h"
#include "list/file_system.h"

namespace admin {

struct RepairOptions {
    std::string list;
    bool dry_run = false;
    bool utf_8_to_cp437 = false;  ///< convert values that read as UTF-8
};

/// Reads the list under its lock, places its lines where entries went out
/// of step, and replaces it in one atomic rewrite by the entries that stand,
/// byte for byte but their line ends (CR LF). An entry with a value damaged
/// in place goes whole: what it leaves out is appended to LIST.rejected,
/// each piece reported to out.
/// The order of the writes keeps every byte of the old list in the list or
/// in LIST.rejected at every moment: a record of the repair beside the list,
/// LIST.rejected synced, the list renamed; a repair cut short is undone
/// from that record by the next. With dry_run it only reports. Gives
/// exit_ok (nothing to mend writes nothing), exit_problems when it cannot
/// tell where the entries belong (nothing written), exit_error on a failure
/// (the list and LIST.rejected as they were).
int repair(const RepairOptions& options, Output& out, FileSystem& fs = system_files());

/// The record a repair keeps beside the (resolved) list path while it
/// writes: .<name>.kelvora-repair in its directory. One that stays there is
/// left by a repair that did not finish, which the next repair finishes.
std::string repair_record_path(const std::string& list_path);

}  // namespace admin

#endif
