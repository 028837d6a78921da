// repair run on a list held by the fault file system, its report dropped:
// what the list and LIST.rejected hold after it.
#ifndef KELVORA_TESTS_ADMIN_REPAIR_FIXTURE_H
#define KELVORA_TESTS_ADMIN_REPAIR_FIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "admin/output.h"
#include "admin/repair.h"
#include "base/fd.h"
#include "support/fault_file_system.h"

namespace admin_test {

struct RepairOutcome {
    int status = -1;
    std::string list, rejected;
};

inline RepairOutcome repaired(const std::string& bytes) {
    FaultFileSystem fs("/board");
    fs.put("list", bytes);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    admin::Output quiet(null.get());
    admin::RepairOptions options;
    options.list = "/board/list";
    RepairOutcome outcome;
    outcome.status = admin::repair(options, quiet, fs);
    outcome.list = fs.after_power_loss("list", true, true).value_or("");
    outcome.rejected = fs.after_power_loss("list.rejected", true, true).value_or("");
    return outcome;
}

}  // namespace admin_test

#endif
