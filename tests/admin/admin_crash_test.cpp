// kelvora-admin's writers under power loss: import and remove, run on a file
// system that loses power at each of their system calls in turn. A new
// process must then find the list exactly as it was or exactly as it
// became, whatever of the unsynced data and names survived, and a command
// that reported success must have lasted.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "admin/import_list.h"
#include "admin/remove_entries.h"
#include "support/entries.h"
#include "support/fault_file_system.h"

namespace {

const std::string dir = "/board";
const std::string list = dir + "/list";

struct Operation {
    const char* what;
    std::optional<std::string> before;  // nullopt: no list yet
    std::string after;
    std::function<int(FaultFileSystem&)> run;  // gives the exit status
};

std::string shown(const std::optional<std::string>& bytes) { return bytes ? "[" + *bytes + "]" : "no file"; }

// Standard error, where each failed run says why, kept quiet meanwhile.
class QuietErrors {
public:
    QuietErrors() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietErrors() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(AdminCrash, ImportAndRemoveLeaveTheOldListOrTheNewAndSuccessLasts) {
    e2e::Entry sam = e2e::sample_entry(1, "sam"), ann = e2e::sample_entry(2, "ann"), more = e2e::sample_entry(3);
    std::string a = e2e::list_bytes({sam}), b = e2e::list_bytes({ann}), n = e2e::list_bytes({more});
    const std::string csv = "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n" + more.name +
                            "," + more.phone + "," + more.baud + "," + more.hours + "," + more.os + "," +
                            more.software + ",\"" + more.features1 + "\",\"" + more.features2 + "\"," + more.sysop +
                            "," + more.owner + "," + more.voice + "\r\n";
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    auto import = [null](FaultFileSystem& fs) {
        admin::ImportOptions options;
        options.list = list;
        options.file = dir + "/in.csv";
        options.format = admin::ImportFormat::csv;
        admin::Output out(null);
        return admin::import_list(options, out, fs);
    };
    auto remove_ann = [null](FaultFileSystem& fs) {
        admin::RemoveOptions options;
        options.list = list;
        options.by = admin::RemoveOptions::By::owner;
        options.owner = "ann";
        options.yes = true;
        admin::Output out(null);
        return admin::remove_entries(options, out, fs);
    };
    Operation operations[] = {
        {"an import", a, a + n, import},
        {"an import that creates the list", std::nullopt, n, import},
        {"an import before a partial entry", a + "Half\r\n", a + n + "Half\r\n", import},
        {"an import before a Ctrl-Z", a + b + "\x1atail", a + b + n + "\x1atail", import},
        {"a remove", a + b + a + b, a + a, remove_ann},
        {"a remove before a Ctrl-Z", b + a + "\x1a" + b, a + "\x1a" + b, remove_ann},
    };
    QuietErrors quiet;
    for (const Operation& op : operations) {
        long calls = 0;
        {
            FaultFileSystem fs(dir);
            fs.put("in.csv", csv);
            if (op.before) fs.put("list", *op.before);
            ASSERT_EQ(op.run(fs), 0) << op.what;
            ASSERT_EQ(fs.after_power_loss("list", false, false), op.after) << op.what;
            calls = fs.calls();
        }
        for (long crash = 0; crash <= calls; ++crash) {
            FaultFileSystem fs(dir);
            fs.put("in.csv", csv);
            if (op.before) fs.put("list", *op.before);
            fs.lose_power_at(crash);
            int status = op.run(fs);
            std::string where = std::string(op.what) + ", power lost at call " + std::to_string(crash) + " (" +
                                (crash < calls ? fs.log()[static_cast<std::size_t>(crash)] : "after the last") + ")";
            for (bool data_kept : {false, true}) {
                for (bool names_kept : {false, true}) {
                    std::optional<std::string> found = fs.after_power_loss("list", data_kept, names_kept);
                    std::string how = std::string(data_kept ? "unsynced data kept" : "unsynced data lost") + ", " +
                                      (names_kept ? "unsynced names kept" : "unsynced names lost");
                    bool is_old = found == op.before, is_new = found && *found == op.after;
                    EXPECT_TRUE(is_old || is_new) << where << ", " << how << ": " << shown(found);
                    if (status == 0) EXPECT_TRUE(is_new) << where << ", " << how << ": reported success is lost";
                }
            }
        }
    }
    ::close(null);
}

}  // namespace
