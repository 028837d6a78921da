#include "support/power_loss.h"

std::string PowerLoss::where() const {
    return "power lost at call " + std::to_string(call) + " (" +
           (call < calls ? fs.log()[static_cast<std::size_t>(before + call)] : "after the last") + ")";
}

std::string PowerLoss::how() const {
    return std::string(data_kept ? "unsynced data kept" : "unsynced data lost") + ", " +
           (names_kept ? "unsynced names kept" : "unsynced names lost");
}
