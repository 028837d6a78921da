// repair: the list rewritten into what every reader sees, and everything
// left out kept byte for byte in LIST.rejected.
#ifndef KELVORA_ADMIN_REPAIR_H
#define KELVORA_ADMIN_REPAIR_H

#include <string>

#include "admin/files.h"

namespace admin {

struct RepairOptions {
    std::string list;
    bool dry_run = false;
};

/// Reads the list once, under its lock, and replaces it in one atomic
/// rewrite by whole entries with CR LF line ends and no control bytes in
/// their values. What it leaves out is appended to LIST.rejected (synced
/// before the list is replaced) and each piece is reported to out. With
/// dry_run it only reports. Gives exit_ok, or exit_error when nothing could
/// be repaired (LIST.rejected is then as it was).
int repair(const RepairOptions& options, Output& out);

}  // namespace admin

#endif
