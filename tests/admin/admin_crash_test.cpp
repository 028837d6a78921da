// kelvora-admin's writers under power loss: import (of its own files and of
// a published directory) and remove, run on a file
// system that loses power at each of their system calls in turn. A new
// process must then find the list exactly as it was or exactly as it
// became, whatever of the unsynced data and names survived, and a command
// that reported success must have lasted (one with a warning, that the
// directory could not be synced, while the names last).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "admin/import_directory.h"
#include "admin/import_list.h"
#include "admin/remove_entries.h"
#include "support/entries.h"
#include "support/fault_file_system.h"
#include "support/power_loss.h"

namespace {

const std::string dir = "/board";
const std::string list = dir + "/list";

struct Operation {
    const char* what;
    std::optional<std::string> before;  // nullopt: no list yet
    std::string after;
    std::function<int(FaultFileSystem&)> run;  // gives the exit status
};

// Standard error, where each run says what went wrong, caught in a file.
class CaughtErrors {
public:
    CaughtErrors() : saved_(::dup(2)), file_(std::tmpfile()) { ::dup2(::fileno(file_), 2); }
    ~CaughtErrors() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    /// What was written since the last take.
    std::string take() {
        std::string text;
        char buffer[4096];
        std::rewind(file_);
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        std::rewind(file_);
        if (::ftruncate(::fileno(file_), 0) != 0) text += "(not truncated)";
        return text;
    }

private:
    int saved_;
    std::FILE* file_;
};

TEST(AdminCrash, ImportAndRemoveLeaveTheOldListOrTheNewAndSuccessLasts) {
    e2e::Entry sam = e2e::sample_entry(1, "sam"), ann = e2e::sample_entry(2, "ann"), more = e2e::sample_entry(3);
    std::string a = e2e::list_bytes({sam}), b = e2e::list_bytes({ann}), n = e2e::list_bytes({more});
    const std::string csv = "name,phone,baud,hours,os,software,features1,features2,sysop,owner,voice\r\n" + more.name +
                            "," + more.phone + "," + more.baud + "," + more.hours + "," + more.os + "," +
                            more.software + ",\"" + more.features1 + "\",\"" + more.features2 + "\"," + more.sysop +
                            "," + more.owner + "," + more.voice + "\r\n";
    // Two boards of a dialing directory; the look-alikes are looked for again under the lock.
    e2e::Entry vert, mill;
    vert.name = "Vertrauen";
    vert.features1 = "telnet://vert.example.net:2323";
    mill.name = "Old Mill";
    mill.features1 = "ssh://mill.example.com";
    vert.owner = mill.owner = "sysop";
    const std::string d = e2e::list_bytes({vert, mill});
    const std::string directory =
        "[Vertrauen]\r\nAddress=vert.example.net\r\nPort=2323\r\nConnectionType=Telnet\r\n"
        "[Old Mill]\r\nAddress=MILL.example.com\r\nConnectionType=SSH\r\n";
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
    auto import_directory = [null](FaultFileSystem& fs) {
        admin::DirectoryImportOptions options;
        options.list = list;
        options.file = dir + "/in.lst";
        options.owner = "sysop";
        admin::Output out(null);
        return admin::import_directory(options, out, fs);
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
        {"an import of a dialing directory", a, a + d, import_directory},
        {"an import of a dialing directory that creates the list", std::nullopt, d, import_directory},
        {"an import of a dialing directory before a Ctrl-Z", a + "\x1atail", a + d + "\x1atail", import_directory},
        {"a remove", a + b + a + b, a + a, remove_ann},
        {"a remove before a Ctrl-Z", b + a + "\x1a" + b, a + "\x1a" + b, remove_ann},
        {"a remove before a partial entry", a + b + "Half\r\n", a + "Half\r\n", remove_ann},
        {"a remove of every entry", b + b, "", remove_ann},
    };
    CaughtErrors errors;
    struct Outcome {
        int status;
        std::string err;
        bool warned;
    };
    // The operation, and what it said on standard error.
    auto caught = [&errors](const Operation& op) {
        return [&errors, &op](FaultFileSystem& fs) {
            int status = op.run(fs);
            std::string err = errors.take();
            // Done with a warning: only the directory's sync may be lost.
            bool warned = err.find(", but the directory could not be synced: ") != std::string::npos;
            if (status == 0 && !err.empty()) {
                EXPECT_TRUE(warned) << err;
                EXPECT_EQ(err.substr(err.size() - 41), "; the change may not survive a power cut\n") << err;
            }
            return Outcome{status, err, warned};
        };
    };
    for (const Operation& op : operations) {
        for_each_power_loss(
            dir,
            [&csv, &directory, &op](FaultFileSystem& fs) {
                fs.put("in.csv", csv);
                fs.put("in.lst", directory);
                if (op.before) fs.put("list", *op.before);
            },
            caught(op),
            [&op](const FaultFileSystem& fs, const Outcome& run) {
                ASSERT_EQ(run.status, 0) << op.what;
                ASSERT_EQ(run.err, "") << op.what;
                ASSERT_EQ(fs.after_power_loss("list", false, false), op.after) << op.what;
            },
            [&op](const PowerLoss& loss, const Outcome& run) {
                expect_old_or_new(loss, op.what, op.before, op.after, run.status == 0, run.warned);
            });
        if (HasFatalFailure()) break;
    }
    ::close(null);
}

}  // namespace
