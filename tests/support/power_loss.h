// The one power-loss loop of the crash tests: an operation runs once with the
// power on, then once for every call it makes with the power lost just
// before that call (and once after its last), and each time what a new
// process would find is handed to the test's check in each of the four views
// of the disk: unsynced data kept or lost, unsynced names kept or lost.
#ifndef KELVORA_TESTS_SUPPORT_POWER_LOSS_H
#define KELVORA_TESTS_SUPPORT_POWER_LOSS_H

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/fault_file_system.h"

/// One cut of the power, seen in one view of the disk.
struct PowerLoss {
    const FaultFileSystem& fs;  ///< as the cut left it
    long call = 0;              ///< the operation's call the power went before
    long calls = 0;             ///< how many calls the operation makes uncut
    long before = 0;            ///< calls the preparation made first
    bool data_kept = false;
    bool names_kept = false;

    /// What a new process finds at name in this view; nullopt: no file.
    std::optional<std::string> after(const std::string& name) const {
        return fs.after_power_loss(name, data_kept, names_kept);
    }
    /// "power lost at call 3 (fsync)", or "(after the last)".
    std::string where() const;
    /// "unsynced data kept, unsynced names lost".
    std::string how() const;
};

/// A file as a failure message shows it: its bytes in brackets, or "no file".
std::string shown(const std::optional<std::string>& bytes);

/// The list a new process finds in the view is the one before the operation
/// or the one after, and the one after once the operation said it was done:
/// without a warning, or with one (only the directory's sync failed) where
/// unsynced names were kept.
void expect_old_or_new(const PowerLoss& loss, const std::string& what, const std::optional<std::string>& before,
                       const std::string& after, bool done, bool warned);

/// The disk an operation starts from, put on a fresh file system.
using PowerLossSetup = std::function<void(FaultFileSystem&)>;

/// Runs operation (FaultFileSystem& -> a result) on a disk made by setup:
/// first with the power on, handing the file system and result to
/// whole(const FaultFileSystem&, const Result&); then cut at each call in
/// turn, handing each view to check(const PowerLoss&, const Result&). A
/// fatal failure in any of them ends the loop, as it would the test.
template <typename Operation, typename Whole, typename Check>
void for_each_power_loss(const std::string& dir, const PowerLossSetup& setup, Operation operation, Whole whole,
                         Check check) {
    using ::testing::Test;
    long calls = 0;
    {
        FaultFileSystem fs(dir);
        setup(fs);
        if (Test::HasFatalFailure()) return;
        long before = fs.calls();
        auto result = operation(fs);
        calls = fs.calls() - before;
        whole(static_cast<const FaultFileSystem&>(fs), result);
        if (Test::HasFatalFailure()) return;
    }
    for (long call = 0; call <= calls; ++call) {
        FaultFileSystem fs(dir);
        setup(fs);
        if (Test::HasFatalFailure()) return;
        long before = fs.calls();
        fs.lose_power_at(before + call);
        auto result = operation(fs);
        for (bool data_kept : {false, true}) {
            for (bool names_kept : {false, true}) {
                check(PowerLoss{fs, call, calls, before, data_kept, names_kept}, std::as_const(result));
                if (Test::HasFatalFailure()) return;
            }
        }
    }
}

/// The same, with nothing to check of the uncut run.
template <typename Operation, typename Check>
void for_each_power_loss(const std::string& dir, const PowerLossSetup& setup, Operation operation, Check check) {
    for_each_power_loss(
        dir, setup, operation, [](const FaultFileSystem&, const auto&) {}, check);
}

#endif
