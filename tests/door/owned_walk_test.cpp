// The walk that Change and Delete share, through the real binary: no list,
// and a caller who hangs up at any point.
#include <gtest/gtest.h>

#include "support/entries.h"
#include "support/host.h"
#include "support/process.h"
#include "support/walk_dialogue.h"

namespace {

using namespace walk_dialogue;

// Runs Delete and Change through the same steps, since both walk the caller's own entries, and
// checks that a walk which finds nothing or loses its input leaves the host directory as it was.
// The entries here are shared by the tests and constant; the host is made anew for each command or
// input.
const Entry s1 = e2e::sample_entry(1), s2 = e2e::sample_entry(2);
const Entry a1 = e2e::sample_entry(4, "ann");

TEST(DeleteAndChange, NoListFileIsNoEntriesAndCreatesNothing) {
    for (std::string command : {"d", "c"}) {
        e2e::Host host;
        host.mkdir("adir");
        // A directory in place of the list must read like a missing file.
        for (std::string list : {"missing", "adir"}) {
            auto result = e2e::run(host, command + "q", std::vector<std::string>{list, "sam"});
            EXPECT_EQ(result.out, session(command, no_list)) << command << " " << list;
        }
        EXPECT_EQ(names(host), std::set<std::string>{}) << command;
    }
}

TEST(DeleteAndChange, EndOfInputAtAnyPointWritesNothing) {
    std::string before = bytes_of({s1, a1, s2});
    Answers keep_all = answers({});
    // Input ends at the first question, after a no, halfway through the second answer, and at the
    // final confirmation.
    std::vector<std::string> inputs = {
        "d", "dn", "c", "cy", "cyNew\r55", "cy" + keep_all.keys, "cn",
    };
    for (const std::string& keys : inputs) {
        e2e::Host host;
        host.write("list", before);
        auto result = e2e::run(host, keys);
        EXPECT_FALSE(result.timed_out) << keys;
        EXPECT_EQ(result.status, 1) << keys;
        // The list must be the only file: not even a lock file may appear.
        EXPECT_EQ(host.files(), (std::map<std::string, std::string>{{"list", before}})) << keys;
    }
}

}  // namespace
