/*
 * Words the failure messages of the power-loss tests and checks that a cut leaves either the old
 * list or the new one.
 */
#include "support/power_loss.h"

std::string PowerLoss::where() const {
    // The log includes the preparation's calls: with before 5 and call 3, the entry is log()[8].
    return "power lost at call " + std::to_string(call) + " (" +
           (call < calls ? fs.log()[static_cast<std::size_t>(before + call)] : "after the last") + ")";
}

std::string PowerLoss::how() const {
    return std::string(data_kept ? "unsynced data kept" : "unsynced data lost") + ", " +
           (names_kept ? "unsynced names kept" : "unsynced names lost");
}

std::string shown(const std::optional<std::string>& bytes) { return bytes ? "[" + *bytes + "]" : "no file"; }

void expect_old_or_new(const PowerLoss& loss, const std::string& what, const std::optional<std::string>& before,
                       const std::string& after, bool done, bool warned) {
    std::string where = what + ", " + loss.where() + ", " + loss.how();
    std::optional<std::string> found = loss.after("list");
    // Two empty optionals compare equal, so no file before and none now counts as the old state.
    bool is_old = found == before, is_new = found && *found == after;
    EXPECT_TRUE(is_old || is_new) << where << ": " << shown(found);
    if (done && (!warned || loss.names_kept)) {
        EXPECT_TRUE(is_new) << where << ": reported success is lost";
    }
}
